"""tavrine._decode against Pillow's path: PNG of every colour type and depth, JPEG at each
DCT scale, resizing, orientation, damaged files; and which files the front gives it."""

from __future__ import annotations

import io
import math
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
from conftest import DATA
from PIL import Image, ImageDraw

from tavrine import ImageError, _decode
from tavrine._pictures.decode import open_file
from tavrine._pictures.open import open_picture
from tavrine._pictures.picture import JpegPngPicture, PILPicture
from tavrine._pictures.resize import REDUCING_GAP

GAP = REDUCING_GAP
BACKGROUND = (30, 60, 90)
# The floor the resize is held to beside Pillow's (it measured identical on every case).
PSNR_FLOOR_DB = 45.0
# Adam7's passes: first column and row, then the steps across and down.
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]  # fmt: skip


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(
    samples: np.ndarray,
    colour: int,
    depth: int,
    *,
    interlaced: bool = False,
    extra: bytes = b"",
) -> bytes:
    """A PNG of `samples` (height x width x channels, each below 2**depth) as stored, with
    the chunks `extra` before its pixels."""
    height, width = samples.shape[:2]

    def rows(part: np.ndarray) -> bytes:
        out = b""
        for row in part:
            flat = row.reshape(-1).astype(np.uint32)
            if depth == 16:
                packed = flat.astype(">u2").tobytes()
            elif depth == 8:
                packed = flat.astype(np.uint8).tobytes()
            else:
                per_byte = 8 // depth
                padded = np.zeros(-(-len(flat) // per_byte) * per_byte, np.uint32)
                padded[: len(flat)] = flat
                grouped = padded.reshape(-1, per_byte)
                shifts = np.arange(per_byte - 1, -1, -1) * depth
                packed = (grouped << shifts).sum(axis=1).astype(np.uint8).tobytes()
            out += b"\0" + packed
        return out

    if interlaced:
        raw = b"".join(rows(samples[y::dy, x::dx]) for x, y, dx, dy in ADAM7 if
                       samples[y::dy, x::dx].size)  # fmt: skip
    else:
        raw = rows(samples)
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, int(interlaced))
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + extra
        + chunk(b"IDAT", zlib.compress(raw))
        + chunk(b"IEND", b"")
    )


def by_pillow(data: bytes, size: tuple[int, int], background, reducing: str = "LANCZOS") -> bytes:
    """What tavrine's Pillow path shows of the file."""
    image, opener, _ = open_file(None, data, 0)
    return PILPicture(image, opener).still(size, background, reducing)


def psnr(expected: bytes, actual: bytes) -> float:
    assert len(expected) == len(actual)
    difference = np.frombuffer(expected, np.uint8).astype(float) - np.frombuffer(actual, np.uint8)
    squared = float((difference**2).mean())
    return math.inf if squared == 0 else 10 * math.log10(255**2 / squared)


# Colour type, bit depth, channels, and a tRNS chunk's contents for some.
RNG = np.random.default_rng(29)
PNG_KINDS = [
    (0, 1, 1, None),
    (0, 2, 1, None),
    (0, 4, 1, None),
    (0, 8, 1, None),
    (0, 8, 1, struct.pack(">H", 7)),
    (0, 16, 1, None),
    (2, 8, 3, None),
    (2, 8, 3, struct.pack(">HHH", 1, 2, 3)),
    (2, 16, 3, None),
    (3, 1, 1, None),
    (3, 2, 1, None),
    (3, 4, 1, None),
    (3, 8, 1, None),
    (3, 8, 1, bytes(range(0, 250, 10))),
    (3, 4, 1, b"\xff" * 16),  # tRNS all opaque: RGB
    (4, 8, 2, None),
    (4, 16, 2, None),
    (6, 8, 4, None),
    (6, 16, 4, None),
]


@pytest.mark.parametrize("interlaced", [False, True], ids=["plain", "interlaced"])
@pytest.mark.parametrize("background", [None, BACKGROUND], ids=["kept", "composited"])
@pytest.mark.parametrize(("colour", "depth", "channels", "transparency"), PNG_KINDS)
def test_png_pixels_are_pillows(colour, depth, channels, transparency, background, interlaced):
    width, height = 13, 9
    top = 2**depth if colour != 3 else min(2**depth, 32)
    samples = RNG.integers(0, top, (height, width, channels))
    if transparency is not None and colour in (0, 2):
        samples[::2, ::3] = struct.unpack(f">{channels}H", transparency)  # some transparent
    extra = b""
    if colour == 3:
        extra = chunk(b"PLTE", RNG.integers(0, 256, 3 * 32).astype(np.uint8).tobytes())
    if transparency is not None:
        extra += chunk(b"tRNS", transparency)
    data = png(samples, colour, depth, interlaced=interlaced, extra=extra)
    assert _decode.probe(data) == (width, height, 0)
    expected = by_pillow(data, (width, height), background)
    assert _decode.decode(data, width, height, background, "LANCZOS", GAP) == expected


def jpeg(image: Image.Image, **options) -> bytes:
    out = io.BytesIO()
    image.save(out, "JPEG", quality=90, **options)
    return out.getvalue()


def photo(width: int, height: int) -> Image.Image:
    return Image.open(DATA / "coffee.png").convert("RGB").resize((width, height))


def figure(width: int, height: int) -> Image.Image:
    """Flat colours, thin lines and text: what a plot is made of."""
    image = Image.new("RGB", (width, height), "white")
    draw = ImageDraw.Draw(image)
    for step in range(0, width, 17):
        draw.line((step, 0, width - step, height), fill=(step % 256, 40, 200), width=1)
    draw.rectangle((width // 4, height // 4, width // 2, height // 2), fill=(250, 120, 0))
    draw.text((5, 5), "tavrine 29", fill="black")
    return image


def translucent(width: int, height: int) -> Image.Image:
    image = photo(width, height).convert("RGBA")
    image.putalpha(Image.linear_gradient("L").resize((width, height)))
    return image


# The DCT scale Pillow's draft takes (1/1 to 1/8) for a size shown, this module taking
# the same one there.
@pytest.mark.parametrize("scale", [1, 2, 4, 8])
@pytest.mark.parametrize("mode", ["RGB", "L"])
def test_jpeg_at_each_dct_scale_is_pillows(scale: int, mode: str) -> None:
    data = jpeg(photo(640, 480).convert(mode))
    size = (640 // scale // GAP, 480 // scale // GAP)
    expected = by_pillow(data, size, None)
    assert psnr(expected, _decode.decode(data, *size, None, "LANCZOS", GAP)) > PSNR_FLOOR_DB


def encoded(image: Image.Image, kind: str) -> bytes:
    if kind == "JPEG":
        return jpeg(image)
    out = io.BytesIO()
    image.save(out, "PNG")
    return out.getvalue()


@pytest.mark.parametrize("reducing", ["LANCZOS", "BOX"])
@pytest.mark.parametrize(
    ("make", "kind", "size", "background"),
    [
        (photo, "JPEG", (97, 61), None),
        (photo, "JPEG", (333, 250), None),
        (photo, "JPEG", (900, 700), None),
        (photo, "PNG", (120, 40), None),
        (figure, "PNG", (71, 53), None),
        (figure, "PNG", (1000, 760), None),
        (translucent, "PNG", (87, 59), None),
        (translucent, "PNG", (87, 59), BACKGROUND),
        (translucent, "PNG", (700, 500), None),
    ],
    ids=lambda value: getattr(value, "__name__", str(value)),
)
def test_resized_as_pillow_resizes(make, kind, size, background, reducing: str) -> None:
    data = encoded(make(400, 300), kind)
    expected = by_pillow(data, size, background, reducing)
    assert psnr(expected, _decode.decode(data, *size, background, reducing, GAP)) > PSNR_FLOOR_DB


def quadrants() -> Image.Image:
    """Four colours, so that every turn and flip looks different."""
    image = Image.new("RGB", (32, 16), "white")
    image.paste((255, 0, 0), (0, 0, 16, 8))
    image.paste((0, 255, 0), (16, 0, 32, 8))
    image.paste((0, 0, 255), (0, 8, 16, 16))
    return image


@pytest.mark.parametrize("kind", ["JPEG", "PNG"])
@pytest.mark.parametrize("orientation", range(1, 9))
def test_orientation_is_applied_as_pillow_applies_it(orientation: int, kind: str) -> None:
    exif = Image.Exif()
    exif[0x0112] = orientation
    out = io.BytesIO()
    quadrants().save(out, kind, exif=exif)
    data = out.getvalue()
    assert _decode.probe(data) == (32, 16, orientation)
    upright = (16, 32) if orientation >= 5 else (32, 16)
    for size in (upright, (upright[0] // 2, upright[1] // 2)):
        expected = by_pillow(data, size, None)
        assert psnr(expected, _decode.decode(data, *size, None, "LANCZOS", GAP)) > PSNR_FLOOR_DB


def test_xmp_orientation_counts_where_exif_has_none() -> None:
    xmp = b'<x:xmpmeta><rdf:Description tiff:Orientation="6"/></x:xmpmeta>'
    data = jpeg(quadrants(), xmp=xmp)
    assert _decode.probe(data) == (32, 16, 6)


PHOTO_JPEG = jpeg(photo(64, 48))
PHOTO_PNG = encoded(photo(64, 48), "PNG")


@pytest.mark.parametrize(
    ("data", "reason"),
    [
        (PHOTO_JPEG[:600], "image file is truncated"),
        (PHOTO_JPEG[:2] + b"\xff\xc0\x00\x01" + bytes(100), "Empty JPEG image"),
        (PHOTO_PNG[:200], "truncated"),
        (PHOTO_PNG[:33] + chunk(b"IDAT", b"not zlib") + chunk(b"IEND", b""), "IDAT"),
    ],
    ids=["jpeg-cut", "jpeg-garbage", "png-cut", "png-bad-data"],
)
def test_a_damaged_file_is_a_value_error_with_its_reason(data: bytes, reason: str) -> None:
    with pytest.raises(ValueError, match=reason):
        _decode.probe(data) and _decode.decode(data, 10, 10, None, "LANCZOS", GAP)
    with pytest.raises(ImageError, match=r"^cannot decode: "):
        open_picture(io.BytesIO(data)).still((10, 10), None)


@pytest.mark.parametrize("data", [PHOTO_JPEG, PHOTO_PNG], ids=["jpeg", "png"])
def test_damage_anywhere_gives_pixels_or_a_reason(data: bytes) -> None:
    # Bytes overwritten at seeded places, header and pixels alike: never a crash (the
    # sanitized run checks each read and write), always the size asked or ValueError.
    rng = np.random.default_rng(5)
    for _ in range(150):
        damaged = bytearray(data)
        for at in rng.integers(3, len(data), rng.integers(1, 4)):
            damaged[at] = int(rng.integers(0, 256))
        try:
            stored = _decode.probe(bytes(damaged))
            if stored is None:
                continue
            pixels = _decode.decode(bytes(damaged), 20, 15, None, "LANCZOS", GAP)
        except ValueError:
            continue
        assert len(pixels) in (20 * 15 * 3, 20 * 15 * 4)


@pytest.mark.parametrize(
    ("arguments", "error"),
    [
        ((0, 5, None, "LANCZOS", GAP), ValueError),
        ((5, 5, None, "BICUBIC", GAP), ValueError),
        ((5, 5, (1, 2), "LANCZOS", GAP), TypeError),
        ((5, 5, (1, 2, 256), "LANCZOS", GAP), ValueError),
        ((5, 5, None, "LANCZOS", 0), ValueError),
    ],
)
def test_arguments_are_checked(arguments, error) -> None:
    with pytest.raises(error):
        _decode.decode(PHOTO_PNG, *arguments)


def cmyk_jpeg() -> bytes:
    return jpeg(photo(32, 16).convert("CMYK"))


def apng() -> bytes:
    out = io.BytesIO()
    frames = [photo(32, 16), figure(32, 16)]
    frames[0].save(out, "PNG", save_all=True, append_images=frames[1:])
    return out.getvalue()


def gif() -> bytes:
    out = io.BytesIO()
    photo(32, 16).save(out, "GIF")
    return out.getvalue()


@pytest.mark.parametrize(
    ("data", "kind"),
    [
        (PHOTO_JPEG, JpegPngPicture),
        (PHOTO_PNG, JpegPngPicture),
        (cmyk_jpeg(), PILPicture),
        (apng(), PILPicture),
        (gif(), PILPicture),
        (png(np.zeros((4, 4, 1), int), 0, 16, extra=chunk(b"tRNS", b"\0\0")), PILPicture),
    ],
    ids=["jpeg", "png", "cmyk", "apng", "gif", "grey16-trns"],
)
def test_the_front_gives_the_module_what_it_reads(tmp_path, data: bytes, kind: type) -> None:
    path = tmp_path / "picture"
    path.write_bytes(data)
    for source in (path, io.BytesIO(data)):
        picture = open_picture(source)
        assert type(picture) is kind
        assert len(picture.still(picture.size, BACKGROUND)) == 3 * picture.size[0] * picture.size[1]


@pytest.mark.parametrize("data", [PHOTO_JPEG, PHOTO_PNG], ids=["jpeg", "png"])
def test_a_preview_imports_no_pillow(tmp_path, data: bytes) -> None:
    path = tmp_path / "picture"
    path.write_bytes(data)
    arguments = ["--at", "0,0", "--size", "56x38", "--cell", "6x13", "-o", "/dev/null", str(path)]
    result = subprocess.run(
        [sys.executable, "-X", "importtime", "-m", "tavrine", *arguments],
        capture_output=True,
        text=True,
        check=True,
    )
    imported = [line.rsplit("|", 1)[-1].strip() for line in result.stderr.splitlines()]
    assert "tavrine._decode" in imported
    assert not [name for name in imported if name == "PIL" or name.startswith("PIL.")]


def test_the_limit_refuses_a_jpeg_before_decoding() -> None:
    # A JPEG header claiming 60000 x 60000 with no pixels after it: only the header is read.
    header = jpeg(photo(16, 16))
    at = header.index(b"\xff\xc0") + 5
    huge = header[:at] + struct.pack(">HH", 60000, 60000) + header[at + 4 :]
    assert _decode.probe(huge) == (60000, 60000, 0)
    with pytest.raises(ImageError, match="60000 x 60000 is 3,600,000,000 pixels"):
        open_picture(io.BytesIO(huge))


def test_without_the_module_pillow_reads_jpeg_and_png(tmp_path) -> None:
    # A build where libjpeg or libpng was missing has no tavrine._decode.
    paths = [tmp_path / "picture.jpg", tmp_path / "picture.png"]
    paths[0].write_bytes(PHOTO_JPEG)
    paths[1].write_bytes(PHOTO_PNG)
    code = (
        "import sys; sys.modules['tavrine._decode'] = None\n"
        "from tavrine._pictures.open import open_picture\n"
        f"for path in {[str(path) for path in paths]!r}:\n"
        "    print(type(open_picture(path)).__name__)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert result.stdout.split() == ["PILPicture", "PILPicture"]


def test_a_file_is_let_go_once_decoded_and_read_again_from_its_handle(tmp_path) -> None:
    path = tmp_path / "picture.png"
    path.write_bytes(PHOTO_PNG)
    picture = open_picture(path)
    first = picture.still((32, 24), None)
    assert picture.data is None
    path.unlink()  # the handle opened first is what is read again
    assert picture.still((32, 24), None) == first
    kept = open_picture(io.BytesIO(PHOTO_PNG))
    assert kept.still((32, 24), None) == first and kept.data == PHOTO_PNG
