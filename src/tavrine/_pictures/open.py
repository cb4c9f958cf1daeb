"""Any input told apart by its kind and handed to the module for it: a picture for
`show`, from a path, a stream, a PIL image or an array; packed RGB for `encode`."""

from __future__ import annotations

import os
import weakref

from tavrine._pictures.bounds import DEFAULT_MAX_PIXELS, Colour, check_background, check_encodable
from tavrine._pictures.decode import (
    decoding_errors,
    jpeg_png_file,
    open_file,
    open_source,
    pillow_limit_lifted,
)
from tavrine._pictures.modes import packed_pixels, pil_kept, pil_to_rgb
from tavrine._pictures.picture import ArrayPicture, JpegPngPicture, Picture, PILPicture

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


def open_picture(
    source: Any, *, max_pixels: int | None = None, channels: str | None = None
) -> Picture:
    """A picture from a path, a binary file, a PIL image or an array. None is a TypeError,
    as for `encode`: it is what a failed load returns (OpenCV's imread), not a picture.

    A file above `max_pixels` pixels is refused with TooManyPixelsError before it is
    decoded; 0 means no limit, None the default limit. PIL images and arrays are in memory
    already; an array's channel axis is placed as `array_batch` says, `channels` settling
    doubt.
    """
    if source is None:
        raise TypeError("no picture: None (tavrine.demo() shows the demo picture)")
    pil_image = _pil_image_module()
    if pil_image is not None and isinstance(source, pil_image.Image):
        return PILPicture(source)
    if isinstance(source, str | os.PathLike) or hasattr(source, "read"):
        limit = DEFAULT_MAX_PIXELS if max_pixels is None else max_pixels
        stream, data = open_source(source, limit)
        try:
            jpeg_png, data = jpeg_png_file(stream, data, limit)
        except BaseException:
            if stream is not None:
                stream.close()
            raise
        if jpeg_png is not None:
            jpeg_png_picture = JpegPngPicture(jpeg_png, stream)
            if stream is not None:
                weakref.finalize(jpeg_png_picture, stream.close)
            return jpeg_png_picture
        image, opener, stream = open_file(stream, data, limit)
        try:
            with decoding_errors(), pillow_limit_lifted():
                picture = PILPicture(image, opener)
        except BaseException:
            if stream is not None:
                stream.close()
            raise
        if stream is not None:
            # Pillow leaves a file it was handed open: it is closed with the picture.
            weakref.finalize(picture, stream.close)
        return picture
    return ArrayPicture(source, channels)


def _pil_image_module() -> Any:
    import sys

    return sys.modules.get("PIL.Image")


def rgb_pixels(image: Any, background: Colour | str | None) -> tuple[bytes, int, int]:
    """Packed RGB of a PIL image or an array, pixels as they are (no EXIF orientation);
    with no background, packed RGBA when some pixels are not opaque."""
    under = None if background is None else check_background(background)
    pil_image = _pil_image_module()
    if pil_image is not None and isinstance(image, pil_image.Image):
        check_encodable(*image.size)
        rgb = pil_kept(image) if under is None else pil_to_rgb(image, under)
        return packed_pixels(rgb), rgb.width, rgb.height
    import numpy as np

    from tavrine._pictures.arrays import array_batch, array_pixels, composite_array

    # Placed first, so that its size is checked before any conversion allocates.
    placed, _ = array_batch(image)
    check_encodable(placed.shape[2], placed.shape[1])
    pixels = array_pixels(placed)
    if under is not None or pixels.shape[2] != 4 or bool((pixels[:, :, 3] == 255).all()):
        # Opaque, the alpha channel would only make the encoder's work larger.
        pixels = composite_array(pixels, under or (0, 0, 0))
    else:
        pixels = np.ascontiguousarray(pixels)
    height, width = pixels.shape[:2]
    return pixels.tobytes(), width, height
