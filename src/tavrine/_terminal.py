"""What the terminal tells about itself: its size in pixels and whether it speaks sixel."""

from __future__ import annotations

import contextlib
import fcntl
import os
import re
import select
import struct
import termios
import time
from collections.abc import Iterator
from dataclasses import dataclass

# Replies come within milliseconds from a local terminal and within a round trip over
# ssh; a terminal that does not answer at all must not hold the picture up for long.
REPLY_TIMEOUT = 0.5

CELL_SIZE_QUERY = b"\x1b[16t"  # reply: CSI 6 ; height ; width t
TEXT_AREA_QUERY = b"\x1b[14t"  # reply: CSI 4 ; height ; width t
DEVICE_ATTRIBUTES_QUERY = b"\x1b[c"  # reply: CSI ? attr ; attr ... c, sixel is attribute 4

DEVICE_ATTRIBUTES_REPLY = re.compile(rb"\x1b\[\?([\d;]*)c")
SIZE_REPLY = re.compile(rb"\x1b\[([46]);(\d+);(\d+)t")


@dataclass(frozen=True)
class WindowSize:
    rows: int
    columns: int
    width: int  # pixels; 0 when unknown
    height: int


@dataclass(frozen=True)
class Terminal:
    """What was learnt: the room for a picture in pixels, and sixel support."""

    picture_area: tuple[int, int] | None
    speaks_sixel: bool | None


def window_size() -> WindowSize | None:
    """TIOCGWINSZ on standard output, standard error, then standard input."""
    for fd in (1, 2, 0):
        try:
            packed = fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8)
        except OSError:
            continue
        rows, columns, width, height = struct.unpack("HHHH", packed)
        return WindowSize(rows, columns, width, height)
    return None


def picture_area(size: WindowSize | None, replies: bytes) -> tuple[int, int] | None:
    """The pixels a picture may fill, leaving one text row for the prompt."""
    rows = size.rows if size else 0
    columns = size.columns if size else 0
    if size and size.width and size.height:
        width, height = size.width, size.height
        cell_height = height // rows if rows else 0
    else:
        answers = {kind: (int(h), int(w)) for kind, h, w in SIZE_REPLY.findall(replies)}
        if b"6" in answers and rows and columns and all(answers[b"6"]):
            cell_height, cell_width = answers[b"6"]
            width, height = cell_width * columns, cell_height * rows
        elif b"4" in answers and all(answers[b"4"]):
            height, width = answers[b"4"]
            cell_height = height // rows if rows else 0
        else:
            return None
    if width <= 0 or height - cell_height <= 0:
        return None
    return width, height - cell_height


def speaks_sixel(replies: bytes) -> bool | None:
    match = DEVICE_ATTRIBUTES_REPLY.search(replies)
    if match is None:
        return None
    return b"4" in match.group(1).split(b";")


@contextlib.contextmanager
def _raw(fd: int) -> Iterator[None]:
    """Non-canonical input without echo, so that replies are neither shown nor line-buffered;
    on the way out, input still pending (a late reply) is discarded with the old settings."""
    saved = termios.tcgetattr(fd)
    raw = termios.tcgetattr(fd)
    raw[3] &= ~(termios.ICANON | termios.ECHO)
    raw[6][termios.VMIN] = 0
    raw[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, raw)
    try:
        yield
    finally:
        termios.tcsetattr(fd, termios.TCSAFLUSH, saved)


def ask(fd: int, queries: bytes, timeout: float = REPLY_TIMEOUT) -> bytes:
    """Sends the queries, then the device attributes query, and reads the replies until the
    answer to that last one (terminals answer in order) or the timeout."""
    replies = b""
    with _raw(fd):
        os.write(fd, queries + DEVICE_ATTRIBUTES_QUERY)
        deadline = time.monotonic() + timeout
        while not DEVICE_ATTRIBUTES_REPLY.search(replies):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
                break
            chunk = os.read(fd, 1024)
            if not chunk:
                break
            replies += chunk
    return replies


def probe(want_size: bool) -> Terminal:
    """Asks the controlling terminal; called only when standard output is a terminal."""
    size = window_size()
    needs_replies = want_size and not (size and size.width and size.height)
    try:
        fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return Terminal(picture_area(size, b"") if want_size else None, None)
    try:
        replies = ask(fd, CELL_SIZE_QUERY + TEXT_AREA_QUERY if needs_replies else b"")
    except OSError:
        replies = b""
    finally:
        os.close(fd)
    return Terminal(picture_area(size, replies) if want_size else None, speaks_sixel(replies))


def tmux_passthrough(stream: bytes) -> bytes:
    """Wraps a stream in tmux's passthrough sequence, so that it reaches the outer terminal."""
    return b"\x1bPtmux;" + stream.replace(b"\x1b", b"\x1b\x1b") + b"\x1b\\"
