"""A matplotlib backend that prints figures in the terminal as pictures.

    matplotlib.use("module://tavrine.matplotlib")   # or MPLBACKEND=tavrine (matplotlib 3.9+)

`plt.show()` and `figure.show()` print figures; a figure of matplotlib's default size is
drawn as large as fits the terminal, one given a size of its own keeps it unless it is too
large. Nothing waits for a window, so a script never blocks.
"""

# matplotlib is an optional extra: without it installed, mypy still checks the package,
# seeing matplotlib's names as Any; those it has are not all typed.
# mypy: disable-error-code="import-not-found, no-any-return, no-untyped-call"
# mypy: allow-subclassing-any

from __future__ import annotations

import os
import sys
import warnings
from typing import IO, TYPE_CHECKING, Any

import matplotlib
from matplotlib._pylab_helpers import Gcf
from matplotlib.backend_bases import FigureManagerBase
from matplotlib.backends.backend_agg import FigureCanvasAgg

if TYPE_CHECKING:
    import numpy as np
    from matplotlib.figure import Figure

Size = tuple[int, int]

_HERE = os.path.dirname(__file__)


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
        return np.array(agg.buffer_rgba())
    finally:
        figure.dpi = dpi
        figure.set_canvas(canvas)


def show_figure(figure: Figure, file: IO[Any] | None = None) -> None:
    """Prints one figure on `file` (standard output by default), sized for its terminal. A
    transparent figure is composited over the terminal's own background."""
    from tavrine import _display

    rgba = figure_rgba(figure, scale_for(figure, _display.picture_area(file)))
    _display.show(rgba, background=None, file=file)
    manager = figure.canvas.manager
    if isinstance(manager, FigureManagerTavrine):
        # Printed as it is now, however it was asked for: not printed again unchanged.
        manager.printed = True


class FigureManagerTavrine(FigureManagerBase):
    printed = False

    def show(self) -> None:
        show_figure(self.canvas.figure)
        self.printed = True

    @classmethod
    def pyplot_show(cls, *, block: bool | None = None) -> None:
        """Prints the open figures. A show that would block with a window, as in a script,
        prints them all and closes them afterwards, as closing the windows would. With
        `block=False`, or in interactive mode, they stay open to be drawn on, and a figure
        printed before is printed again only once it has changed."""
        if block is None:
            block = not matplotlib.is_interactive()
        managers = Gcf.get_all_fig_managers()
        for manager in managers:
            width, height = manager.canvas.get_width_height()
            if not (width and height):
                # A figure of no pixels has no picture; the rest are still shown.
                warnings.warn(
                    f"figure {manager.num} is {width} x {height} pixels: not shown",
                    stacklevel=2,
                    skip_file_prefixes=(os.path.dirname(matplotlib.__file__), _HERE),
                )
                continue
            if block or not getattr(manager, "printed", False) or manager.canvas.figure.stale:
                manager.show()
        if block and managers:
            Gcf.destroy_all()


class FigureCanvasTavrine(FigureCanvasAgg):
    manager_class = FigureManagerTavrine

    def draw_idle(self, *args: Any, **kwargs: Any) -> None:
        """Nothing: there is no window to keep up to date, and a figure is drawn when it
        is printed. (Agg's would draw at every pyplot call in interactive mode.)"""


FigureCanvas = FigureCanvasTavrine
FigureManager = FigureManagerTavrine


def _join_ipython() -> None:
    """In terminal IPython (`%matplotlib tavrine`), the extension too: figures print
    after each cell and as cells' values."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    if shell is not None and hasattr(shell, "mime_renderers"):
        shell.extension_manager.load_extension("tavrine")


_join_ipython()
