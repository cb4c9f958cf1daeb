"""tmux's allow-passthrough turned on for this program's pane, as chafa and timg do, and
put back as it was when the program ends (at its exit, or at a SIGTERM or SIGHUP that
would end it without one) unless a picture went through it.

Setting any option makes tmux redraw its clients (options_push_changes), and the redraw
writes the pane's text over whatever went through passthrough: put back after a
picture, the setting would take the picture away. It is left on then."""

from __future__ import annotations

import atexit
import contextlib
import os
import signal
import threading
import time
from types import FrameType

# `tmux show` and `tmux set` answer in a few milliseconds; a server that hangs must not
# hold the picture up for long.
TMUX_TIMEOUT = 0.5
# How long tmux may take to read what was written before the setting is put back.
FENCE_TIMEOUT = 2.0
# The signals that end a program without its exit handlers, unless it handles them.
UNHANDLED_ENDINGS = (signal.SIGTERM, signal.SIGHUP)

# The `tmux set` arguments that put the pane's setting back; None when nothing is to be.
_put_back: list[str] | None = None


def turn_on() -> bool:
    """Turns allow-passthrough on for this pane, and has it put back when the program
    ends; False when tmux would not (no pane known, or a tmux older than 3.3)."""
    global _put_back
    pane = os.environ.get("TMUX_PANE")
    if not pane:
        return False
    # The pane's own value, empty when it takes its window's or the global one.
    own = _tmux(["show", "-p", "-t", pane, "-v", "allow-passthrough"])
    if own is None or _tmux(["set", "-p", "-t", pane, "allow-passthrough", "on"]) is None:
        return False
    value = own.strip()
    kept = ["allow-passthrough", value] if value else ["-u", "allow-passthrough"]
    _put_back = ["set", "-p", "-t", pane, *kept]
    atexit.register(put_back)
    _put_back_on_endings()
    return True


def keep_on() -> bool:
    """Leaves allow-passthrough on, as a picture goes through it; True the first time,
    when it was turned on here and is no longer to be put back."""
    global _put_back
    kept, _put_back = _put_back is not None, None
    return kept


def put_back() -> None:
    """The pane's setting as it was, once tmux has read all that was written for the
    terminal beyond it: set back earlier, tmux would drop what it had not read yet."""
    global _put_back
    command, _put_back = _put_back, None
    if command is None:
        return
    _wait_for_tmux()
    _tmux(command)


def _wait_for_tmux() -> None:
    """Until tmux answers its device attributes, written after everything else: tmux
    reads what a pane writes in order, so by then it has passed the pictures on."""
    from tavrine._exchange import exchange
    from tavrine._replies import DEVICE_ATTRIBUTES_QUERY
    from tavrine._tty import in_foreground, open_tty

    fd = open_tty()
    if fd is None:
        return
    try:
        if in_foreground(fd):
            with contextlib.suppress(OSError):
                exchange(fd, DEVICE_ATTRIBUTES_QUERY, 1, time.monotonic() + FENCE_TIMEOUT)
    finally:
        os.close(fd)


def _put_back_on_endings() -> None:
    """SIGTERM and SIGHUP, where the program left them to end it, put the setting back
    first and then end it as they would have. A handler of the program's own is left be:
    it ends the program through its exit, or not at all."""
    if threading.current_thread() is not threading.main_thread():
        return
    for signum in UNHANDLED_ENDINGS:
        if signal.getsignal(signum) == signal.SIG_DFL:
            signal.signal(signum, _ending)


def _ending(signum: int, frame: FrameType | None) -> None:
    put_back()
    signal.signal(signum, signal.SIG_DFL)
    signal.raise_signal(signum)


def _tmux(arguments: list[str]) -> str | None:
    """What tmux printed, or None when it failed or could not be run."""
    import subprocess

    try:
        return subprocess.run(
            ["tmux", *arguments],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=TMUX_TIMEOUT,
            check=True,
        ).stdout
    except (OSError, subprocess.SubprocessError):
        return None
