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

import atexit
import math
import os
import sys
import time
import warnings
from typing import IO, TYPE_CHECKING, Any

import matplotlib
from matplotlib._pylab_helpers import Gcf
from matplotlib.backend_bases import FigureManagerBase, TimerBase
from matplotlib.backends.backend_agg import FigureCanvasAgg

from tavrine import _figure, _live, _show
from tavrine._write import binary_stream, is_terminal

if TYPE_CHECKING:
    from matplotlib.figure import Figure

_HERE = os.path.dirname(__file__)


def show_figure(
    figure: Figure,
    file: IO[Any] | None = None,
    live: _live.Live | None = None,
    palette: str = "faithful",
) -> None:
    """Prints one figure on `file` (standard output by default), sized for its terminal. A
    transparent figure's clear parts show the terminal's own background. With `live`,
    over its last picture when nothing was printed after that. `palette` is as for
    `tavrine.show`."""
    if live is None:
        _show.show(figure, file=file, palette=palette)
        return
    live.show(lambda: _figure.for_terminal(figure, file, live=True), file=file, palette=palette)
    # Printed as it is now: not printed again unchanged.
    _figure.mark_printed(figure)


class FigureManagerTavrine(FigureManagerBase):
    live: _live.Live | None = None  # once the figure is shown live
    # Whether the figure's having no pixels was told, since it last had some.
    told_empty = False

    @property
    def printed(self) -> bool:
        return _figure.printed(self.canvas.figure)

    def destroy(self) -> None:
        # The figure is closed: its animations stop with it, as with a window.
        for timer in getattr(self.canvas, "timers", ()):
            timer.stop()
        super().destroy()

    def show(self) -> None:
        # Asked for by name (figure.show(), IPython after a cell): printed now.
        self.print_figure(live=matplotlib.is_interactive() or self.live is not None, now=True)

    def print_figure(self, *, live: bool, now: bool = False) -> None:
        """Prints the figure; `live`, over its last picture while nothing was printed
        after that, and no more often than the terminal keeps up with: a redraw asked for
        sooner waits for the next ask, or the end of the program (`now` draws at once).
        A figure of no pixels (set so at any time, an animation's frame too) has no
        picture: it is skipped, with one warning until it has pixels again."""
        width, height = self.canvas.get_width_height()
        if not (width and height):
            _waiting.discard(self)
            if not self.told_empty:
                self.told_empty = True
                warnings.warn(
                    f"figure {self.num} is {width} x {height} pixels: not shown",
                    stacklevel=2,
                    skip_file_prefixes=(os.path.dirname(matplotlib.__file__), _HERE),
                )
            return
        self.told_empty = False
        if not live:
            show_figure(self.canvas.figure)
            return
        if self.live is None:
            self.live = _live.Live()
        if not now and not self.live.ready():
            _waiting.add(self)
            return
        _waiting.discard(self)
        show_figure(self.canvas.figure, live=self.live)

    @classmethod
    def pyplot_show(cls, *, block: bool | None = None) -> None:
        """Prints the open figures. A show that would block with a window, as in a script,
        prints them all and closes them afterwards, as closing the windows would; on a
        terminal it plays their animations first, and elsewhere (a file, a pipe) prints
        an animation's first frame alone, as the command does, since one that repeats
        would never end. With `block=False`, or in interactive mode, they stay open to be
        drawn on, and a figure printed before is printed again only once it has
        changed."""
        if block is None:
            block = not matplotlib.is_interactive()
        on_terminal = is_terminal(binary_stream(None))
        managers = Gcf.get_all_fig_managers()
        try:
            for manager in managers:
                live = getattr(manager, "live", None)
                # An animation's timer is made with it, before the figure is first drawn.
                animated = bool(getattr(manager.canvas, "timers", ()))
                if block and not on_terminal:
                    manager.print_figure(live=False)
                elif block and live is None and not animated:
                    manager.show()
                elif (
                    animated
                    or not getattr(manager, "printed", False)
                    or manager.canvas.figure.stale
                    or manager in _waiting
                ):
                    manager.print_figure(live=True, now=block)
            if block and on_terminal:
                # Animations play, each frame drawn over the last, until they end or
                # Ctrl-C; then the figures close as their windows would.
                while _running:
                    time.sleep(max(0.0, min(timer.due for timer in _running) - time.monotonic()))
                    _fire_due_timers()
        finally:
            if block and managers:
                Gcf.destroy_all()


class TimerTavrine(TimerBase):
    """A timer (an animation's) fired by the backend's own loop, in `plt.show()` and
    `plt.pause()`, where a window's toolkit would fire it."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self.due = 0.0
        super().__init__(*args, **kwargs)

    def _timer_start(self) -> None:
        self.due = time.monotonic() + self.seconds()
        _running.add(self)

    def _timer_stop(self) -> None:
        _running.discard(self)

    def seconds(self) -> float:
        return max(self.interval, 1) / 1000


def _fire_due_timers() -> None:
    """Fires the timers that are due, each once, and redraws the live figures their
    callbacks changed. A timer late for its time shortens none of its next intervals."""
    now = time.monotonic()
    due = sorted((t for t in _running if t.due <= now), key=lambda t: t.due)
    if not due:
        return
    for timer in due:
        timer.due = max(timer.due + timer.seconds(), now)
        timer._on_timer()
        if timer.single_shot:
            timer.stop()
    for manager in Gcf.get_all_fig_managers():
        if isinstance(manager, FigureManagerTavrine) and manager.live is not None:
            if manager.canvas.figure.stale:
                manager.print_figure(live=True, now=True)


class FigureCanvasTavrine(FigureCanvasAgg):
    manager_class = FigureManagerTavrine
    # Animations draw whole frames: blitting would draw their artists on Agg's own
    # buffer, which is not what is printed.
    supports_blit = False

    def new_timer(self, *args: Any, **kwargs: Any) -> TimerTavrine:
        timer = TimerTavrine(*args, **kwargs)
        self.timers = [*getattr(self, "timers", ()), timer]
        return timer

    def draw_idle(self, *args: Any, **kwargs: Any) -> None:
        """Nothing: there is no window to keep up to date, and a figure is drawn when it
        is printed. (Agg's would draw at every pyplot call in interactive mode.)"""

    def flush_events(self) -> None:
        """A figure printed live that changed since is printed again (plt.pause and
        `draw_idle(); flush_events()` loops come here)."""
        manager = self.manager
        if isinstance(manager, FigureManagerTavrine) and manager.live is not None:
            if self.figure.stale or manager in _waiting:
                manager.print_figure(live=True)

    def start_event_loop(self, timeout: float = 0) -> None:
        """Waits `timeout` seconds (plt.pause), keeping live figures up to date and
        animations playing; with no timeout, returns at once, since no window would end
        the wait. The live figures are drawn as they are by its end, as a window would
        be: a redraw held back for a slow terminal is not left for the end of the
        program, where a loop's last picture would come below what it printed since."""
        deadline = time.monotonic() + max(0.0, timeout)
        while True:
            _fire_due_timers()
            self.flush_events()
            left = deadline - time.monotonic()
            if left <= 0:
                break
            next_due = min((t.due for t in _running), default=math.inf) - time.monotonic()
            time.sleep(max(0.0, min(left, EVENT_STEP, next_due)))
        _draw_waiting()


FigureCanvas = FigureCanvasTavrine
FigureManager = FigureManagerTavrine

# How often plt.pause looks for figures to redraw while it waits, in seconds.
EVENT_STEP = 0.01

# Live figures whose redraw waits for the terminal to keep up.
_waiting: set[FigureManagerTavrine] = set()
# Timers started and not stopped.
_running: set[TimerTavrine] = set()


def _draw_waiting() -> None:
    """The redraws still waiting, at the end of a pause or of the program: a loop's last
    picture is its last state. A figure printed as it now is since it began to wait (by
    `tavrine.show`) is not printed again."""
    open_managers = Gcf.get_all_fig_managers()
    for manager in list(_waiting):
        if manager in open_managers and (manager.canvas.figure.stale or not manager.printed):
            manager.print_figure(live=True, now=True)
    _waiting.clear()


atexit.register(_draw_waiting)


def _join_ipython() -> None:
    """In terminal IPython (`%matplotlib tavrine`), the extension too: figures print
    after each cell and as cells' values."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    if shell is not None and hasattr(shell, "mime_renderers"):
        shell.extension_manager.load_extension("tavrine")


_join_ipython()
