"""The fuzz target: arbitrary bytes become a call of sixel_encode_bytes, in tavrine_ext
and in the band writer, which must give the same bytes or the same exception.

libsixel is not instrumented, so coverage cannot steer the fuzzer into it; the input
therefore describes an image rather than being one, so that almost every input runs a
whole encode. The first byte chooses what the rest means:

- kind 0 (one input in eight): the call's arguments as they are: the next two bytes
  choose the width and the height, mostly small and with the high bit set one of the
  edge values (zero, negative, the int limits), and the rest is the pixel data;
- kinds 1 to 7: the next two bytes choose a shape of up to a few hundred pixels a side,
  odd ones among them (1 x N, N x 1, heights around multiples of six), and the rest
  draws its content: noise, gradients, a few colours, palettes of fewer or more than
  256 colours, tiles of the bytes themselves, flat bands.

Shared by `make fuzz` and by the tests that replay the corpus and every crash the
fuzzer found.
"""

from __future__ import annotations

import random

import tavrine_ext
from tavrine import _bands

EDGE_SIZES = [0, 1, -1, 2, 5, 6, 7, 255, 256, 46341, 8388607, 8388608, 715827882,
              715827883, 2**31 - 1, -(2**31)]  # fmt: skip
SHAPES = [1, 2, 3, 5, 6, 7, 11, 12, 13, 17, 18, 19, 23, 24, 25, 64, 255, 256, 257, 300, 383]

# Least pixels of an encode that counts as a real one in the fuzzer's report.
REAL_ENCODE_PIXELS = 64


def edge_size(byte: int) -> int:
    return EDGE_SIZES[byte % len(EDGE_SIZES)] if byte & 0x80 else byte


def shape_size(byte: int) -> int:
    return SHAPES[(byte & 0x7F) % len(SHAPES)] if byte & 0x80 else 1 + byte


def byte_at(params: bytes, index: int) -> int:
    return params[index % len(params)] if params else 0


def noise(width: int, height: int, params: bytes) -> bytes:
    return random.Random(params).randbytes(width * height * 3)


def gradient(width: int, height: int, params: bytes, noisy: bool = False) -> bytes:
    start = [byte_at(params, i) for i in range(3)]
    step_x = [byte_at(params, 3 + i) % 16 - 8 for i in range(3)]
    step_y = [byte_at(params, 6 + i) % 16 - 8 for i in range(3)]
    amplitude = byte_at(params, 9) % 64 if noisy else 0
    jitter = random.Random(params).randbytes(width * 3) if amplitude else bytes(width * 3)
    rows = []
    for y in range(height):
        rows.append(
            bytes(
                (start[c] + step_x[c] * x + step_y[c] * y + jitter[(x * 3 + c + y) % len(jitter)]
                 % (amplitude + 1)) & 0xFF
                for x in range(width)
                for c in range(3)
            )
        )  # fmt: skip
    return b"".join(rows)


def palette_image(width: int, height: int, params: bytes, colours: int) -> bytes:
    generator = random.Random(params)
    palette = [generator.randbytes(3) for _ in range(colours)]
    return b"".join(generator.choices(palette, k=width * height))


def tiles(width: int, height: int, params: bytes) -> bytes:
    needed = width * height * 3
    tile = params or b"\0"
    return (tile * (needed // len(tile) + 1))[:needed]


def bands(width: int, height: int, params: bytes) -> bytes:
    rows_per_band = 1 + byte_at(params, 0) % 8
    colours = [bytes(params[i : i + 3]).ljust(3, b"\0") for i in range(1, max(len(params), 2), 3)]
    return b"".join(colours[(y // rows_per_band) % len(colours)] * width for y in range(height))


def image_for(data: bytes) -> tuple[bytes, int, int]:
    """The pixel data, width and height an input stands for."""
    if not data:
        return b"\0\0\0", 1, 1
    kind = data[0] % 8
    if kind == 0:
        if len(data) < 3:
            return data[1:], 1, 1
        return data[3:], edge_size(data[1]), edge_size(data[2])
    width = shape_size(byte_at(data, 1))
    height = shape_size(byte_at(data, 2))
    params = data[3:]
    if kind == 1:
        pixels = noise(width, height, params)
    elif kind == 2:
        pixels = gradient(width, height, params)
    elif kind == 3:
        pixels = palette_image(width, height, params, 1 + byte_at(params, 0) % 8)
    elif kind == 4:
        # Both sides of libsixel's 256-colour palette: diffusion off, then median cut.
        pixels = palette_image(width, height, params, 1 + (byte_at(params, 0) << 1) % 512)
    elif kind == 5:
        pixels = tiles(width, height, params)
    elif kind == 6:
        pixels = gradient(width, height, params, noisy=True)
    else:
        pixels = bands(width, height, params)
    return pixels, width, height


def run_one(data: bytes) -> bool:
    """Encodes one input; raises AssertionError on any result but the documented ones.
    Returns whether it was a real encode: a whole stream of at least REAL_ENCODE_PIXELS."""
    pixels, width, height = image_for(data)
    try:
        stream = tavrine_ext.sixel_encode_bytes(pixels, width, height)
    except ValueError as error:
        assert str(error).startswith(("pixel_data too short", "image too large")), error
        try:
            _bands.sixel_encode_bytes(pixels, width, height)
        except ValueError as band_error:
            assert str(band_error) == str(error), (band_error, error)
        else:
            raise AssertionError(f"the band writer took what tavrine_ext refused: {error}")
        return False
    assert _bands.sixel_encode_bytes(pixels, width, height) == stream, (width, height)
    if width < 1 or height < 1:
        assert stream == b"", (width, height)
        return False
    assert stream.startswith(f'\x1bPq"1;1;{width};{height}#'.encode()), stream[:40]
    assert stream.endswith(b"\x1b\\"), stream[-10:]
    return width * height >= REAL_ENCODE_PIXELS
