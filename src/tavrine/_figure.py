"""A matplotlib figure as a picture: its pixels drawn by Agg at the size its terminal
gives it, and which figures were printed as they now are."""

# matplotlib is an optional extra: without it installed, mypy still checks the package,
# seeing matplotlib's names as Any.
# mypy: disable-error-code="import-not-found, no-any-return"

from __future__ import annotations

import weakref
from typing import IO, TYPE_CHECKING, Any

import matplotlib
from matplotlib.backends.backend_agg import FigureCanvasAgg

from tavrine._pictures.bounds import DEFAULT_MAX_PIXELS, check_shown_size

if TYPE_CHECKING:
    import numpy as np
    from matplotlib.figure import Figure

Size = tuple[int, int]

# Figures printed as they are now, by `tavrine.show` or the backend: the backend prints
# one again only once it has changed.
_printed: weakref.WeakSet[Figure] = weakref.WeakSet()


def has_own_size(figure: Figure) -> bool:
    """Whether the figure's size was chosen: by `figsize=`, `set_size_inches`, `dpi=`, or
    rcParams (a style, a matplotlibrc) that differ from matplotlib's defaults."""
    default_size = tuple(matplotlib.rcParamsDefault["figure.figsize"])
    default_dpi = matplotlib.rcParamsDefault["figure.dpi"]
    return tuple(figure.get_size_inches()) != default_size or figure.dpi != default_dpi


def scale_for(figure: Figure, area: Size | None) -> float:
    """How much to scale the figure's pixels by to show it in `area` (None: unknown)."""
    if area is None:
        return 1.0
    width, height = figure.get_size_inches() * figure.dpi
    fit = min(area[0] / width, area[1] / height)
    return min(fit, 1.0) if has_own_size(figure) else fit


def scale_to(figure: Figure, width: int | None, height: int | None) -> float:
    """How much to scale the figure's pixels by for a picture `width` wide or `height`
    high (both: the larger scale, then resized down to the other): drawn at the size it
    is shown at, never at its own to be resized from."""
    own_width, own_height = figure.get_size_inches() * figure.dpi
    if not (own_width > 0 and own_height > 0):
        return 1.0  # no pixels: refused as such
    scales = [side / own for side, own in ((width, own_width), (height, own_height)) if side]
    return max(scales) if scales else 1.0


def figure_rgba(
    figure: Figure, scale: float = 1.0, max_pixels: int | None = DEFAULT_MAX_PIXELS
) -> np.ndarray:
    """The figure drawn by Agg at `scale` times its pixel size, as height x width x 4;
    a size the encoder could not take, or of more than `max_pixels` pixels (0 or None:
    no limit), refused before Agg draws it (ImageError), since the drawing alone would
    fill memory.

    Scaling goes through the dpi, so the picture is the figure as matplotlib lays it out,
    only larger or smaller; the figure's dpi and canvas are put back afterwards, as
    savefig() does, and no rcParams change."""
    import math

    import numpy as np

    width, height = figure.get_size_inches() * figure.dpi * scale
    if width > 0 and height > 0:
        check_shown_size((math.ceil(width), math.ceil(height)), max_pixels)
    canvas = figure.canvas
    dpi = figure.dpi
    agg = FigureCanvasAgg(figure)
    try:
        figure.dpi = dpi * scale
        agg.draw()
        rgba = np.array(agg.buffer_rgba())
    finally:
        figure.dpi = dpi
        figure.set_canvas(canvas)
    # Putting the dpi back marks the figure changed; it is as drawn.
    figure.stale = False
    return rgba


def for_terminal(
    figure: Figure,
    file: IO[Any] | None = None,
    *,
    live: bool = False,
    max_pixels: int | None = DEFAULT_MAX_PIXELS,
) -> np.ndarray:
    """The figure drawn for `file`'s terminal (standard output by default): a figure of
    matplotlib's default size as large as fits, one of its own size kept unless it is too
    large (off a terminal, kept within `max_pixels`); with `live`, a row less, for a
    picture redrawn in place."""
    from tavrine._fit import picture_area

    scale = scale_for(figure, picture_area(file, live=live))
    return figure_rgba(figure, scale, max_pixels)


def mark_printed(figure: Figure) -> None:
    _printed.add(figure)


def printed(figure: Figure) -> bool:
    """Whether the figure was ever printed, whatever asked for it; whether it changed
    since, its own `stale` says."""
    return figure in _printed
