"""One exchange on the controlling terminal: the questions written in raw input, the
replies read until they are all in or the deadline passed, the signals that came held
till the tty is given back, and the keys typed meanwhile given back too."""

from __future__ import annotations

import atexit
import os
import select
import signal
import time

from tavrine import _signals
from tavrine._replies import ANY_REPLY, DEVICE_ATTRIBUTES_REPLY
from tavrine._tty import discard_pending_input, raw, type_back

# While it waits, the exchange looks this often for a signal that came (Python's handlers
# only note them, and select() goes on waiting).
SIGNAL_CHECK = 0.05
CTRL_C = b"\x03"

_late_replies_discarded_at_exit = False


def exchange(fd: int, questions: bytes, sentinels: int, deadline: float) -> bytes:
    """Writes the questions and reads until `sentinels` device attribute replies came or
    the deadline passed."""
    replies = b""
    # The tty is given back before any signal takes its course.
    with _signals.held() as interrupted, raw(fd):
        _write_all(fd, questions)
        while len(DEVICE_ATTRIBUTES_REPLY.findall(replies)) < sentinels:
            if interrupted():
                break
            chunk = _read(fd, deadline)
            if chunk is None:
                continue
            if CTRL_C in chunk:
                # Raw input makes Ctrl-C a byte; typed now, it still means stop, and what
                # was typed before it goes, as the driver drops it on Ctrl-C.
                signal.raise_signal(signal.SIGINT)
                return replies
            if not chunk:
                # A slow terminal may still answer; whatever arrives while this process
                # runs is discarded when it ends.
                _discard_late_replies_at_exit()
                break
            replies += chunk
        # Keys typed while the replies came are the next program's.
        type_back(fd, ANY_REPLY.sub(b"", replies))
    return replies


def _read(fd: int, deadline: float) -> bytes | None:
    """What the terminal sent; None when it sent nothing for a short while, so that the
    caller can look for signals that came; b"" once the deadline has passed."""
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        return b""
    if not select.select([fd], [], [], min(remaining, SIGNAL_CHECK))[0]:
        return None
    return os.read(fd, 4096)


def _write_all(fd: int, data: bytes) -> None:
    while data:
        data = data[os.write(fd, data) :]


def _discard_late_replies_at_exit() -> None:
    global _late_replies_discarded_at_exit
    if not _late_replies_discarded_at_exit:
        _late_replies_discarded_at_exit = True
        atexit.register(discard_pending_input)
