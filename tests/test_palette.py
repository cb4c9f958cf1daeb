"""The band writer's faithful palette: a picture of at most 256 colours drawn in exactly
those, narrow ones included, a larger one at least as close as libsixel's palette, and
clear pixels left unpainted."""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np
import pytest
from conftest import PHOTOGRAPHS, decode_with_sixel2png, painted_mask, photograph, psnr

import tavrine
from tavrine._bands import sixel_encode_bytes, sixel_encode_faithful

REGISTER = re.compile(rb"#(\d+);2;(\d+);(\d+);(\d+)")

Colour = tuple[int, int, int]


def percent(colour: Colour) -> tuple[int, ...]:
    """A colour as its register says it: whole percent, rounded, so that 255 is 100."""
    return tuple((channel * 100 + 127) // 255 for channel in colour)


def registers(stream: bytes) -> list[tuple[int, ...]]:
    return [tuple(map(int, found)) for found in REGISTER.findall(stream)]


def stripes(colours: list[Colour], width: int, height: int) -> bytes:
    """Equal vertical stripes of `colours`, left to right."""
    row = b"".join(bytes(colours[x * len(colours) // width]) for x in range(width))
    return row * height


def spread(count: int) -> list[Colour]:
    """`count` distinct colours over the cube, several in one of libsixel's 5-bit bins."""
    return [((n * 37) % 256, (n * 101) % 256, (n * 7) % 256) for n in range(count)]


GREYS = [(0, 0, 0), (128, 128, 128), (255, 255, 255)]
PRIMARIES = [(255, 0, 0), (0, 255, 0), (0, 0, 255)]


@pytest.mark.parametrize(
    ("colours", "width", "height"),
    [
        pytest.param([(255, 255, 255)], 100, 60, id="white"),
        # One 5-bit bin of libsixel's; its palette makes them one colour.
        pytest.param([(250, 250, 250), (255, 255, 255)], 8, 6, id="one-bin"),
        pytest.param([(30, 120, 200)], 4, 6, id="off-the-5-bit-grid"),
        # Narrow pictures whose columns libsixel's sample misses.
        pytest.param(GREYS, 3, 6, id="greys-3x6"),
        pytest.param(GREYS, 3, 600, id="greys-3x600"),
        pytest.param(PRIMARIES, 3, 6, id="primaries-3x6"),
        pytest.param([*PRIMARIES, (255, 255, 255)], 12, 6, id="with-white-12x6"),
        pytest.param(spread(256), 256, 6, id="256-colours"),
        pytest.param(spread(256), 300, 13, id="256-colours-uneven"),
    ],
)
def test_at_most_256_colours_are_exactly_the_picture_s(
    colours: list[Colour], width: int, height: int, tmp_path: Path
) -> None:
    pixels = stripes(colours, width, height)
    stream = sixel_encode_faithful(pixels, width, height)
    assert registers(stream) == [(n, *percent(c)) for n, c in enumerate(colours)]
    # Undiffused: each pixel is its own colour, as near as a register in percent says it.
    decoded = np.asarray(decode_with_sixel2png(stream, tmp_path), np.int16)
    source = np.frombuffer(pixels, np.uint8).reshape(height, width, 3)
    assert np.abs(decoded - source).max() <= 1


@pytest.mark.parametrize("height", [1, 2, 5, 6, 7, 12])
@pytest.mark.parametrize("count", [2, 3, 5, 12, 64, 256])
def test_no_narrow_picture_loses_a_colour(count: int, height: int) -> None:
    # libsixel's palette loses colours of pictures up to 12 or so wide; every width up
    # to 40, as stripes and as columns cycling through the colours.
    colours = spread(count)
    wanted = {percent(c) for c in colours}
    for width in range(1, 41):
        for pixels in (
            stripes(colours, width, height),
            b"".join(bytes(colours[x % count]) for x in range(width)) * height,
        ):
            shown = {c[1:] for c in registers(sixel_encode_faithful(pixels, width, height))}
            present = {percent(c) for c in {pixels[i : i + 3] for i in range(0, len(pixels), 3)}}
            assert shown == present and shown <= wanted, (count, width, height)


@pytest.mark.parametrize("name", PHOTOGRAPHS)
def test_a_photograph_is_at_least_as_close_as_in_libsixel_s_palette(
    name: str, tmp_path: Path
) -> None:
    image = photograph(name)
    closeness = [
        psnr(
            image.data,
            decode_with_sixel2png(
                encode(image.data, image.width, image.height), tmp_path
            ).tobytes(),
        )
        for encode in (sixel_encode_bytes, sixel_encode_faithful)
    ]
    assert closeness[1] >= closeness[0], closeness


def test_a_photograph_s_registers_are_off_libsixel_s_5_bit_grid() -> None:
    # libsixel's box centres are multiples of 8; the means of their pixels are not.
    image = photograph("coffee")
    stream = sixel_encode_faithful(image.data, image.width, image.height)
    assert len(registers(stream)) == 256
    libsixel = set(registers(sixel_encode_bytes(image.data, image.width, image.height)))
    assert len(set(registers(stream)) - libsixel) > 128


def rgba(alphas: list[int], colour: Colour = (200, 30, 30)) -> bytes:
    return b"".join(bytes((*colour, alpha)) for alpha in alphas)


@pytest.mark.parametrize(
    ("alphas", "painted"),
    [
        # Below half clear, from half painted at its colour as it is.
        ([0, 127, 128, 255], [0, 0, 255, 255]),
        ([255, 0, 255, 0], [255, 0, 255, 0]),
    ],
)
def test_pixels_under_half_alpha_are_left_unpainted(
    alphas: list[int], painted: list[int], tmp_path: Path
) -> None:
    # Four columns, each six rows of one alpha: a whole band.
    pixels = rgba(alphas) * 6
    stream = sixel_encode_faithful(pixels, 4, 6, alpha=True)
    assert stream.startswith(b'\x1bP0;1;q"1;1;4;6')
    assert registers(stream) == [(0, 78, 12, 12)]
    assert list(np.asarray(painted_mask(stream, tmp_path))[0]) == painted


def test_a_picture_all_clear_paints_nothing() -> None:
    stream = sixel_encode_faithful(rgba([0, 0, 0, 0]) * 6, 4, 6, alpha=True)
    assert stream == b'\x1bP0;1;q"1;1;4;6\x1b\\'


def test_opaque_rgba_is_the_rgb_stream() -> None:
    image = photograph("astronaut")
    opaque = np.insert(np.frombuffer(image.data, np.uint8).reshape(-1, 3), 3, 255, axis=1).tobytes()
    assert sixel_encode_faithful(opaque, image.width, image.height, alpha=True) == (
        sixel_encode_faithful(image.data, image.width, image.height)
    )


@pytest.mark.parametrize("background", [None, (10, 20, 30)])
@pytest.mark.parametrize(
    "size",
    [
        # libsixel samples every sixth pixel of a picture under 18383 pixels, each pixel
        # up to twice that, and fewer than one in two of a larger one.
        pytest.param((100, 90), id="every-sixth"),
        pytest.param((150, 200), id="every-one"),
        pytest.param((400, 300), id="one-in-six"),
    ],
)
def test_rgba_none_clear_is_the_stream_of_its_composite(
    size: tuple[int, int], background: Colour | None
) -> None:
    # Read where it is, the RGBA gives libsixel its pixels as composited and the bins and
    # the mapping theirs: the stream of the composite made here, byte for byte.
    width, height = size
    image = photograph("coffee")
    rgb = np.frombuffer(image.data, np.uint8).reshape(image.height, image.width, 3)
    tiles = (-(-height // image.height), -(-width // image.width), 1)
    rgb = np.tile(rgb, tiles)[:height, :width].astype(np.uint32)
    y, x = np.mgrid[:height, :width]
    alpha = (128 + (x * 7 + y * 3) % 128).astype(np.uint32)[..., None]
    if background is None:
        composite = rgb
    else:
        under = np.array(background, np.uint32)
        composite = np.where(alpha == 255, rgb, (rgb * alpha + under * (255 - alpha) + 127) // 255)
    rgba = np.concatenate([rgb, alpha], axis=2).astype(np.uint8).tobytes()
    assert sixel_encode_faithful(rgba, width, height, True, background) == (
        sixel_encode_faithful(composite.astype(np.uint8).tobytes(), width, height)
    )


@pytest.mark.parametrize(
    "size",
    [
        # The most pixels whose bins add in 32 bits, and more than 32 bits could sum.
        pytest.param((4095, 4097), id="32-bit-bins"),
        pytest.param((4100, 4110), id="64-bit-bins"),
    ],
)
def test_a_bin_of_every_pixel_but_a_few_keeps_its_mean(size: tuple[int, int]) -> None:
    # White everywhere but 300 dark colours in the first row: the white bin's sums reach
    # 255 times the pixels, as far as the bins' bound allows. Its entry, nearest to no
    # other bin, is their mean: white, not libsixel's 248 nor a sum run over.
    width, height = size
    pixels = bytearray(b"\xff" * (width * height * 3))
    pixels[: 300 * 3] = b"".join(
        bytes((n % 10 * 9, n // 10 % 10 * 9, n // 100 * 9)) for n in range(300)
    )
    stream = sixel_encode_faithful(bytes(pixels), width, height)
    assert (100, 100, 100) in [r[1:] for r in registers(stream)]


def test_clear_pixels_spend_no_register() -> None:
    # Clear pixels of many colours around two painted ones: two registers.
    noise = np.random.default_rng(5).integers(0, 256, (30, 40, 4), np.uint8)
    noise[..., 3] = 0
    noise[10, 10] = (10, 20, 30, 255)
    noise[20, 30] = (250, 240, 230, 255)
    stream = sixel_encode_faithful(noise.tobytes(), 40, 30, alpha=True)
    assert [r[1:] for r in registers(stream)] == [percent((10, 20, 30)), percent((250, 240, 230))]


@pytest.mark.parametrize(
    ("arguments", "outcome"),
    [
        ((bytes(4 * 6 - 1), 1, 6, True), "need 24 bytes, 23 given"),
        ((bytes(3 * 6 - 1), 1, 6, False), "need 18 bytes, 17 given"),
        ((bytes(4), 0, 1, True), b""),
        ((bytes(4), 8388608, 1, True), "image too large"),
    ],
)
def test_odd_arguments(arguments: tuple, outcome: str | bytes) -> None:
    if isinstance(outcome, bytes):
        assert sixel_encode_faithful(*arguments) == outcome
        return
    with pytest.raises(ValueError, match=outcome):
        sixel_encode_faithful(*arguments)


@pytest.mark.parametrize(
    ("wrap", "alpha"),
    [
        pytest.param(bytearray, False, id="bytearray"),
        pytest.param(memoryview, False, id="memoryview"),
        pytest.param(lambda data: np.frombuffer(data, np.uint8).copy(), False, id="numpy-rgb"),
        pytest.param(lambda data: np.frombuffer(data, np.uint8).copy(), True, id="numpy-rgba"),
    ],
)
@pytest.mark.parametrize("name", ["coffee", "few-colours"])
def test_takes_any_contiguous_buffer_as_is_and_leaves_it_unchanged(
    wrap, alpha: bool, name: str
) -> None:
    # Both of the faithful palette's ways: libsixel's boxes, mapped and diffused, and a
    # picture's own few colours.
    if name == "coffee":
        image = photograph("coffee")
        data, width, height = image.data, image.width, image.height
    else:
        width, height = 40, 13
        data = stripes(spread(12), width, height)
    if alpha:
        pixels = np.frombuffer(data, np.uint8).reshape(-1, 3)
        alphas = (np.arange(len(pixels)) % 5 * 60).astype(np.uint8)[:, None]
        data = np.hstack([pixels, alphas]).tobytes()
    buffer = wrap(data)
    stream = sixel_encode_faithful(buffer, width, height, alpha, (10, 20, 30))
    assert stream == sixel_encode_faithful(data, width, height, alpha, (10, 20, 30))
    assert bytes(memoryview(buffer).cast("B")) == data


def test_refuses_what_is_not_a_contiguous_buffer() -> None:
    with pytest.raises(TypeError):
        sixel_encode_faithful("\0\0\0", 1, 1)
    with pytest.raises((BufferError, ValueError)):
        sixel_encode_faithful(np.zeros((4, 8, 3), np.uint8)[:, ::2], 4, 4)


@pytest.mark.parametrize(
    ("palette", "encoder"),
    [("faithful", sixel_encode_faithful), ("libsixel", sixel_encode_bytes)],
)
def test_the_front_takes_the_palette_asked_for(palette: str, encoder) -> None:
    image = photograph("coffee")
    stream = tavrine.encode_rgb(image.data, image.width, image.height, palette=palette)
    assert stream == encoder(image.data, image.width, image.height)


@pytest.mark.parametrize(
    ("palette", "error"), [("median", ValueError), (None, TypeError), ("LIBSIXEL", ValueError)]
)
def test_an_unknown_palette_is_refused(palette: object, error: type[Exception]) -> None:
    with pytest.raises(error, match="palette"):
        tavrine.encode_rgb(bytes(3), 1, 1, palette=palette)  # type: ignore[arg-type]
    with pytest.raises(error, match="palette"):
        tavrine.show(np.zeros((2, 2, 3), np.uint8), palette=palette)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("background", "drawn"),
    [
        # Partly clear over the terminal's background, as it would show through.
        ((255, 255, 255), (212, 79, 79)),
        ((0, 0, 96), (157, 24, 44)),
        # Nothing known of what is under it: its colour as it is.
        (None, (200, 30, 30)),
    ],
)
def test_pixels_partly_clear_are_composited_over_the_background_given(
    background: Colour | None, drawn: Colour
) -> None:
    stream = sixel_encode_faithful(rgba([200] * 4) * 6, 4, 6, alpha=True, background=background)
    assert [r[1:] for r in registers(stream)] == [percent(drawn)]
