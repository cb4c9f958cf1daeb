"""Where the command's stream goes. A file named by `-o` is replaced whole, and only once
the whole stream is written and on disk: a bad input, a full disk, Ctrl-C or a signal
never leaves the user's file emptied or cut short. Standard output may be closed, full or
a pipe whose reader left; each is one line and status 1, never a traceback."""

from __future__ import annotations

import errno
import os
import stat
import sys
from collections.abc import Iterator
from typing import BinaryIO, TextIO

from tavrine import _messages


def plug_closed_standard_streams() -> None:
    """Opens /dev/null on standard input, output or error where the process was started
    with it closed (`>&-`), so that no file the command opens later takes its number:
    messages would then land in a picture's stream, or a picture in a file read. Python
    has already set sys.stdout (or stdin, stderr) to None for such a stream."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)


def standard_output() -> TextIO:
    """sys.stdout, or the error of writing to a closed one."""
    if sys.stdout is None:
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
    return sys.stdout


def failed(failure: OSError, where: str) -> int:
    """Status 1 for an output that failed, said in one line; nothing is said when the
    reader went away (`tavrine x.png | head`), as other filters do. Standard output then
    points at /dev/null, so that the interpreter's last flush of what is still buffered
    does not fail again."""
    if not isinstance(failure, BrokenPipeError):
        _messages.error(f"{where}: {failure.strerror or failure}")
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    return 1


class FileOutput:
    """A file being written in place of `path`. Until commit() it is a file of no name
    (O_TMPFILE), so that even a death by signal (Ctrl-C while the encoder holds the
    interpreter ends the process at once) leaves nothing behind; on a filesystem without
    those, a hidden file beside the target, removed by discard(). A device, a FIFO or a
    terminal named by `-o` is written as it is."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.stream: BinaryIO
        self._target: str | None = None  # what commit() renames over, for a regular file
        self._named: str | None = None  # the hidden file's name, when it has one
        try:
            self._open()
        except OSError as failure:
            raise OSError(failure.errno, failure.strerror, path) from None

    def _open(self) -> None:
        try:
            found = os.stat(self.path)
        except FileNotFoundError:
            found = None
        if found is not None and not stat.S_ISREG(found.st_mode):
            self.stream = open(self.path, "wb")  # closed by commit() or discard()
            return
        if found is not None and not os.access(self.path, os.W_OK):
            # Replacing it by rename would need only the folder's permission.
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))
        self._target = os.path.realpath(self.path)
        folder = os.path.dirname(self._target)
        fd = None
        if hasattr(os, "O_TMPFILE"):
            try:
                fd = os.open(folder, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o666)
            except OSError:  # a filesystem without unnamed files, or no such folder
                fd = None
        if fd is None:
            fd, self._named = _hidden_file(self._target)
        if found is not None:
            os.fchmod(fd, stat.S_IMODE(found.st_mode))
        self.stream = os.fdopen(fd, "wb")

    def commit(self) -> None:
        """Puts the whole stream, on disk, in the target's place."""
        try:
            self.stream.flush()
            if self._target is None:
                self.stream.close()
                return
            if self._named is not None:
                os.fsync(self.stream.fileno())
            else:
                # Linking an unnamed file in (linkat through /proc) is refused by some
                # kernels and sandboxes, so its bytes are copied to a hidden name instead:
                # a few megabytes, in the kernel.
                self._named = _copied(self.stream.fileno(), self._target)
            os.replace(self._named, self._target)
            self._named = None
            _sync_folder(os.path.dirname(self._target))
        except OSError as failure:
            raise OSError(failure.errno, failure.strerror, self.path) from None
        finally:
            self.discard()

    def discard(self) -> None:
        """Drops what was written, unless it was committed; the target stays as it was."""
        try:
            self.stream.close()
        except OSError:
            pass  # what is still buffered had nowhere to go
        if self._named is not None:
            try:
                os.unlink(self._named)
            except OSError:
                pass
            self._named = None


def _hidden_names(target: str) -> Iterator[str]:
    """Names for the file being written, hidden beside `target`, never the same twice."""
    folder, name = os.path.split(target)
    while True:
        yield os.path.join(folder, f".{name}.{os.urandom(4).hex()}.part")


def _hidden_file(target: str) -> tuple[int, str]:
    for named in _hidden_names(target):
        try:
            return os.open(named, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), named
        except FileExistsError:
            continue
    raise AssertionError("unreachable")


def _copied(fd: int, target: str) -> str:
    """A hidden file beside `target` holding what the file `fd` holds, synced to disk."""
    copy, named = _hidden_file(target)
    try:
        written = os.fstat(fd)
        os.fchmod(copy, stat.S_IMODE(written.st_mode))
        size, offset = written.st_size, 0
        while offset < size:
            sent = os.sendfile(copy, fd, offset, size - offset)
            if sent == 0:
                raise OSError(errno.EIO, os.strerror(errno.EIO))
            offset += sent
        os.fsync(copy)
    except BaseException:
        os.unlink(named)
        raise
    finally:
        os.close(copy)
    return named


def _sync_folder(folder: str) -> None:
    """Makes the rename itself last a power cut; where the folder cannot be synced, the
    file is still whole."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def same_file(path: str, others: list[str]) -> str | None:
    """The first of `others` that is the very file at `path` (same device and inode), when
    `path` is a regular file: the one the output would replace."""
    try:
        target = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISREG(target.st_mode):
        return None
    for other in others:
        try:
            found = os.stat(other)
        except OSError:
            continue
        if (found.st_dev, found.st_ino) == (target.st_dev, target.st_ino):
            return other
    return None
