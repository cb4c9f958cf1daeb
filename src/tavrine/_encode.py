"""PIL images, arrays and RGB buffers to sixel streams, through tavrine_ext."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any

import tavrine_ext
from tavrine._image import Colour, array_to_rgb, pil_to_rgb

if TYPE_CHECKING:
    from collections.abc import Buffer

    from PIL import Image


def encode_rgb(data: Buffer, width: int, height: int) -> bytes:
    """Encode packed 8-bit RGB pixels (3 bytes a pixel, rows top to bottom) as sixel.

    `data` is any object with the buffer protocol; `bytes` goes to the encoder as it is,
    anything else is copied once. Bytes beyond `width * height * 3` are ignored.
    """
    if isinstance(data, bytes):
        pixels = data
        given = len(data)
    else:
        view = memoryview(data)
        given = view.nbytes
        pixels = view.tobytes()
    needed = max(width, 0) * max(height, 0) * 3
    if given < needed:
        raise ValueError(
            f"pixel data too short: {width} x {height} pixels need {needed} bytes, {given} given"
        )
    return tavrine_ext.sixel_encode_bytes(pixels, width, height)


def encode(image: Image.Image | Any, *, background: Colour = (0, 0, 0)) -> bytes:
    """Encode a PIL image of any mode, or an array, as sixel.

    An array is anything numpy can take: height x width x 3 (RGB) or x 4 (RGBA) `uint8`,
    or height x width greyscale `uint8`, contiguous or not. An alpha channel is composited
    over `background`, an RGB colour.
    """
    pil_image = sys.modules.get("PIL.Image")
    if pil_image is not None and isinstance(image, pil_image.Image):
        rgb = pil_to_rgb(image, background)
        return encode_rgb(rgb.tobytes(), rgb.width, rgb.height)
    data, width, height = array_to_rgb(image, background)
    return encode_rgb(data, width, height)
