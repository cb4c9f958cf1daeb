"""The controlling terminal's driver: opening the terminal, and the window size the driver
keeps for it. Nothing here asks the terminal anything, and nothing heavy is imported: a
file manager's preview sizes its picture through here alone."""

from __future__ import annotations

import fcntl
import os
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
