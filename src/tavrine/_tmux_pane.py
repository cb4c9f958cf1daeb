"""What tmux says about the pane this program runs in, asked with `tmux display`: its
passthrough, whether it is focused, its place, and its client's cell and features; and
from those, whether tmux draws sixel itself."""

from __future__ import annotations

import os
import time
from dataclasses import dataclass

from tavrine._replies import LARGEST_CELL, Size, within

# `tmux display` answers in a few milliseconds; a server that hangs must not eat the probe.
TMUX_TIMEOUT = 0.2


@dataclass(frozen=True)
class TmuxPane:
    """What tmux says about the pane this program runs in; None for what it did not say."""

    passthrough: bool | None = None
    """allow-passthrough as it holds for this pane: its own, its window's or the global."""
    focused: bool | None = None
    """Whether the outer terminal's replies come to this pane: tmux hands what the outer
    terminal sends to the active pane of an attached session's current window. From any
    other pane, questions through tmux would have their answers typed into another one."""
    cell: Size | None = None
    """The cell size of the terminal tmux runs in."""
    origin: Size | None = None
    """The pane's top row and left column in the window, from 0."""
    features: frozenset[str] | None = None
    """The features tmux uses on its client's terminal (`sixel` when the client's device
    attributes said 4)."""


TMUX_PANE_FORMAT = (
    "#{allow-passthrough} #{pane_active} #{window_active} #{session_attached} "
    "#{client_cell_width} #{client_cell_height} #{pane_top} #{pane_left} "
    "#{client_termfeatures}"
)


def tmux_pane(deadline: float) -> TmuxPane:
    """Asks tmux, in one command that answers in a few milliseconds, bounded all the same."""
    import subprocess

    pane = os.environ.get("TMUX_PANE")
    command = ["tmux", "display", "-p", *(["-t", pane] if pane else []), TMUX_PANE_FORMAT]
    try:
        shown = subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=max(0.0, min(TMUX_TIMEOUT, deadline - time.monotonic())),
            check=True,
        ).stdout
    except (OSError, subprocess.SubprocessError):
        return TmuxPane()
    fields = shown.rstrip("\n").split(" ")
    if len(fields) != 9:
        return TmuxPane()
    passthrough, pane_active, window_active, attached, cell_width, cell_height = fields[:6]
    cell = origin = None
    if cell_width.isdigit() and cell_height.isdigit() and len(cell_width + cell_height) <= 12:
        cell = within((int(cell_width), int(cell_height)), LARGEST_CELL)
    if fields[6].isdigit() and fields[7].isdigit() and len(fields[6] + fields[7]) <= 12:
        origin = (int(fields[6]), int(fields[7]))
    return TmuxPane(
        # A flag in tmux 3.3 (1 or 0); "on", "all" (invisible panes too) or "off" in 3.4.
        passthrough={"1": True, "on": True, "all": True, "0": False, "off": False}.get(passthrough),
        focused=pane_active == window_active == "1" and attached not in ("", "0"),
        cell=cell,
        origin=origin,
        # A list such as 256,RGB,clipboard,sixel; empty from a tmux older than 3.2.
        features=frozenset(fields[8].split(",")) if fields[8] else None,
    )


def tmux_draws_sixel(built_with: bool | None, pane: TmuxPane) -> bool | None:
    """Whether tmux draws sixel itself for this client. Its device attributes say 4
    whenever it was built with sixel; it draws it only for a client whose terminal has
    the `sixel` feature, at a known cell size. None when tmux did not tell its client's
    features."""
    if not built_with:
        return built_with
    if pane.features is None:
        return None
    return "sixel" in pane.features and pane.cell is not None
