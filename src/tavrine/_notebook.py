"""`tavrine.show` in a Jupyter kernel: the picture as a PNG in the cell's output, which a
notebook draws itself, where a sixel stream would be text."""

# IPython is there in a kernel, and only there: without it installed, mypy still checks
# the package.
# mypy: disable-error-code="import-not-found, no-untyped-call"

from __future__ import annotations

import io
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from tavrine._colour import Colour
    from tavrine._pictures.picture import Picture


def in_kernel() -> bool:
    """Whether standard output is a kernel's, not a terminal, with IPython's display there
    to take pictures. A kernel has imported IPython already: nothing is imported here."""
    isatty = getattr(sys.stdout, "isatty", None)
    if sys.stdout is None or (callable(isatty) and isatty()):
        return False
    ipython = sys.modules.get("IPython")
    if ipython is None:
        return False
    shell = ipython.get_ipython()
    return shell is not None and getattr(shell, "kernel", None) is not None


def show_pngs(
    pictures: Sequence[Picture],
    width: int | None,
    height: int | None,
    background: Colour | None,
    max_pixels: int | None,
) -> None:
    """Each picture as a PNG output, at its own size or the one asked for; alpha kept
    unless a background is asked for (the notebook composites it); an animation's first
    frame."""
    from IPython.display import Image, display

    for picture in pictures:
        display(Image(data=_png(picture, width, height, background, max_pixels), format="png"))


def _png(
    picture: Picture,
    width: int | None,
    height: int | None,
    background: Colour | None,
    max_pixels: int | None,
) -> bytes:
    from tavrine._fit import fit
    from tavrine._pictures.bounds import DEFAULT_MAX_PIXELS, check_shown_size, needs_pillow

    size = fit(picture.size, width, height, None)
    check_shown_size(size, DEFAULT_MAX_PIXELS if max_pixels is None else max_pixels)
    pixels = picture.still(size, background)
    try:
        from PIL import Image
    except ImportError:
        raise needs_pillow("showing a picture in Jupyter") from None
    mode = "RGBA" if len(pixels) == size[0] * size[1] * 4 else "RGB"
    out = io.BytesIO()
    Image.frombytes(mode, size, pixels).save(out, format="PNG")
    return out.getvalue()
