"""`%load_ext tavrine`: in terminal IPython, a PIL image or a matplotlib figure given as a
cell's value (or to `display()`) prints as a picture."""

# IPython is an optional extra: without it installed, mypy still checks the package.
# mypy: disable-error-code="import-not-found, no-untyped-call"
# mypy: allow-subclassing-any

from __future__ import annotations

import sys
from typing import Any

from IPython.core.formatters import BaseFormatter
from traitlets import ObjectName, Unicode

# The display formatter's mime type for what tavrine prints. It never leaves the terminal:
# the "data" is the object itself, handed from the formatter to the renderer below.
MIME_TYPE = "application/x-tavrine-picture"


class PictureFormatter(BaseFormatter):
    """Passes the objects tavrine can print, as they are, to the renderer: those of the
    types registered, and no others."""

    format_type = Unicode(MIME_TYPE)
    _return_type = object
    # BaseFormatter falls back to calling this method of any object; the default,
    # __repr__, would hand every cell's value over as text.
    print_method = ObjectName("_repr_tavrine_")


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
    if MIME_TYPE not in ipython.display_formatter.active_types:
        ipython.display_formatter.active_types = [
            *ipython.display_formatter.active_types,
            MIME_TYPE,
        ]

    def render(picture: Any, metadata: Any) -> None:
        # The output prompt ("Out[1]: ") is on the line already; a picture starts at the
        # cursor, so it goes below.
        if not getattr(ipython.displayhook, "prompt_end_newline", True):
            sys.stdout.write("\n")
        sys.stdout.flush()
        show(picture)

    # First, before any renderer already there (IPython's own for kitty graphics, which
    # would take a PNG of the same object): the user asked for tavrine.
    ipython.mime_renderers = {MIME_TYPE: render, **ipython.mime_renderers}


def unload_ipython_extension(ipython: Any) -> None:
    if not hasattr(ipython, "mime_renderers"):
        return
    ipython.display_formatter.formatters.pop(MIME_TYPE, None)
    ipython.display_formatter.active_types = [
        kind for kind in ipython.display_formatter.active_types if kind != MIME_TYPE
    ]
    ipython.mime_renderers = {
        kind: handler for kind, handler in ipython.mime_renderers.items() if kind != MIME_TYPE
    }


def _itself(picture: Any) -> Any:
    return picture


def show(picture: Any) -> None:
    figure_module = sys.modules.get("matplotlib.figure")
    if figure_module is not None and isinstance(picture, figure_module.Figure):
        from tavrine.matplotlib import show_figure

        show_figure(picture)
        return
    from tavrine import _display

    _display.show(picture)
