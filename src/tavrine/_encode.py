"""PIL images, arrays and RGB buffers to sixel streams, through tavrine_ext."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any

import tavrine_ext

if TYPE_CHECKING:
    from collections.abc import Buffer

    from PIL import Image

Colour = tuple[int, int, int]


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
        rgb = _pil_to_rgb(image, background)
        return encode_rgb(rgb.tobytes(), rgb.width, rgb.height)
    data, width, height = _array_to_rgb(image, background)
    return encode_rgb(data, width, height)


def _check_background(background: Colour) -> Colour:
    if len(background) != 3 or not all(isinstance(c, int) and 0 <= c <= 255 for c in background):
        raise ValueError(f"background must be three integers from 0 to 255, not {background!r}")
    return background


def _pil_to_rgb(image: Image.Image, background: Colour) -> Image.Image:
    from PIL import Image

    background = _check_background(background)
    has_alpha = image.mode in ("RGBA", "RGBa", "LA", "La", "PA") or ("transparency" in image.info)
    if not has_alpha:
        return image.convert("RGB")
    rgba = image.convert("RGBA")
    under = Image.new("RGBA", rgba.size, (*background, 255))
    return Image.alpha_composite(under, rgba).convert("RGB")


def _array_to_rgb(array: Any, background: Colour) -> tuple[bytes, int, int]:
    try:
        import numpy as np
    except ImportError:
        raise TypeError(
            f"encode() takes a PIL image or an array, not {type(array).__name__}"
            " (arrays need numpy installed)"
        ) from None
    background = _check_background(background)
    pixels = np.asarray(array)
    if pixels.dtype != np.uint8:
        raise ValueError(f"array must hold uint8 values, not {pixels.dtype}")
    if pixels.ndim == 2:
        pixels = np.repeat(pixels[:, :, np.newaxis], 3, axis=2)
    elif pixels.ndim != 3 or pixels.shape[2] not in (3, 4):
        raise ValueError(
            "array must be height x width x 3 (RGB), height x width x 4 (RGBA)"
            f" or height x width (greyscale), not {' x '.join(map(str, pixels.shape))}"
        )
    if pixels.shape[2] == 4:
        alpha = pixels[:, :, 3:].astype(np.uint16)
        colour = pixels[:, :, :3].astype(np.uint16)
        under = np.array(background, dtype=np.uint16)
        pixels = ((colour * alpha + under * (255 - alpha) + 127) // 255).astype(np.uint8)
    height, width = pixels.shape[:2]
    return np.ascontiguousarray(pixels).tobytes(), width, height
