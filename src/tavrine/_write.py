"""Writing to the output: the binary stream under a file, written whole, a chunk at a
time, a picture's stream ended cleanly when a signal cuts it."""

from __future__ import annotations

import contextlib
import errno
import os
import signal
import sys
import threading
from collections import namedtuple
from collections.abc import Callable, Iterable, Iterator

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, BinaryIO

# Written a chunk at a time, so that an interrupt is seen soon.
WRITE_CHUNK = 1 << 16


def binary_stream(file: IO[Any] | None) -> BinaryIO:
    """The binary stream under `file`: itself, or a text stream's `buffer` (its own
    buffered text written out first); standard output when None. A standard output the
    process was started without (`>&-`) is an OSError, as writing to it is."""
    if file is None:
        file = sys.stdout
        if file is None:
            raise OSError(errno.EBADF, f"standard output is closed: {os.strerror(errno.EBADF)}")
    if hasattr(file, "buffer"):
        file.flush()
        return file.buffer
    if hasattr(file, "encoding"):
        raise TypeError("show() needs a binary stream, or a text stream that has a buffer")
    return file  # type: ignore[return-value]


def is_terminal(out: BinaryIO) -> bool:
    try:
        return out.isatty()
    except (AttributeError, ValueError, OSError):
        return False


class Piece(namedtuple("Piece", "data closer when_cut", defaults=(None, None))):
    """Bytes to write: control sequences are always written whole; a picture's stream cut
    off by an interrupt is ended with `closer` (None by default), and a piece after a cut
    one is written as `when_cut` when it has that (None by default)."""

    __slots__ = ()
    data: bytes
    closer: Callable[[bytes], bytes] | None
    when_cut: bytes | None


def _write_some(out: BinaryIO, data: memoryview) -> int:
    """Writes what the stream takes of `data` now: a raw stream (unbuffered standard
    output) may take less than all of it."""
    written = out.write(data)
    if written is None:  # a non-blocking stream that is full
        import select

        select.select([], [out.fileno()], [])
        return 0
    return written


def write_pieces(out: BinaryIO, pieces: Iterable[Piece]) -> None:
    """Writes the pieces in full; an interrupt (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT) stops a
    picture's stream where it is, ends it, and still writes the control sequences after
    it, then takes its course."""
    from tavrine import _signals

    with _signals.held() as interrupted:
        cut = False
        for piece in pieces:
            view = memoryview(piece.when_cut if cut and piece.when_cut is not None else piece.data)
            sent = 0
            while sent < len(view):
                if piece.closer is not None and interrupted():
                    closer = memoryview(piece.closer(piece.data[:sent]))
                    while closer:
                        closer = closer[_write_some(out, closer) :]
                    cut = True
                    break
                sent += _write_some(out, view[sent : sent + WRITE_CHUNK])
        out.flush()


@contextlib.contextmanager
def killable(enabled: bool) -> Iterator[None]:
    """Ctrl-C ends the process at once while the body runs: the encoder keeps the
    interpreter lock, so Python's own handler would wait for it to finish. Used only
    while nothing is half written."""
    if not enabled or threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.getsignal(signal.SIGINT)
    if previous is None or previous == signal.SIG_IGN:  # an ignored Ctrl-C stays ignored
        yield
        return
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
