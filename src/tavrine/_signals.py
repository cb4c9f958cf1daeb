"""Signals that arrive while the terminal is in a state of tavrine's own (raw input for
its questions, the middle of a picture's stream): noted instead of acted on, so that the
terminal is given back first, and then delivered as they would have been: a death by the
same signal, or the program's own handler (KeyboardInterrupt for Ctrl-C)."""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Callable, Iterator

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# Ctrl-C, `kill`'s default, a terminal or ssh session that went away, and Ctrl-\ (its
# core dump, where the user allows one, comes after the terminal is given back).
ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


@contextlib.contextmanager
def held(signals: tuple[signal.Signals, ...] = ENDING) -> Iterator[Callable[[], bool]]:
    """`signals` noted while the body runs, then delivered; the body asks whether one
    came. An ignored signal stays ignored (nohup, `trap '' INT`, a background job rely on
    it), and a handler from outside Python is left be. Only the main thread can."""
    if threading.current_thread() is not threading.main_thread():
        yield lambda: False
        return
    caught: list[int] = []
    previous: dict[signal.Signals, Any] = {}
    for signum in signals:
        handler = signal.getsignal(signum)
        if handler is None or handler == signal.SIG_IGN:
            continue
        previous[signum] = handler
        signal.signal(signum, lambda number, frame: caught.append(number))
    try:
        yield lambda: bool(caught)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        for number in dict.fromkeys(caught):
            signal.raise_signal(number)
