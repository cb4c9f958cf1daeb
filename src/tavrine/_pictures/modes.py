"""PIL images of any mode to 8-bit RGB, or RGBA while some pixels are not opaque: 16-bit
and float greyscale scaled, alpha kept or composited over a background; and their pixels
packed into bytes."""

from __future__ import annotations

import io

from tavrine._pictures.bounds import Colour, check_background

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from PIL import Image

# Modes that Pillow gives 16-bit greyscale files in; their values run from 0 to 65535, and
# Pillow's convert("RGB") would clip them at 255 instead of scaling.
SIXTEEN_BIT_MODES = frozenset({"I;16", "I;16L", "I;16B", "I;16N", "I"})
ALPHA_MODES = frozenset({"RGBA", "RGBa", "LA", "La", "PA"})
# A picture packed in bands of about this many bytes of Pillow's own storage at a time.
PACKED_BAND_BYTES = 4 << 20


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
        extrema: tuple[int, int] = rgba.getchannel("A").getextrema()  # type: ignore[assignment]
        lowest, _ = extrema
        if lowest < 255:
            return rgba
    return image if image.mode == "RGB" else image.convert("RGB")


def packed_pixels(image: Image.Image) -> bytes:
    """`image.tobytes()`, the pixels held once. Pillow's joins the chunks its encoder gave,
    so that at its end they exist twice beside the image: 24 megapixels of RGB would
    hold 91 MiB of Pillow's storage and twice 69 MiB of bytes. A large picture is packed
    a band at a time into one buffer made at its final size, whose bytes are then taken
    as they are."""
    width, height = image.size
    rows = max(1, PACKED_BAND_BYTES // (4 * width))
    if rows >= height:
        return image.tobytes()
    first = image.crop((0, 0, width, rows)).tobytes()
    out = io.BytesIO()
    # Written at its last byte first, the buffer is made once at its whole size; written
    # in order, it would grow by copies. getvalue() then gives that buffer itself.
    out.seek(len(first) // rows * height - 1)
    out.write(b"\0")
    out.seek(0)
    out.write(first)
    del first
    for top in range(rows, height, rows):
        out.write(image.crop((0, top, width, min(height, top + rows))).tobytes())
    return out.getvalue()
