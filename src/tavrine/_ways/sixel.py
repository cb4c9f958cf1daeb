"""Sixel (DEC terminal graphics), through libsixel: the stream exactly as the encoder
writes it."""

from __future__ import annotations

import math

from tavrine._sequences import end_string
from tavrine._ways import Colour, Size, Way


def rows_covered(height: int, cell_height: int) -> int:
    """Text rows a picture `height` pixels high covers on a terminal: it is drawn in whole
    bands of six pixels, and one under six pixels high is drawn six high (`prepare`)."""
    bands = math.ceil(max(height, 6) / 6)
    return math.ceil(bands * 6 / cell_height)


class Sixel(Way):
    name = "sixel"
    title = "sixel"
    band = 6
    graphics_limits = True

    def draw(
        self, pixels: bytes, size: Size, *, image_id: int | None = None, column: int = 0
    ) -> bytes:
        from tavrine._encode import encode_rgb
        from tavrine._pictures.bounds import ImageError

        try:
            return encode_rgb(pixels, *size)
        except (ValueError, MemoryError) as failure:
            raise ImageError(f"cannot encode at {size[0]} x {size[1]}: {failure}") from None

    def closer(self, sent: bytes) -> bytes:
        # A device control string, whatever byte it was cut at.
        return end_string(sent)

    def prepare(self, pixels: bytes, size: Size, background: Colour) -> tuple[bytes, Size]:
        if size[1] >= 6:
            return pixels, size
        # libsixel starts a picture under six rows with a graphics new line, and xterm
        # fills the raster area as well: the picture would show twice, a band apart. Six
        # rows, the rest the background, draw once, where the cursor is.
        return pixels + bytes(background) * size[0] * (6 - size[1]), (size[0], 6)

    def rows(self, height: int, cell_height: int | None) -> int | None:
        return None if cell_height is None else rows_covered(height, cell_height)
