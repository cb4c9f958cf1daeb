"""The controlling terminal's driver: opening the terminal, the window size the driver
keeps for it, and its input queue. Nothing here asks the terminal anything, and nothing
heavy is imported: a file manager's preview sizes its picture through here alone."""

from __future__ import annotations

import errno
import fcntl
import os
import select
import struct
import termios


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
