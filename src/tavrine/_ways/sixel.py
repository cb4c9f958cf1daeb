"""Sixel (DEC terminal graphics), through libsixel: the stream exactly as the encoder
writes it, in the palette chosen."""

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

    def __init__(self, palette: str = "faithful", background: Colour | None = None) -> None:
        from tavrine._encode import FAITHFUL, check_palette

        self.palette = check_palette(palette)
        # The terminal's background when it told it: pixels partly clear are composited
        # over it, as they would be over what shows through.
        self.background = background
        # The faithful palette's stream leaves clear pixels unpainted, for the terminal's
        # own background to show through; libsixel's paints every pixel.
        self.alpha = palette == "faithful" and FAITHFUL

    def draw(
        self, pixels: bytes, size: Size, *, image_id: int | None = None, column: int = 0
    ) -> bytes:
        from tavrine._encode import encode_pixels
        from tavrine._pictures.bounds import ImageError

        alpha = len(pixels) == size[0] * size[1] * 4
        try:
            return encode_pixels(
                pixels, *size, alpha=alpha, palette=self.palette, under=self.background
            )
        except (ValueError, MemoryError) as failure:
            raise ImageError(f"cannot encode at {size[0]} x {size[1]}: {failure}") from None

    def closer(self, sent: bytes) -> bytes:
        # A device control string, whatever byte it was cut at.
        return end_string(sent)

    def prepare(self, pixels: bytes, size: Size, background: Colour | None) -> tuple[bytes, Size]:
        if size[1] >= 6:
            return pixels, size
        # libsixel starts a picture under six rows with a graphics new line, and xterm
        # fills the raster area as well: the picture would show twice, a band apart. Six
        # rows, the rest the background (clear, for RGBA), draw once, where the cursor is.
        width, height = size
        added = width * (6 - height)
        if background is not None:
            return pixels + bytes(background) * added, (width, 6)
        if len(pixels) != width * height * 4:
            rgba = bytearray(b"\xff" * (width * height * 4))
            for channel in range(3):
                rgba[channel::4] = pixels[channel::3]
            pixels = bytes(rgba)
        return pixels + bytes(4 * added), (width, 6)

    def rows(self, height: int, cell_height: int | None) -> int | None:
        return None if cell_height is None else rows_covered(height, cell_height)
