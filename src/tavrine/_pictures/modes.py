"""PIL images of any mode to 8-bit RGB, or RGBA while some pixels are not opaque: 16-bit
and float greyscale scaled, alpha kept or composited over a background."""

from __future__ import annotations

from typing import TYPE_CHECKING, cast

from tavrine._pictures.bounds import Colour, check_background

if TYPE_CHECKING:
    from PIL import Image

# Modes that Pillow gives 16-bit greyscale files in; their values run from 0 to 65535, and
# Pillow's convert("RGB") would clip them at 255 instead of scaling.
SIXTEEN_BIT_MODES = frozenset({"I;16", "I;16L", "I;16B", "I;16N", "I"})
ALPHA_MODES = frozenset({"RGBA", "RGBa", "LA", "La", "PA"})


def _has_alpha(image: Image.Image) -> bool:
    if image.mode in ALPHA_MODES:
        return True
    transparency = image.info.get("transparency")
    if transparency is None:
        return False
    # A GIF frame after the first is RGB but keeps the first frame's palette index.
    if image.mode == "RGB":
        return isinstance(transparency, tuple)
    return image.mode in ("P", "L")


def pil_to_rgb(image: Image.Image, background: Colour) -> Image.Image:
    """An RGB image of the same pixels: 16-bit greyscale scaled from 0..65535 and float
    greyscale from 0..1 to 8 bits, alpha composited over `background`."""
    from PIL import Image

    background = check_background(background)
    kept = pil_kept(image)
    if kept.mode == "RGB":
        return kept
    under = Image.new("RGBA", kept.size, (*background, 255))
    return Image.alpha_composite(under, kept).convert("RGB")


def pil_kept(image: Image.Image) -> Image.Image:
    """An RGB image of the same pixels, or RGBA when some are not opaque: 16-bit greyscale
    scaled from 0..65535 and float greyscale from 0..1 to 8 bits."""
    if image.mode in SIXTEEN_BIT_MODES:
        as_int = image if image.mode == "I" else image.convert("I")
        # point() truncates; adding a half rounds to nearest. 65535 / 257 = 255.
        image = as_int.point(lambda value: value / 257 + 0.5).convert("L")
    elif image.mode == "F":
        image = image.point(lambda value: value * 255 + 0.5).convert("L")
    elif image.mode == "La":
        # Premultiplied greyscale converts only to LA; RGBa converts to RGBA itself.
        image = image.convert("LA")
    if _has_alpha(image):
        rgba = image if image.mode == "RGBA" else image.convert("RGBA")
        # Opaque, the alpha channel would only make the terminal's work larger.
        lowest, _ = cast("tuple[int, int]", rgba.getchannel("A").getextrema())
        if lowest < 255:
            return rgba
    return image if image.mode == "RGB" else image.convert("RGB")
