"""iTerm2's inline images (OSC 1337 File=): the picture as a PNG, in base64, in one
operating system command. iTerm2, WezTerm and mintty draw them; nothing asks whether a
terminal does, so it is chosen from the terminal's name."""

from __future__ import annotations

import base64
import struct
import zlib

from tavrine._sequences import end_string
from tavrine._ways import Size, Way

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# The zlib level of Pillow's compress_level=1: fast. Unfiltered rows compress less well
# than Pillow's filtered ones, but the picture is only on its way to the screen.
ZLIB_LEVEL = 1
BELL = b"\x07"


def png(pixels: bytes, size: Size) -> bytes:
    """A PNG of packed RGB or RGBA pixels, each row unfiltered: made here, so that
    drawing needs no Pillow, and at zlib level 1."""
    width, height = size
    channels = 4 if len(pixels) == width * height * 4 else 3
    stride = width * channels
    rows = b"".join(b"\0" + pixels[top : top + stride] for top in range(0, stride * height, stride))
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if channels == 4 else 2, 0, 0, 0)
    return (
        PNG_SIGNATURE
        + _chunk(b"IHDR", header)
        + _chunk(b"IDAT", zlib.compress(rows, ZLIB_LEVEL))
        + _chunk(b"IEND", b"")
    )


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


class ITerm2(Way):
    name = "iterm2"
    title = "iTerm2's inline images"
    alpha = True

    def draw(
        self, pixels: bytes, size: Size, *, image_id: int | None = None, column: int = 0
    ) -> bytes:
        width, height = size
        image = png(pixels, size)
        # In pixels, not the terminal's cells, so that it is drawn at the size it was
        # fitted to; the aspect ratio is the picture's own.
        arguments = f"inline=1;size={len(image)};width={width}px;height={height}px"
        return (
            b"\x1b]1337;File=" + arguments.encode() + b":" + base64.standard_b64encode(image) + BELL
        )

    def closer(self, sent: bytes) -> bytes:
        # The payload holds no ESC or BEL: the command is still open wherever it was cut.
        return end_string(sent)
