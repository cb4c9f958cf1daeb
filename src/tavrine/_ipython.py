"""`%load_ext tavrine`: in terminal IPython, a PIL image, a matplotlib figure or anything
with a PNG or JPEG form, given as a cell's value (or to `display()`), prints as a picture;
with tavrine's matplotlib backend (`%matplotlib tavrine`, or by default when the user
chose no backend) the figures a cell made or changed print after it, as `%matplotlib
inline` has them in Jupyter."""

# IPython is an optional extra: without it installed, mypy still checks the package.
# mypy: disable-error-code="import-not-found, no-untyped-call"
# mypy: allow-subclassing-any

from __future__ import annotations

import base64
import importlib.abc
import importlib.machinery
import io
import os
import sys
from typing import Any

from IPython.core.formatters import BaseFormatter
from traitlets import ObjectName, Unicode

# The display formatter's mime type for what tavrine prints. It never leaves the terminal:
# the "data" is the object itself, handed from the formatter to the renderer below.
MIME_TYPE = "application/x-tavrine-picture"
# The encoded pictures IPython's own formatters make (`_repr_png_`, `_repr_jpeg_`), and
# those a `_repr_mimebundle_` (IPython.display.Image's) or `display(..., raw=True)` gives:
# bytes, or base64 text.
IMAGE_TYPES = ("image/png", "image/jpeg")
PIL_IMAGE = "PIL.Image.Image"


class PictureFormatter(BaseFormatter):
    """Passes the objects tavrine can print, as they are, to the renderer: those of the
    types registered, and no others."""

    format_type = Unicode(MIME_TYPE)
    _return_type = object
    # BaseFormatter falls back to calling this method of any object; the default,
    # __repr__, would hand every cell's value over as text.
    print_method = ObjectName("_repr_tavrine_")
    # What loading the extension changed of the shell, for unloading to put back.
    added_types: list[str]
    replaced_renderers: dict[str, Any]

    def __call__(self, obj: Any) -> Any:
        # A figure by its class, not through the table of types: `%matplotlib` clears
        # matplotlib's Figure out of every formatter's table, this one's too.
        if _is_figure(obj):
            return obj
        return super().__call__(obj)


BACKEND = "module://tavrine.matplotlib"


def _is_figure(obj: Any) -> bool:
    figure_module = sys.modules.get("matplotlib.figure")
    return figure_module is not None and isinstance(obj, figure_module.Figure)


def load_ipython_extension(ipython: Any) -> None:
    if not hasattr(ipython, "mime_renderers"):
        # Jupyter and other front ends show images themselves, as PNG.
        print("tavrine: %load_ext tavrine is for terminal IPython; this shell shows pictures")
        return
    formatter = PictureFormatter(parent=ipython.display_formatter)
    # By module and name, so that loading the extension imports neither PIL nor matplotlib.
    formatter.for_type_by_name("PIL.Image", "Image", _itself)
    formatter.for_type_by_name("matplotlib.figure", "Figure", _itself)
    ipython.display_formatter.register_formatter(formatter)
    active = ipython.display_formatter.active_types
    formatter.added_types = [kind for kind in (MIME_TYPE, *IMAGE_TYPES) if kind not in active]
    ipython.display_formatter.active_types = [*active, *formatter.added_types]
    for kind in IMAGE_TYPES:
        # A PIL image is drawn from its pixels: a PNG and a JPEG of it would go unused.
        encoder = ipython.display_formatter.formatters[kind]
        if PIL_IMAGE not in encoder:
            encoder.for_type_by_name("PIL.Image", "Image", _no_encoding)

    def render(picture: Any, metadata: Any) -> None:
        _print(ipython, picture)

    def render_encoded(data: Any, metadata: Any) -> None:
        encoded = base64.b64decode(data) if isinstance(data, str) else data
        # `Image(width=...)` asks for a size in the metadata; the cell's value has none.
        asked = metadata if isinstance(metadata, dict) else {}
        _print(ipython, io.BytesIO(encoded), _side(asked, "width"), _side(asked, "height"))

    # First, before any renderer already there: the user asked for tavrine. IPython's own
    # for kitty graphics (in terminals it knows by name) would draw PNGs at their own size,
    # overflowing the window, and through tmux not at all.
    ours = {MIME_TYPE: render} | dict.fromkeys(IMAGE_TYPES, render_encoded)
    formatter.replaced_renderers = {
        kind: handler for kind, handler in ipython.mime_renderers.items() if kind in ours
    }
    others = {k: v for k, v in ipython.mime_renderers.items() if k not in ours}
    ipython.mime_renderers = ours | others
    if print_changed_figures not in ipython.events.callbacks["post_execute"]:
        ipython.events.register("post_execute", print_changed_figures)
    _quiet_event_loop(ipython)
    _default_backend()


def _print(ipython: Any, picture: Any, width: int | None = None, height: int | None = None) -> None:
    # The output prompt ("Out[1]: ") is on the line already; a picture starts at the
    # cursor, so it goes below.
    if not getattr(ipython.displayhook, "prompt_end_newline", True):
        sys.stdout.write("\n")
    sys.stdout.flush()
    from tavrine import _show

    _show.show(picture, width=width, height=height)


def _side(metadata: dict[str, Any], name: str) -> int | None:
    """A side asked for in pixels; a size in other units is the front end's to read."""
    value = metadata.get(name)
    return value if isinstance(value, int) and not isinstance(value, bool) and value > 0 else None


def print_changed_figures() -> None:
    """After a cell, the figures of tavrine's backend that it made or changed, as
    `plt.show()` in interactive mode prints them."""
    backend = sys.modules.get("tavrine.matplotlib")
    helpers = sys.modules.get("matplotlib._pylab_helpers")
    if backend is None or helpers is None:
        return
    for manager in helpers.Gcf.get_all_fig_managers():
        figure = manager.canvas.figure
        # An empty figure (`plt.figure()` alone) waits for something to show, as IPython
        # has it for Jupyter.
        drawn = figure.axes or figure.lines
        if isinstance(manager, backend.FigureManagerTavrine) and drawn:
            if not manager.printed or figure.stale:
                manager.show()


def _quiet_event_loop(ipython: Any) -> None:
    """`%matplotlib tavrine` asks IPython for the backend's event loop, and terminal
    IPython says "No event loop hook running." when there is none to start. A backend
    that prints needs none."""
    if getattr(ipython.enable_gui, "_tavrine", False):
        return
    enable_gui = ipython.enable_gui

    def quiet(gui: str | None = None, app: Any = None) -> Any:
        backend = sys.modules.get("matplotlib")
        if gui is None and backend is not None and _uses_tavrine(backend):
            return None
        return enable_gui(gui, app)

    quiet._tavrine = True  # type: ignore[attr-defined]
    ipython.enable_gui = quiet


def _uses_tavrine(matplotlib: Any) -> bool:
    chosen = matplotlib.rcParams._get_backend_or_none()
    return chosen in (BACKEND, "tavrine")


def _default_backend() -> None:
    """tavrine's backend, when the user chose none (no MPLBACKEND, no backend in a
    matplotlibrc or set by matplotlib.use): set now if matplotlib is imported, else as
    soon as it is."""
    if os.environ.get("MPLBACKEND"):
        return
    matplotlib = sys.modules.get("matplotlib")
    if matplotlib is None:
        if not any(isinstance(finder, _AfterMatplotlib) for finder in sys.meta_path):
            sys.meta_path.insert(0, _AfterMatplotlib())
        return
    if matplotlib.rcParams._get_backend_or_none() is None:
        matplotlib.rcParams["backend"] = BACKEND


class _AfterMatplotlib(importlib.abc.MetaPathFinder):
    """Sets the default backend once matplotlib is imported, before anything uses it,
    and then steps aside."""

    def find_spec(self, name: str, path: Any, target: Any = None) -> Any:
        if name != "matplotlib":
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is None or spec.loader is None:
            return None  # found elsewhere, if at all: the other finders' turn
        # Only now, as the import machinery stops at the first finder that answers:
        # removed while it goes on through the list, it would skip the next finder.
        sys.meta_path.remove(self)
        loader = spec.loader
        execute = loader.exec_module

        def exec_module(module: Any) -> None:
            execute(module)
            _default_backend()

        loader.exec_module = exec_module  # type: ignore[method-assign]
        return spec


def unload_ipython_extension(ipython: Any) -> None:
    if not hasattr(ipython, "mime_renderers"):
        return
    formatter = ipython.display_formatter.formatters.pop(MIME_TYPE, None)
    added = getattr(formatter, "added_types", [MIME_TYPE])
    ipython.display_formatter.active_types = [
        kind for kind in ipython.display_formatter.active_types if kind not in added
    ]
    for kind in IMAGE_TYPES:
        encoder = ipython.display_formatter.formatters[kind]
        if PIL_IMAGE in encoder and encoder.lookup_by_type(PIL_IMAGE) is _no_encoding:
            encoder.pop(PIL_IMAGE)
    ours = (MIME_TYPE, *IMAGE_TYPES)
    others = {k: v for k, v in ipython.mime_renderers.items() if k not in ours}
    ipython.mime_renderers = getattr(formatter, "replaced_renderers", {}) | others
    if print_changed_figures in ipython.events.callbacks["post_execute"]:
        ipython.events.unregister("post_execute", print_changed_figures)
    for finder in [f for f in sys.meta_path if isinstance(f, _AfterMatplotlib)]:
        sys.meta_path.remove(finder)


def _itself(picture: Any) -> Any:
    return picture


def _no_encoding(picture: Any) -> None:
    return None
