"""The fuzz target: arbitrary bytes become a call of sixel_encode_bytes.

The first two bytes choose the width and the height: mostly small sizes, and with the
high bit set one of the edge values; the rest is the pixel data. Shared by `make fuzz`
and by the tests that replay the corpus and every crash the fuzzer found.
"""

from __future__ import annotations

import tavrine_ext

EDGE_SIZES = [0, 1, -1, 2, 5, 6, 7, 255, 256, 46341, 8388607, 8388608, 715827882,
              715827883, 2**31 - 1, -(2**31)]  # fmt: skip


def size(byte: int) -> int:
    return EDGE_SIZES[byte % len(EDGE_SIZES)] if byte & 0x80 else byte


def run_one(data: bytes) -> None:
    """Encodes one input; raises AssertionError on any result but the documented ones."""
    width, height = (size(data[0]), size(data[1])) if len(data) >= 2 else (1, 1)
    pixels = data[2:]
    try:
        stream = tavrine_ext.sixel_encode_bytes(pixels, width, height)
    except ValueError as error:
        assert str(error).startswith(("pixel_data too short", "image too large")), error
        return
    if width < 1 or height < 1:
        assert stream == b"", (width, height)
        return
    assert stream.startswith(f'\x1bPq"1;1;{width};{height}#'.encode()), stream[:40]
    assert stream.endswith(b"\x1b\\"), stream[-10:]
