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


def figure_rgba(figure: Figure, scale: float = 1.0) -> np.ndarray:
    """The figure drawn by Agg at `scale` times its pixel size, as height x width x 4.

    Scaling goes through the dpi, so the picture is the figure as matplotlib lays it out,
    only larger or smaller; the figure's dpi and canvas are put back afterwards, as
    savefig() does, and no rcParams change."""
    import numpy as np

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


def for_terminal(figure: Figure, file: IO[Any] | None = None, *, live: bool = False) -> np.ndarray:
    """The figure drawn for `file`'s terminal (standard output by default): a figure of
    matplotlib's default size as large as fits, one of its own size kept unless it is too
    large; with `live`, a row less, for a picture redrawn in place."""
    from tavrine._fit import picture_area

    return figure_rgba(figure, scale_for(figure, picture_area(file, live=live)))


def mark_printed(figure: Figure) -> None:
    _printed.add(figure)


def printed(figure: Figure) -> bool:
    """Whether the figure was ever printed, whatever asked for it; whether it changed
    since, its own `stale` says."""
    return figure in _printed
