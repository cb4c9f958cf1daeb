"""The controlling terminal's driver: opening the terminal, the window size the driver
keeps for it, its modes, its foreground and its input queue. Nothing here asks the
terminal anything, and nothing heavy is imported: a file manager's preview sizes its
picture through here alone."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import select
import struct
import termios

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator


def open_tty() -> int | None:
    try:
        return os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return None


def window_size(fd: int) -> tuple[int, int, int, int]:
    """Rows, columns, width and height in pixels from the terminal driver; 0 for unknown."""
    try:
        packed = fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8)
    except OSError:
        return 0, 0, 0, 0
    rows, columns, width, height = struct.unpack("HHHH", packed)
    return rows, columns, width, height


def controlling_window_size() -> tuple[int, int, int, int]:
    """The controlling terminal's `window_size`; all 0 without one."""
    fd = open_tty()
    if fd is None:
        return 0, 0, 0, 0
    try:
        return window_size(fd)
    finally:
        os.close(fd)


def type_back(fd: int, typed: bytes) -> bool:
    """Puts `typed` back at the head of the terminal's input, ahead of whatever came after
    it, as though typed again: keys read along with the terminal's replies belong to the
    program that reads the terminal next, the shell most often. For raw input only: the
    driver takes them as they come, neither shown nor acted on. False where the system
    lets no program type (Linux 6.2 and later may allow TIOCSTI to root alone); the keys
    are lost then."""
    if not typed:
        return True
    if not _may_type(fd):
        return False
    later = b""
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        later += chunk
    try:
        for byte in typed + later:
            fcntl.ioctl(fd, termios.TIOCSTI, bytes((byte,)))
    except OSError:
        return False
    return True


def _may_type(fd: int) -> bool:
    """Whether TIOCSTI would type into the terminal, asked without typing anything: the
    kernel checks the permission before it reads the byte, so a null address meets
    EFAULT where it is allowed, EIO or EPERM where it is not."""
    try:
        fcntl.ioctl(fd, termios.TIOCSTI, 0)
    except OSError as failure:
        return failure.errno == errno.EFAULT
    return False


def in_foreground(fd: int) -> bool:
    """Whether this process may set the terminal's modes and read it: from the background
    (`tavrine x.png &`) either would stop the process."""
    try:
        return os.tcgetpgrp(fd) == os.getpgrp()
    except OSError:
        return False


@contextlib.contextmanager
def raw(fd: int) -> Iterator[None]:
    """Raw input, as cfmakeraw sets it, so that replies are neither shown, line-buffered
    nor acted on: no reply byte may raise a signal (0x03, 0x1c), stop the output (0x13,
    XOFF) or be translated. Output is left as it was. Input is never discarded, neither
    on the way in nor out: what is pending then was typed, and is the next program's."""
    saved = termios.tcgetattr(fd)
    settings = termios.tcgetattr(fd)
    settings[0] &= ~(
        termios.IGNBRK
        | termios.BRKINT
        | termios.PARMRK
        | termios.ISTRIP
        | termios.INLCR
        | termios.IGNCR
        | termios.ICRNL
        | termios.IXON
    )
    settings[3] &= ~(termios.ICANON | termios.ECHO | termios.ECHONL | termios.ISIG | termios.IEXTEN)
    settings[6][termios.VMIN] = 0
    settings[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSADRAIN, settings)
    try:
        yield
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


def discard_pending_input() -> None:
    """Drops what waits in the controlling terminal's input, from the foreground only."""
    fd = open_tty()
    if fd is None:
        return
    try:
        if in_foreground(fd):
            termios.tcflush(fd, termios.TCIFLUSH)
    except OSError:
        pass
    finally:
        os.close(fd)
