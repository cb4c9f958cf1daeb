"""Where the command's stream goes. A file named by `-o` is replaced whole, and only once
the whole stream is written and on disk: a bad input, a full disk, Ctrl-C or a signal
never leaves the user's file emptied or cut short. Standard output may be closed, full or
a pipe whose reader left; each is one line and status 1, never a traceback."""

from __future__ import annotations

import contextlib
import errno
import itertools
import os
import re
import stat
import sys
from collections.abc import Callable, Iterator

from tavrine import _messages

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO, TextIO

# The longest name of a file, in bytes, on Linux's filesystems.
NAME_MAX = 255
# The hidden files of _hidden_names: the target's name, the writer's process id.
STALE = re.compile(r"\..+\.tavrine-([1-9][0-9]{0,6})-[0-9a-f]{8}\.part", re.DOTALL)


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
    interpreter ends the process at once, and nothing outlives SIGKILL) leaves nothing
    behind; commit() gives it a name by a link, so that the stream is on disk once, never
    copied. On a filesystem without unnamed files it is a hidden file beside the target
    from the start. A hidden file a killed run left is removed by the next run writing to
    that folder. A device, a FIFO or a terminal named by `-o` is written as it is."""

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
            if os.path.basename(self.path) in ("", os.curdir, os.pardir):
                # `newdir/` names a folder, not a file: never a file of the folder's name.
                raise FileNotFoundError(errno.ENOENT, "no such folder") from None
            found = None
        if found is not None and not stat.S_ISREG(found.st_mode):
            self.stream = open(self.path, "wb")  # closed by commit() or discard()
            return
        if found is not None and not os.access(self.path, os.W_OK):
            # Replacing it by rename would need only the folder's permission.
            read_only = os.statvfs(self.path).f_flag & os.ST_RDONLY
            code = errno.EROFS if read_only else errno.EACCES
            raise OSError(code, os.strerror(code))
        self._target = os.path.realpath(self.path)
        folder = os.path.dirname(self._target)
        _remove_stale(folder)
        fd = _unnamed_file(folder)
        if fd is None:
            fd, self._named = _hidden_file(self._target)
        import fcntl

        # Held until the process ends, however it ends: the mark of a file still in use.
        # A filesystem without locks goes without; the process id in the name remains.
        with contextlib.suppress(OSError):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if found is not None:
            _keep_attributes(fd, self._target, found)
        self.stream = os.fdopen(fd, "wb")

    def commit(self) -> None:
        """Puts the whole stream, on disk, in the target's place. A signal that would end
        the process (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT) waits until the hidden name is gone
        again: before the rename, the target stays as it was; after it, the new one is in
        place. Only then does the signal take its course."""
        if self._target is None:
            # A device or a FIFO: a signal must still end a write that waits for a reader.
            try:
                self.stream.close()
            except OSError as failure:
                raise OSError(failure.errno, failure.strerror, self.path) from None
            return
        # Imported only for a file: `--version` and a stream to standard output need none
        # of it, and start the sooner. What ends a process at the user's word waits for
        # the commit.
        from tavrine import _signals

        with _signals.held() as interrupted:
            try:
                self._commit(self._target, interrupted)
            except OSError as failure:
                raise OSError(failure.errno, failure.strerror, self.path) from None
            finally:
                self.discard()

    def _commit(self, target: str, interrupted: Callable[[], bool]) -> None:
        self.stream.flush()
        fd = self.stream.fileno()
        os.fsync(fd)
        if interrupted():
            return
        if self._named is None:
            self._named = _linked(fd, target)
            if self._named is None:  # linked in as the target itself: there was none
                _sync_folder(os.path.dirname(target))
                return
        if interrupted():
            return
        os.replace(self._named, target)
        self._named = None
        _sync_folder(os.path.dirname(target))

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


def _unnamed_file(folder: str) -> int | None:
    """A file of no name on `folder`'s filesystem, or None where there can be none, or
    where it could not be linked in at the end: linking it needs /proc."""
    if not hasattr(os, "O_TMPFILE"):
        return None
    try:
        fd = os.open(folder, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o666)
    except OSError:  # a filesystem without unnamed files, or no such folder
        return None
    if not os.path.exists(_fd_path(fd)):
        os.close(fd)
        return None
    return fd


def _fd_path(fd: int) -> str:
    return f"/proc/self/fd/{fd}"


def _linked(fd: int, target: str) -> str | None:
    """Gives the unnamed file `fd` a name: the target's own when there is no such file
    yet, and then returns None; else a hidden one beside it, returned, for the caller to
    rename over the target (a link never replaces a file)."""
    folder, name = os.path.split(target)
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        # The link is made by linkat() following /proc's link to the open file: a plain
        # link() would try to link /proc's entry itself, on another filesystem.
        for named in itertools.chain((name,), _hidden_names(name)):
            try:
                os.link(_fd_path(fd), named, dst_dir_fd=folder_fd, follow_symlinks=True)
            except FileExistsError:
                continue
            return None if named == name else os.path.join(folder, named)
    finally:
        os.close(folder_fd)
    raise AssertionError("unreachable")


def _hidden_names(name: str) -> Iterator[str]:
    """Names for the file being written, hidden beside `name`, never the same twice. Each
    holds the writer's process id, so that a later run can tell one a killed run left;
    the target's name is cut where the whole would be longer than a name may be."""
    pid = os.getpid()
    while True:
        ending = f".tavrine-{pid}-{os.urandom(4).hex()}.part"
        kept = os.fsencode(name)[: NAME_MAX - 1 - len(ending)]
        yield f".{os.fsdecode(kept)}{ending}"


def _hidden_file(target: str) -> tuple[int, str]:
    folder, name = os.path.split(target)
    for hidden in _hidden_names(name):
        named = os.path.join(folder, hidden)
        try:
            fd = os.open(named, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        except FileNotFoundError:
            if os.path.isdir(folder):
                # /proc and /sys: their files are there, but no new one can be made.
                raise FileNotFoundError(errno.ENOENT, f"no file can be made in {folder}") from None
            raise
        return fd, named
    raise AssertionError("unreachable")


def _remove_stale(folder: str) -> None:
    """Removes what runs killed outright (SIGKILL, the system going down) left in `folder`:
    only hidden files named as this module names them, owned by this user, whose writer
    has ended (its process id is no process's) and holds no lock on them any more (a
    process id of another pid namespace, on a shared folder)."""
    try:
        entries = os.scandir(folder)
    except OSError:
        return
    with entries:
        for entry in entries:
            left = STALE.fullmatch(entry.name)
            if left is not None and not _alive(int(left[1])):
                _remove_unlocked(entry)


def _remove_unlocked(entry: os.DirEntry[str]) -> None:
    """Removes the file `entry` if it is this user's, and no process holds its lock."""
    try:
        found = entry.stat(follow_symlinks=False)
        if not stat.S_ISREG(found.st_mode) or found.st_uid != os.geteuid():
            return
        fd = os.open(entry.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return
    import fcntl

    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if os.fstat(fd).st_ino == found.st_ino:  # still the file looked at
            os.unlink(entry.path)
    except OSError:
        pass  # in use, or removed by another run meanwhile
    finally:
        os.close(fd)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's
        pass
    return True


def _keep_attributes(fd: int, target: str, found: os.stat_result) -> None:
    """Gives the new file what the user set on the old one: its owner and group where
    this process may (root may give both; a user only a group of its own), its extended
    attributes (an ACL among them) where the filesystem keeps them, and its mode. A hard
    link to the old file still has the old file."""
    try:
        os.fchown(fd, found.st_uid, found.st_gid)
    except OSError:
        with contextlib.suppress(OSError):
            os.fchown(fd, -1, found.st_gid)
    try:
        names = os.listxattr(target)
    except OSError:  # none on this filesystem
        names = []
    for name in names:
        try:
            os.setxattr(fd, name, os.getxattr(target, name))
        except OSError:
            pass  # not kept here, or not this user's to set (trusted.*, security.*)
    # After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
    os.fchmod(fd, stat.S_IMODE(found.st_mode))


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


def same_file(path: str | int, others: list[str]) -> str | None:
    """The first of `others` that is the very file at `path`, or open as the descriptor
    `path` (same device and inode), when that is a regular file: the one the output would
    replace, or append to."""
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
