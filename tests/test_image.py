"""open_picture: files, PIL images and arrays to RGB pixels at the size shown: EXIF
orientation, animation frames and loops, the pixel limit, and decoding at reduced size."""

from __future__ import annotations

import io
import struct
import subprocess
import sys
import textwrap
import threading
import warnings
import zlib
from pathlib import Path

import numpy as np
import pytest
from conftest import DATA, psnr, skip_if_sanitized, xterm_screenshot
from PIL import Image, ImageOps

from tavrine._pictures import bounds, modes, resize
from tavrine._pictures.bounds import TooManyPixelsError
from tavrine._pictures.decode import pillow_limit_lifted
from tavrine._pictures.open import open_picture, rgb_pixels

RED, GREEN, BLUE, WHITE = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)
BLACK = (0, 0, 0)


def quadrants(width: int = 32, height: int = 16) -> Image.Image:
    """Red, green / blue, white: every turn and flip of it looks different."""
    image = Image.new("RGB", (width, height), WHITE)
    image.paste(RED, (0, 0, width // 2, height // 2))
    image.paste(GREEN, (width // 2, 0, width, height // 2))
    image.paste(BLUE, (0, height // 2, width // 2, height))
    return image


def top_left(pixels: bytes) -> tuple[int, ...]:
    return tuple(pixels[:3])


def near(colour: tuple[int, ...], expected: tuple[int, int, int]) -> bool:
    return all(abs(a - b) < 40 for a, b in zip(colour, expected, strict=True))


# Orientation, and what the top-left corner shows once the picture stands upright.
ORIENTATIONS = [
    (1, RED),
    (2, GREEN),
    (3, WHITE),
    (4, BLUE),
    (5, RED),
    (6, BLUE),
    (7, WHITE),
    (8, GREEN),
]


@pytest.mark.parametrize(("orientation", "corner"), ORIENTATIONS)
def test_exif_orientation_is_applied(tmp_path: Path, orientation: int, corner: tuple) -> None:
    path = tmp_path / "photo.jpg"
    exif = Image.Exif()
    exif[0x0112] = orientation
    quadrants().save(path, quality=95, exif=exif)
    upright = ImageOps.exif_transpose(Image.open(path)).convert("RGB")
    expected_size = (16, 32) if orientation >= 5 else (32, 16)
    assert upright.size == expected_size

    for source in (path, Image.open(path)):
        picture = open_picture(source)
        assert picture.size == expected_size
        pixels = picture.still(picture.size, BLACK)
        assert pixels == upright.tobytes()
        assert near(top_left(pixels), corner)
        half = (expected_size[0] // 2, expected_size[1] // 2)
        assert near(top_left(picture.still(half, BLACK)), corner)

    # encode() takes the pixels as they are stored.
    stored = Image.open(path)
    assert rgb_pixels(stored, BLACK)[0] == stored.convert("RGB").tobytes()


def test_sixteen_bit_png_file_is_scaled(tmp_path: Path) -> None:
    ramp = np.linspace(0, 65535, 64, dtype=np.uint16).reshape(8, 8)
    path = tmp_path / "grey16.png"
    Image.fromarray(ramp).save(path)
    assert Image.open(path).mode in modes.SIXTEEN_BIT_MODES
    pixels = open_picture(path).still((8, 8), BLACK)
    expected = np.repeat(np.floor(ramp / 257 + 0.5).astype(np.uint8), 3)
    assert pixels == expected.tobytes()


# --- Animation ---


def opaque_frames() -> list[Image.Image]:
    """A red field with a small square moving across: the writers store frames after the
    first as the changed rectangle alone."""
    frames = []
    for index, colour in enumerate([RED, BLUE, GREEN]):
        frame = Image.new("RGBA", (40, 30), (*RED, 255))
        if index:
            frame.paste((*colour, 255), (10 * index, 5, 10 * index + 10, 15))
        frames.append(frame)
    return frames


def transparent_frames() -> list[Image.Image]:
    """Transparent but for a bar and a moving square: each frame is cleared to the
    background before the next, so a square drawn before must not stay."""
    frames = []
    for index in range(3):
        frame = Image.new("RGBA", (40, 30), (0, 0, 0, 0))
        frame.paste((*BLUE, 255), (0, 24, 40, 30))
        frame.paste((*WHITE, 255), (12 * index, 4, 12 * index + 8, 12))
        frames.append(frame)
    return frames


ANIMATIONS = [
    ("GIF", opaque_frames, {"loop": 0}, 0),
    ("GIF", opaque_frames, {"loop": 2}, 3),  # plays once, then repeats twice
    ("GIF", opaque_frames, {}, 1),
    ("GIF", transparent_frames, {"loop": 0, "disposal": 2}, 0),
    ("PNG", opaque_frames, {"loop": 2}, 2),
    ("PNG", transparent_frames, {"loop": 0, "disposal": 1}, 0),
    ("WEBP", opaque_frames, {"loop": 3, "lossless": True}, 3),
    ("WEBP", transparent_frames, {"loop": 0, "lossless": True}, 0),
]


@pytest.mark.parametrize(("kind", "make", "options", "loops"), ANIMATIONS)
def test_animation_frames_come_whole_with_their_durations(
    kind: str, make: object, options: dict, loops: int
) -> None:
    frames = make()  # type: ignore[operator]
    file = io.BytesIO()
    frames[0].save(
        file, kind, save_all=True, append_images=frames[1:], duration=[100, 200, 300], **options
    )
    file.seek(0)
    background = (10, 20, 30)
    picture = open_picture(file)
    assert picture.animated
    assert picture.loops == loops
    expected = [modes.pil_to_rgb(frame, background).tobytes() for frame in frames]

    shown = list(picture.frames((40, 30), background))
    assert [frame.pixels for frame in shown] == expected
    assert [frame.duration for frame in shown] == [0.1, 0.2, 0.3]
    assert picture.still((40, 30), background) == expected[0]
    # A second play gives the same frames again.
    assert [frame.pixels for frame in picture.frames((40, 30), background)] == expected

    half = next(picture.frames((20, 15), background))
    assert (half.width, half.height, len(half.pixels)) == (20, 15, 20 * 15 * 3)


def test_short_gif_delays_are_shown_as_browsers_do() -> None:
    frames = opaque_frames()
    file = io.BytesIO()
    frames[0].save(file, "GIF", save_all=True, append_images=frames[1:], duration=[0, 10, 20])
    file.seek(0)
    assert [f.duration for f in open_picture(file).frames((40, 30), BLACK)] == [0.1, 0.1, 0.02]


@pytest.mark.parametrize("kind", ["PNG", "TIFF"])
def test_still_pictures_and_pages_are_not_animated(kind: str) -> None:
    frames = opaque_frames()
    file = io.BytesIO()
    save_all = {"save_all": True, "append_images": frames[1:]} if kind == "TIFF" else {}
    frames[0].save(file, kind, **save_all)
    file.seek(0)
    picture = open_picture(file)
    assert (picture.animated, picture.loops) == (False, None)
    assert [frame.pixels for frame in picture.frames((40, 30), BLACK)] == [
        frames[0].convert("RGB").tobytes()
    ]


# Each format with the one plugin Pillow needs for it, none for JPEG and PNG, which
# tavrine._decode reads; PPM and TGA are left to Pillow's own search, and a PNG named
# .jpg is told by its bytes, not its name.
FORMATS = [
    ("PNG", ".png", set()),
    ("JPEG", ".jpg", set()),
    ("GIF", ".gif", {"GifImagePlugin"}),
    ("BMP", ".bmp", {"BmpImagePlugin"}),
    ("TIFF", ".tif", {"TiffImagePlugin"}),
    ("WEBP", ".webp", {"WebPImagePlugin"}),
    ("PNG", ".jpg", set()),
    ("PPM", ".ppm", None),
    ("TGA", ".tga", None),
]


@pytest.mark.parametrize("source", ["path", "stream"])
@pytest.mark.parametrize(("kind", "ending", "plugins"), FORMATS)
def test_a_file_loads_only_the_plugin_for_its_format(
    tmp_path: Path, source: str, kind: str, ending: str, plugins: set[str] | None
) -> None:
    picture = tmp_path / f"picture{ending}"
    quadrants().save(picture, kind)
    opened = f"open({str(picture)!r}, 'rb')" if source == "stream" else repr(str(picture))
    code = f"""
        import sys
        from tavrine._pictures.open import open_picture

        pixels = open_picture({opened}).still((32, 16), (0, 0, 0))
        print(" ".join(n[4:] for n in sys.modules if n.startswith("PIL.") and "Plugin" in n))
        print(pixels[:3].hex())
    """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True
    )
    loaded, corner = result.stdout.splitlines()
    assert near(tuple(bytes.fromhex(corner)), RED)
    if plugins is not None:
        assert set(loaded.split()) == plugins


# --- The pixel limit ---


def png_without_pixels(width: int, height: int) -> bytes:
    """A PNG that claims a size and holds almost no pixel data: refusing it must need no
    decoding."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (
            struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        )

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(b"\0" * 64))
        + chunk(b"IEND", b"")
    )


@pytest.mark.parametrize("limit", [{}, {"max_pixels": None}], ids=["unsaid", "none"])
def test_a_huge_picture_is_refused_in_one_line_before_decoding(tmp_path: Path, limit) -> None:
    path = tmp_path / "huge.png"
    path.write_bytes(png_without_pixels(100_000, 100_000))
    with pytest.raises(TooManyPixelsError) as refused:
        open_picture(path, **limit)
    message = str(refused.value)
    assert "\n" not in message
    assert "100000 x 100000 is 10,000,000,000 pixels" in message
    assert f"{bounds.DEFAULT_MAX_PIXELS:,}" in message
    assert isinstance(refused.value, bounds.ImageError)


@pytest.mark.parametrize(
    ("max_pixels", "opens"), [(4_799, False), (4_800, True), (0, True), (None, True)]
)
def test_the_limit_is_the_callers(tmp_path: Path, max_pixels: int | None, opens: bool) -> None:
    path = tmp_path / "picture.png"
    quadrants(80, 60).save(path)
    if not opens:
        with pytest.raises(TooManyPixelsError):
            open_picture(path, max_pixels=max_pixels)
        return
    assert open_picture(path, max_pixels=max_pixels).size == (80, 60)


@pytest.mark.parametrize("kind", ["PNG", "GIF"])
@pytest.mark.parametrize("pillow_limit", [2_000, 1_000])  # warns above 1x, refuses above 2x
def test_pillows_own_bomb_check_never_speaks(
    monkeypatch: pytest.MonkeyPatch, kind: str, pillow_limit: int
) -> None:
    frames = opaque_frames()  # 40 x 30: 1,200 pixels
    file = io.BytesIO()
    frames[0].save(file, kind, save_all=True, append_images=frames[1:])
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", pillow_limit // 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        file.seek(0)
        picture = open_picture(file, max_pixels=0)
        assert len(list(picture.frames((40, 30), BLACK))) == 3
    assert pillow_limit // 2 == Image.MAX_IMAGE_PIXELS


def test_pillows_limit_stays_lifted_while_any_thread_decodes_and_is_put_back_after(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # Two threads' calls into Pillow overlapping, as a grid's cells are decoded: the
    # first to end leaves the other's lifted, the last puts the limit back.
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1_000)
    entered, leave = threading.Event(), threading.Event()

    def other() -> None:
        with pillow_limit_lifted():
            entered.set()
            leave.wait(timeout=60)  # a bound only should the lifting wait for it

    thread = threading.Thread(target=other)
    thread.start()
    entered.wait()
    with pillow_limit_lifted():
        assert Image.MAX_IMAGE_PIXELS is None
    assert Image.MAX_IMAGE_PIXELS is None  # the other thread still decodes
    leave.set()
    thread.join()
    assert Image.MAX_IMAGE_PIXELS == 1_000


# --- Decoding at reduced size ---


@pytest.fixture(scope="module")
def camera_photos(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """Photographs at camera sizes, tiled from the test photograph so that they hold
    real detail at full resolution: a 24-megapixel JPEG and a 6-megapixel PNG."""
    folder = tmp_path_factory.mktemp("camera")
    tile = Image.open(DATA / "coffee.png").convert("RGB")
    paths = {}
    for kind, (width, height) in {"JPEG": (6000, 4000), "PNG": (3000, 2000)}.items():
        big = Image.new("RGB", (width, height))
        for y in range(0, height, tile.height):
            for x in range(0, width, tile.width):
                flipped = (x // tile.width + y // tile.height) % 2
                big.paste(
                    tile.transpose(Image.Transpose.FLIP_LEFT_RIGHT) if flipped else tile, (x, y)
                )
        paths[kind] = folder / f"camera.{kind.lower()}"
        big.save(paths[kind], quality=90, compress_level=1)
        paths[kind + " original"] = folder / f"original-{kind.lower()}.png"
        big.save(paths[kind + " original"], compress_level=1)
    return paths


@pytest.mark.parametrize(
    ("kind", "width"), [("JPEG", 200), ("JPEG", 500), ("JPEG", 720), ("PNG", 100), ("PNG", 300)]
)
def test_reduced_decoding_is_as_good_as_a_full_resize(
    camera_photos: dict[str, Path], kind: str, width: int
) -> None:
    """Against the photograph before it was saved, resized in full: the JPEG decoded at
    reduced size and then resized is no worse than the JPEG decoded in full and resized.
    A PNG resized in full is the truth itself, infinitely close; there the reduced one
    must come within 50 dB, far past anything that shows."""
    path = camera_photos[kind]
    with Image.open(path) as full:
        size = (width, round(full.height * width / full.width))
        full_resize = full.convert("RGB").resize(size, Image.Resampling.LANCZOS).tobytes()
    with Image.open(camera_photos[kind + " original"]) as original:
        truth = original.resize(size, Image.Resampling.LANCZOS).tobytes()
    reduced = open_picture(path).still(size, BLACK)
    assert psnr(truth, reduced) >= min(psnr(truth, full_resize), 50) - 0.5


@skip_if_sanitized
def test_a_camera_jpeg_never_exists_at_full_size(camera_photos: dict[str, Path]) -> None:
    """24 megapixels are 72 MB as RGB; shown 720 wide, the picture is decoded at 1/2, and
    the peak resident memory (VmHWM, which starts afresh in a new program) grows by less
    than a full decoding would take."""
    code = f"""
        from tavrine._pictures.open import open_picture

        def peak_mb():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if "VmHWM" in line) // 1024

        picture = open_picture({str(camera_photos["JPEG"])!r})
        before = peak_mb()
        pixels = picture.still((720, 480), (0, 0, 0))
        print(peak_mb() - before, len(pixels))
    """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True
    )
    grown_mb, length = map(int, result.stdout.split())
    assert length == 720 * 480 * 3
    assert grown_mb < 50


@skip_if_sanitized
def test_a_camera_jpeg_at_its_own_size_is_packed_without_a_second_copy(
    camera_photos: dict[str, Path],
) -> None:
    """At its own size the picture exists in Pillow's storage (4 bytes a pixel) and once
    packed (3): Pillow's tobytes() holds the packed pixels twice at its end, 69 MiB more
    at 24 megapixels."""
    code = f"""
        from tavrine._pictures.open import open_picture

        def peak_mb():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if "VmHWM" in line) // 1024

        picture = open_picture({str(camera_photos["JPEG"])!r})
        before = peak_mb()
        pixels = picture.still(picture.size, (0, 0, 0))
        print(peak_mb() - before, len(pixels))
    """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True
    )
    grown_mb, length = map(int, result.stdout.split())
    assert length == 6000 * 4000 * 3
    assert grown_mb < (4 + 3) * 24 * 1.1


@skip_if_sanitized
@pytest.mark.parametrize("kind", ["JPEG", "PNG"])
def test_a_picture_drawn_holds_no_decoded_copy(camera_photos: dict[str, Path], kind: str) -> None:
    """Once its pixels are packed, a picture from a file lets Pillow's decoded image go:
    it would otherwise stay alive beside them through the encoding."""
    code = f"""
        from tavrine._pictures.open import open_picture

        def resident_mb():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if "VmRSS" in line) / 1024

        picture = open_picture({str(camera_photos[kind])!r})
        before = resident_mb()
        pixels = picture.still(picture.size, (0, 0, 0))
        print(resident_mb() - before, len(pixels) / 2**20)
        picture.still((60, 40), (0, 0, 0))  # and it can still be drawn again
    """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True
    )
    grown_mb, packed_mb = map(float, result.stdout.split())
    # Pillow's own storage is 4 bytes a pixel, a third more than the packed pixels.
    assert grown_mb < packed_mb * 1.2


@pytest.mark.parametrize("mode", ["RGB", "RGBA", "L"])
def test_pixels_packed_in_bands_are_pillows(monkeypatch: pytest.MonkeyPatch, mode: str) -> None:
    image = quadrants(37, 20).convert(mode)
    monkeypatch.setattr(modes, "PACKED_BAND_BYTES", 4 * 37 * 3)  # bands of 3 rows, 2 left
    assert modes.packed_pixels(image) == image.tobytes()


@pytest.mark.parametrize(
    "size",
    [(720, 540), (250, 100), (100, 250), (1199, 7), (5, 600), (1500, 1125), (1200, 450)],
    ids=["shrunk", "reduced in height", "reduced in width", "flat", "narrow", "enlarged",
         "height only"],
)  # fmt: skip
def test_a_resize_in_bands_is_seamless(monkeypatch: pytest.MonkeyPatch, size: tuple) -> None:
    """Noise, where any row or column out of place shows: four bands on threads give the
    picture of one band, and that is Pillow's LANCZOS resize but for rounding. Some sizes
    reduce by a whole factor first, along one side or both."""
    noise = np.random.default_rng(5).integers(0, 256, (900, 1200, 3), dtype=np.uint8)
    image = Image.fromarray(noise)
    monkeypatch.setattr(resize, "cores", lambda: 4)
    banded = resize.resized(image, size).tobytes()
    monkeypatch.setattr(resize, "RESIZE_THREADS", 1)
    assert banded == resize.resized(image, size).tobytes()
    pillow = image.resize(size, Image.Resampling.LANCZOS, reducing_gap=resize.REDUCING_GAP)
    assert psnr(pillow.tobytes(), banded) > 40


@pytest.mark.parametrize("size", [(720, 540), (250, 100), (1199, 7)])
def test_an_area_mean_in_bands_is_seamless(monkeypatch: pytest.MonkeyPatch, size: tuple) -> None:
    """As LANCZOS above, for text cells' BOX: the bands join into Pillow's own."""
    noise = np.random.default_rng(6).integers(0, 256, (900, 1200, 3), dtype=np.uint8)
    image = Image.fromarray(noise)
    monkeypatch.setattr(resize, "cores", lambda: 4)
    banded = resize.resized(image, size, "BOX").tobytes()
    monkeypatch.setattr(resize, "RESIZE_THREADS", 1)
    assert banded == resize.resized(image, size, "BOX").tobytes()
    pillow = image.resize(size, Image.Resampling.BOX, reducing_gap=resize.REDUCING_GAP)
    assert psnr(pillow.tobytes(), banded) > 40


def test_a_band_that_fails_fails_the_resize() -> None:
    def work(start: int, end: int) -> Image.Image:
        if start == 2:
            raise MemoryError("no room for band 2")
        return Image.new("RGB", (end - start, 1))

    with pytest.raises(MemoryError, match="band 2"):
        resize.in_parallel(work, [(0, 1), (1, 2), (2, 3), (3, 4)], threads=3)


# --- Arrays and the demo ---


def test_arrays_are_scaled_to_the_size_shown() -> None:
    ramp = np.linspace(0.0, 1.0, 64 * 48).reshape(48, 64, 1)
    picture = open_picture(ramp)
    assert picture.size == (64, 48)
    assert (
        picture.still((64, 48), BLACK)
        == np.repeat(np.floor(ramp * 255 + 0.5).astype(np.uint8), 3, axis=2).tobytes()
    )
    assert len(picture.still((32, 24), BLACK)) == 32 * 24 * 3


def test_an_empty_array_is_refused() -> None:
    with pytest.raises(ValueError, match="no pixels"):
        open_picture(np.zeros((0, 5, 3), np.uint8))


# --- In a real terminal ---


def test_in_xterm_a_sixteen_bit_png_shows_its_picture(display: str, tmp_path: Path) -> None:
    """Clipped instead of scaled, every value above 255 would be white: a white box."""
    ramp = np.linspace(4096, 65535, 240, dtype=np.uint16)
    grey = np.tile(ramp, (120, 1))
    grey[30:90, 40:100] = 0  # a black square on the ramp
    path = tmp_path / "grey16.png"
    Image.fromarray(grey).save(path)
    assert Image.open(path).mode in modes.SIXTEEN_BIT_MODES
    shot = np.asarray(
        xterm_screenshot(display, f"{sys.executable} -m tavrine {path}", tmp_path)
    ).astype(float)

    expected = np.floor(grey / 257 + 0.5)
    best = min(
        (np.abs(shot[y : y + 120, x : x + 240].mean(axis=2) - expected).mean(), x, y)
        for x in range(6)
        for y in range(6)
    )
    error, x, y = best
    assert error < 6  # levels out of 255, on average
    region = shot[y : y + 120, x : x + 240].mean(axis=2)
    assert region[:, :20].mean() < 40 < 200 < region[:, -20:].mean()
    assert region[40:80, 50:90].max() < 30
