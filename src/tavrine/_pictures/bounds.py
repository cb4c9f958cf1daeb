"""The bounds a picture is held to, and ImageError for one that cannot be read or shown:
the sizes the encoder takes, the pixel limit, a background's channels."""

from __future__ import annotations

Colour = tuple[int, int, int]
Size = tuple[int, int]

PROG = "tavrine"

# Pillow's own default for its decompression-bomb warning: a picture of 1 GiB at 4 bytes a
# pixel, divided by 3. Cameras stay well below it (a 100-megapixel sensor is rare).
DEFAULT_MAX_PIXELS = 1024 * 1024 * 1024 // 4 // 3

# What the encoder takes (tavrine_ext): libsixel sizes its buffers in 32-bit `int`, so a
# row of at most 8388607 pixels and at most 2147483647 bytes of pixels in all.
MAX_WIDTH = 8388607
MAX_ENCODED_PIXELS = (2**31 - 1) // 3


class ImageError(ValueError):
    """A picture that cannot be read or shown: a file that is not an image, damaged or too
    large, or a size the encoder cannot take. Its message is the reason, in a few words.
    A missing file raises FileNotFoundError instead."""


class TooManyPixelsError(ImageError):
    """A picture above the pixel limit: decoding it could take gigabytes of memory."""

    def __init__(self, width: int, height: int, limit: int) -> None:
        self.width, self.height, self.limit = width, height, limit
        super().__init__(
            f"{width} x {height} is {width * height:,} pixels, more than the limit of {limit:,}"
        )


def needs_pillow(task: str) -> ImageError:
    """The error for `task` when Pillow, which is optional, is not installed."""
    return ImageError(f"{task} needs Pillow: pip install '{PROG}[image]'")


def check_encodable(width: int, height: int) -> None:
    """Refuses, before anything is resized or converted, a size the encoder could not
    take, or a picture with no pixels."""
    if width < 1 or height < 1:
        raise ValueError(f"the picture has no pixels: {width} x {height}")
    if width > MAX_WIDTH:
        raise ImageError(
            f"{width} x {height} is wider than the encoder takes ({MAX_WIDTH:,} pixels)"
        )
    if width * height > MAX_ENCODED_PIXELS:
        raise ImageError(
            f"{width} x {height} is {width * height:,} pixels,"
            f" more than the encoder takes ({MAX_ENCODED_PIXELS:,})"
        )


def check_shown_size(size: Size, max_pixels: int | None) -> None:
    """Refuses, before any resize, a size to show a picture at that the encoder could not
    take, or of more pixels than the limit (0 or None: none)."""
    check_encodable(*size)
    if max_pixels and size[0] * size[1] > max_pixels:
        raise TooManyPixelsError(*size, max_pixels)


def check_max_pixels(max_pixels: object) -> int | None:
    if max_pixels is None:
        return None
    if not isinstance(max_pixels, int) or isinstance(max_pixels, bool) or max_pixels < 0:
        raise ValueError(
            f"max_pixels must be a whole number, 0 for no limit, or None, not {max_pixels!r}"
        )
    return max_pixels


def check_background(background: Colour | str) -> Colour:
    """A background as `encode`, `show` and the command take it: (r, g, b) from 0 to 255,
    or a colour name or #rrggbb."""
    if isinstance(background, str):
        from tavrine._colour import parse_colour

        try:
            return parse_colour(background)
        except ValueError as failure:
            raise ValueError(f"background: {failure}") from None
    if not isinstance(background, tuple | list):
        raise TypeError(
            "background must be (r, g, b), three integers from 0 to 255, or a colour name or"
            f" #rrggbb, not {type(background).__name__}"
        )
    if len(background) != 3 or not all(
        isinstance(c, int) and not isinstance(c, bool) and 0 <= c <= 255 for c in background
    ):
        raise ValueError(f"background must be three integers from 0 to 255, not {background!r}")
    return (background[0], background[1], background[2])
