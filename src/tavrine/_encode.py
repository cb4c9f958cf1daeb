"""PIL images, arrays and RGB buffers to sixel streams, through tavrine's band writer
or, where it was not built, tavrine_ext."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from tavrine._pictures.bounds import Colour, check_encodable

# The band writer gives tavrine_ext's stream byte for byte, in a fraction of the time.
# The build leaves it out for a libsixel other than the one it is written for.
# The band writer reads any contiguous buffer where it is; tavrine_ext takes bytes.
try:
    from tavrine._bands import sixel_encode_bytes as _encode_pixels

    _READS_BUFFERS = True
except ImportError:
    # It takes bytes only, which encode_rgb then gives it.
    from tavrine_ext import sixel_encode_bytes as _encode_pixels  # type: ignore[assignment]

    _READS_BUFFERS = False

if TYPE_CHECKING:
    from collections.abc import Buffer

    from PIL import Image


def encode_rgb(data: Buffer, width: int, height: int) -> bytes:
    """Encode packed 8-bit RGB pixels (3 bytes a pixel, rows top to bottom) as sixel.

    `data` is any object with the buffer protocol, read where it is when contiguous and
    copied once otherwise. Bytes beyond `width * height * 3` are ignored.
    """
    for name, side in (("width", width), ("height", height)):
        if not isinstance(side, int) or isinstance(side, bool):
            raise TypeError(f"{name} must be a whole number of pixels, not {type(side).__name__}")
    check_encodable(width, height)
    pixels: Buffer
    if isinstance(data, bytes):
        pixels = data
        given = len(data)
    else:
        view = memoryview(data)
        given = view.nbytes
        pixels = view if _READS_BUFFERS and view.c_contiguous else view.tobytes()
    needed = max(width, 0) * max(height, 0) * 3
    if given < needed:
        raise ValueError(
            f"pixel data too short: {width} x {height} pixels need {needed} bytes, {given} given"
        )
    return _encode_pixels(pixels, width, height)


# What alpha is composited over when no background is given.
DEFAULT_BACKGROUND: Colour = (0, 0, 0)


def encode(image: Image.Image | Any, *, background: Colour | str | None = None) -> bytes:
    """Encode a PIL image of any mode, or an array, as sixel, its pixels as they are.

    Nothing is resized or turned: EXIF orientation is not applied (`tavrine.show` applies
    it). 16-bit greyscale (`I;16`, `I;16B`, `I`) is scaled from 0..65535 and float (`F`)
    from 0..1 to 8 bits. An array is anything numpy can take (tensors through `__dlpack__`
    or `__array__`): height x width (x 1) greyscale, x 3 RGB or x 4 RGBA, or channels
    first (1, 3 or 4 x height x width, when the last axis is not 1, 3 or 4), of `uint8`,
    `bool` (0 or 255), `uint16` (0..65535), float (0..1; stretched from its own range,
    with a warning, when it runs outside) or other integers holding 0..255, contiguous
    or not. An alpha channel is composited over `background`, (r, g, b) or a colour as
    `show` takes it; None, as by default, is black. An empty picture, or one larger than
    the encoder takes, raises ValueError before anything is converted. A path or raw
    bytes raise TypeError: open the file first, or give packed RGB to `encode_rgb`.
    """
    # Imported on the first call: a program that gives only packed RGB, to encode_rgb,
    # never loads the decoders.
    from tavrine._pictures.open import rgb_pixels

    under = DEFAULT_BACKGROUND if background is None else background
    data, width, height = rgb_pixels(image, under)
    return encode_rgb(data, width, height)
