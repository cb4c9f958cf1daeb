"""The command's output under failure: a file named by -o is replaced whole or not at all,
never emptied, keeping what the user set on it, and nothing left beside it whatever signal
comes; a full disk, a file size limit, a closed or vanished standard output or standard
error give one `tavrine:` line and status 1; names are shown escaped."""

from __future__ import annotations

import contextlib
import fcntl
import os
import re
import resource
import select
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
from conftest import DATA, front_stream, photograph
from PIL import Image
from test_signals import encoding

from tavrine._messages import printable

PHOTO_FILE = DATA / "coffee.png"
PHOTO = photograph("coffee")
PHOTO_STREAM = front_stream(PHOTO.data, PHOTO.width, PHOTO.height)
KEPT = b"an earlier picture\n"
ENVIRONMENT = {k: v for k, v in os.environ.items() if k != "TMUX"}


def in_shell(setup: str, *args: str, stdout: int | None = subprocess.PIPE, cwd: Path | None = None):
    """`python -m tavrine ARGS` run by sh after `setup` (a redirection or a ulimit), so
    that its standard streams can be closed or full."""
    script = setup.replace("EXEC", 'exec "$@"')
    return subprocess.run(
        ["sh", "-c", script, "sh", sys.executable, "-m", "tavrine", *args],
        stdout=stdout,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        env=ENVIRONMENT,
        cwd=cwd,
        timeout=60,
    )


def folder_after(folder: Path) -> dict[str, bytes]:
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir())}


@pytest.mark.parametrize(
    ("setup", "args", "message"),
    [
        # The output is the input itself, or another name of it: refused before anything.
        ("EXEC", ["-o", "keep.six", "keep.six"], "-o keep.six is the input keep.six;"),
        ("ln keep.six other.png; EXEC", ["-o", "keep.six", "other.png"], "is the input other.png"),
        ("ln -s keep.six link.six; EXEC", ["-o", "link.six", "keep.six"], "is the input keep.six"),
        # Standard output appended to an input (`>>`) is refused alike.
        (">>keep.six EXEC", ["keep.six"], "standard output is the input keep.six;"),
        (">>keep.six EXEC", [str(PHOTO_FILE), "keep.six"], "standard output is the input"),
        (">>keep.six EXEC", ["--grid", "2", str(PHOTO_FILE), "keep.six"],
         "standard output is the input"),
        # A missing or bad input, alone or beside a good one: the file stays as it was.
        ("EXEC", ["-o", "keep.six", "missing.png"], "missing.png: no such file"),
        ("EXEC", ["-o", "keep.six", str(PHOTO_FILE), "missing.png"], "missing.png: no such file"),
        ("printf 'GIF89a' > bad.gif; EXEC", ["-o", "keep.six", "bad.gif"], "bad.gif: "),
        # A file size limit (ulimit -f, in 1024-byte blocks) below the stream's size.
        ("ulimit -f 20; EXEC", ["-o", "keep.six", str(PHOTO_FILE)], "keep.six: File too large"),
        # A grid with a cell that could not be read is no whole stream either.
        ("EXEC", ["-o", "keep.six", "--grid", "2", str(PHOTO_FILE), "missing.png"],
         "missing.png: no such file"),
    ],
    ids=["itself", "hard-link", "symlink", "appended", "appended-second", "appended-grid",
         "missing", "good-and-missing", "bad", "ulimit", "grid-missing"],
)  # fmt: skip
def test_an_existing_file_is_never_touched_on_failure(tmp_path: Path, setup, args, message):
    (tmp_path / "keep.six").write_bytes(KEPT)
    before = set(os.listdir(tmp_path))
    result = in_shell(setup, *args, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, b"")
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tavrine: ") and message in lines[0], lines
    assert (tmp_path / "keep.six").read_bytes() == KEPT
    # No part of the stream is left anywhere, under any name.
    left = set(os.listdir(tmp_path)) - before - {"other.png", "link.six", "bad.gif"}
    assert left == set()


@pytest.mark.parametrize(
    ("signum", "status"),
    [(signal.SIGINT, {-signal.SIGINT, 130}), (signal.SIGTERM, {-signal.SIGTERM}),
     (signal.SIGHUP, {-signal.SIGHUP})],
    ids=["INT", "TERM", "HUP"],
)  # fmt: skip
@pytest.mark.serial
def test_a_signal_while_encoding_leaves_the_file_as_it_was(tmp_path: Path, signum, status):
    # Noise large enough that the encoder is still at work, whatever the machine, when
    # the signal comes.
    noise = Image.frombytes("RGB", (2400, 2400), os.urandom(2400 * 2400 * 3))
    noise.save(tmp_path / "noise.png", compress_level=0)
    (tmp_path / "keep.six").write_bytes(KEPT)
    before = set(os.listdir(tmp_path))
    process = subprocess.Popen(
        [sys.executable, "-m", "tavrine", "-o", "keep.six", "--max-pixels", "0", "noise.png"],
        stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=tmp_path, env=ENVIRONMENT,
    )  # fmt: skip
    deadline = time.monotonic() + 60
    while not encoding(process.pid):
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.01)
    process.send_signal(signum)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode in status and stderr == b""
    assert (tmp_path / "keep.six").read_bytes() == KEPT
    assert set(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("existing", [False, True], ids=["new", "replaced"])
def test_a_grid_is_committed_to_the_file_like_any_picture(tmp_path: Path, existing: bool) -> None:
    grid = ["--grid", "2", str(PHOTO_FILE), str(PHOTO_FILE)]
    target = tmp_path / "grid.six"
    if existing:
        target.write_bytes(KEPT)
    result = in_shell("EXEC", "-o", str(target), *grid, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    to_standard_output = in_shell("EXEC", *grid)
    assert to_standard_output.returncode == 0
    assert target.read_bytes() == to_standard_output.stdout
    assert to_standard_output.stdout.startswith(b"\x1bPq")
    assert os.listdir(tmp_path) == ["grid.six"]


def test_the_file_is_replaced_whole_keeping_its_mode_and_symlink(tmp_path: Path) -> None:
    target = tmp_path / "keep.six"
    target.write_bytes(KEPT)
    target.chmod(0o640)
    (tmp_path / "link.six").symlink_to("keep.six")
    result = in_shell("EXEC", "-o", "link.six", str(PHOTO_FILE), cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert (tmp_path / "link.six").is_symlink()
    assert target.read_bytes() == PHOTO_STREAM
    assert target.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["keep.six", "link.six"]
    # A new file takes the mode the umask leaves, as any other program's would.
    result = in_shell("umask 027; EXEC", "-o", "new.six", str(PHOTO_FILE), cwd=tmp_path)
    assert result.returncode == 0
    assert (tmp_path / "new.six").stat().st_mode & 0o777 == 0o640


ROOT = os.geteuid() == 0
NOBODY = 65534  # nobody, and nogroup, on Debian
GONE = int(Path("/proc/sys/kernel/pid_max").read_text())  # no process has this id
LEFTOVER = re.compile(r"\.keep\.six\.tavrine-\d+-[0-9a-f]{8}\.part")
# The command, stopped at the first call of os.STEP until the test lets it go on: a place
# in the commit, however fast the machine. With "named", as on a filesystem without
# unnamed files.
AT_A_STEP = """
import os, sys
from tavrine.cli import console_script
ready, go, step, kind = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
del sys.argv[1:5]
if kind == "named":
    del os.O_TMPFILE
real = getattr(os, step)
def waiting(*args, **kwargs):
    setattr(os, step, real)
    os.write(ready, b"r")
    os.read(go, 1)
    return real(*args, **kwargs)
setattr(os, step, waiting)
sys.argv[0] = "tavrine"
console_script()
"""


class AtAStep:
    """The command run by AT_A_STEP: `stopped()` once it waits at the step, `go_on()`."""

    def __init__(self, folder: Path, step: str, kind: str, *args: str) -> None:
        self._ready, ready = os.pipe()
        go, self._go = os.pipe()
        self.process = subprocess.Popen(
            [sys.executable, "-c", AT_A_STEP, str(ready), str(go), step, kind, *args],
            pass_fds=(ready, go), stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
            cwd=folder, env=ENVIRONMENT, preexec_fn=no_core_dump,
        )  # fmt: skip
        os.close(ready)
        os.close(go)

    def stopped(self) -> None:
        assert select.select([self._ready], [], [], 60)[0], "never came to the step"
        assert os.read(self._ready, 1) == b"r", "ended before the step"

    def go_on(self) -> tuple[int, bytes]:
        with contextlib.suppress(BrokenPipeError):  # it is dead already
            os.write(self._go, b"g")
        _, stderr = self.process.communicate(timeout=60)
        os.close(self._ready)
        os.close(self._go)
        return self.process.returncode, stderr


def no_core_dump() -> None:
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def pending(pid: int, signum: int) -> bool:
    """Whether `signum`, sent to the process, has yet to reach it (its handler)."""
    status = Path(f"/proc/{pid}/status").read_text()
    masks = re.findall(r"^(?:SigPnd|ShdPnd):\s*([0-9a-f]+)$", status, re.MULTILINE)
    return any(int(mask, 16) >> (signum - 1) & 1 for mask in masks)


@pytest.mark.parametrize(
    ("signum", "status"),
    [(signal.SIGINT, 130), (signal.SIGTERM, -signal.SIGTERM), (signal.SIGHUP, -signal.SIGHUP),
     (signal.SIGQUIT, -signal.SIGQUIT)],
    ids=["INT", "TERM", "HUP", "QUIT"],
)  # fmt: skip
@pytest.mark.parametrize(
    ("step", "after"),
    [("fsync", KEPT), ("replace", PHOTO_STREAM)],
    ids=["before-the-rename", "at-the-rename"],
)
def test_a_signal_during_the_commit_leaves_one_whole_file(tmp_path, signum, status, step, after):
    # Before the rename the file stays as it was; once renaming, it is replaced. Either
    # way the signal takes its course after, and nothing is left beside the file.
    (tmp_path / "keep.six").write_bytes(KEPT)
    run = AtAStep(tmp_path, step, "unnamed", "-o", "keep.six", str(PHOTO_FILE))
    run.stopped()
    run.process.send_signal(signum)
    deadline = time.monotonic() + 60
    while run.process.poll() is None and pending(run.process.pid, signum):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert run.go_on() == (status, b"")
    assert os.listdir(tmp_path) == ["keep.six"]
    assert (tmp_path / "keep.six").read_bytes() == after


@pytest.mark.parametrize(
    ("kind", "step"),
    [("named", "fsync"), ("unnamed", "replace")],
    ids=["no-unnamed-files", "between-link-and-rename"],
)
def test_what_sigkill_leaves_the_next_run_removes(tmp_path: Path, kind: str, step: str) -> None:
    (tmp_path / "keep.six").write_bytes(KEPT)
    run = AtAStep(tmp_path, step, kind, "-o", "keep.six", str(PHOTO_FILE))
    run.stopped()
    run.process.kill()
    assert run.go_on() == (-signal.SIGKILL, b"")
    left = set(os.listdir(tmp_path)) - {"keep.six"}
    assert len(left) == 1 and LEFTOVER.fullmatch(left.pop())
    assert (tmp_path / "keep.six").read_bytes() == KEPT
    result = in_shell("EXEC", "-o", "keep.six", str(PHOTO_FILE), cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    assert os.listdir(tmp_path) == ["keep.six"]
    assert (tmp_path / "keep.six").read_bytes() == PHOTO_STREAM


@pytest.mark.parametrize(
    ("name", "made", "removed"),
    [
        (f".keep.six.tavrine-{GONE}-0123abcd.part", "file", True),
        (f".other.six.tavrine-{GONE}-0123abcd.part", "file", True),  # another file's
        # Its writer still runs; or runs in another pid namespace, holding its lock.
        (f".keep.six.tavrine-{os.getpid()}-0123abcd.part", "file", False),
        (f".keep.six.tavrine-{GONE}-0123abcd.part", "locked", False),
        # Another user's, a link, or named otherwise: not this command's to remove.
        (f".keep.six.tavrine-{GONE}-0123abcd.part", "nobody's", False),
        (f".keep.six.tavrine-{GONE}-0123abcd.part", "symlink", False),
        (".keep.six.0123abcd.part", "file", False),
        (f"keep.six.tavrine-{GONE}-0123abcd.part", "file", False),
    ],
    ids=["left", "left-by-another", "running", "locked", "another-user", "symlink",
         "no-process-id", "not-hidden"],
)  # fmt: skip
def test_only_a_leftover_is_removed(tmp_path: Path, name: str, made: str, removed: bool) -> None:
    (tmp_path / "keep.six").write_bytes(KEPT)
    left = tmp_path / name
    with contextlib.ExitStack() as holding:
        if made == "symlink":
            left.symlink_to("keep.six")
        else:
            left.write_bytes(b"part of a stream")
        if made == "nobody's":
            if not ROOT:
                pytest.skip("giving a file to another user needs root")
            os.chown(left, NOBODY, NOBODY)
        if made == "locked":
            fd = os.open(left, os.O_RDONLY)
            holding.callback(os.close, fd)
            fcntl.flock(fd, fcntl.LOCK_EX)
        result = in_shell("EXEC", "-o", "keep.six", str(PHOTO_FILE), cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    assert os.path.lexists(left) != removed
    assert (tmp_path / "keep.six").read_bytes() == PHOTO_STREAM


@pytest.mark.parametrize("kind", ["unnamed", "named"])
def test_a_file_whose_name_is_as_long_as_a_name_may_be_is_replaced(tmp_path, kind) -> None:
    # The hidden name beside it holds as much of the name as fits.
    longest = "x" * 251 + ".six"
    (tmp_path / longest).write_bytes(KEPT)
    run = AtAStep(tmp_path, "fsync", kind, "-o", longest, str(PHOTO_FILE))
    run.stopped()
    assert run.go_on() == (0, b"")
    assert os.listdir(tmp_path) == [longest]
    assert (tmp_path / longest).read_bytes() == PHOTO_STREAM


@pytest.fixture
def shared_folder() -> Iterator[Path]:
    """A folder any user may reach and write in (a test's own is under a private one)."""
    with tempfile.TemporaryDirectory(prefix="tavrine-") as folder:
        os.chmod(folder, 0o777)
        yield Path(folder)


@pytest.mark.skipif(not ROOT, reason="giving a file to another user needs root")
@pytest.mark.parametrize(
    ("runner", "owner"),
    [
        ([], (NOBODY, NOBODY)),
        # A user who may write the file as one of its group keeps the group. (Allowed
        # to read anything, so as to reach an interpreter under a private home.)
        (["setpriv", "--reuid=4321", "--regid=4321", f"--groups={NOBODY}",
          "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"], (4321, NOBODY)),
    ],
    ids=["root", "one-of-the-group"],
)  # fmt: skip
def test_an_existing_file_keeps_its_owner_mode_and_attributes(shared_folder, runner, owner):
    target = shared_folder / "keep.six"
    target.write_bytes(KEPT)
    os.chown(target, NOBODY, NOBODY)
    target.chmod(0o664)
    try:
        os.setxattr(target, "user.origin", b"camera")
    except OSError:
        pytest.skip("no extended attributes on this filesystem")
    os.link(target, shared_folder / "link.six")
    result = subprocess.run(
        [*runner, sys.executable, "-m", "tavrine", "-o", "keep.six", str(PHOTO_FILE)],
        capture_output=True, cwd=shared_folder, env=ENVIRONMENT, timeout=60,
    )  # fmt: skip
    assert (result.returncode, result.stderr) == (0, b"")
    kept = target.stat()
    assert (kept.st_uid, kept.st_gid, kept.st_mode & 0o7777) == (*owner, 0o664)
    assert os.getxattr(target, "user.origin") == b"camera"
    assert target.read_bytes() == PHOTO_STREAM
    # A new file all the same, as an editor's save by rename makes: a hard link to the
    # old one keeps the old picture.
    assert (shared_folder / "link.six").read_bytes() == KEPT


@pytest.fixture
def tmpfs(tmp_path: Path) -> Iterator:
    """Mounts a tmpfs of `size` bytes at tmp_path/NAME; skips where mounting is not
    permitted (not root, or in a container)."""
    mounted: list[Path] = []

    def mount(name: str, size: int) -> Path:
        folder = tmp_path / name
        folder.mkdir()
        try:
            result = subprocess.run(
                ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                capture_output=True, text=True,
            )  # fmt: skip
        except FileNotFoundError:
            pytest.skip("no mount command")
        if result.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {result.stderr.strip()}")
        mounted.append(folder)
        return folder

    yield mount
    for folder in mounted:
        subprocess.run(["umount", str(folder)], check=True)


def test_the_stream_needs_room_for_one_copy(tmp_path: Path, tmpfs) -> None:
    noise = Image.frombytes("RGB", (320, 240), os.urandom(320 * 240 * 3))
    noise.save(tmp_path / "noise.png")
    stream = front_stream(noise.tobytes(), 320, 240)
    # Room for the stream and half as much again, in whole pages: never for two copies.
    page = os.sysconf("SC_PAGE_SIZE")
    folder = tmpfs("small", -(-len(stream) * 3 // 2 // page) * page)
    (folder / "keep.six").write_bytes(KEPT)
    result = in_shell("EXEC", "-o", "keep.six", str(tmp_path / "noise.png"), cwd=folder)
    assert (result.returncode, result.stderr) == (0, b"")
    assert os.listdir(folder) == ["keep.six"]
    assert (folder / "keep.six").read_bytes() == stream


@pytest.mark.parametrize(
    ("output", "status", "message"),
    [
        ("", 2, "tavrine: error: -o needs a file name"),
        # /proc's files are there, but no file can be made beside one to replace it; as
        # another user than root, it is not theirs to write.
        ("/proc/version", 1,
         "tavrine: /proc/version: (no file can be made in /proc|Permission denied)"),
        # A trailing slash names a folder: never a file of that name.
        ("newdir/", 1, "tavrine: newdir/: no such folder"),
        ("newdir/.", 1, "tavrine: newdir/.: no such folder"),
        ("ro/keep.six", 1, "tavrine: ro/keep.six: Read-only file system"),
        ("ro/new.six", 1, "tavrine: ro/new.six: Read-only file system"),
    ],
    ids=["empty", "proc", "trailing-slash", "trailing-dot", "read-only", "read-only-new"],
)  # fmt: skip
def test_an_output_that_cannot_be_written_is_one_clear_line(tmp_path, tmpfs, output, status,
                                                            message):  # fmt: skip
    if output.startswith("ro/"):
        folder = tmpfs("ro", 1 << 20)
        (folder / "keep.six").write_bytes(KEPT)
        remounted = subprocess.run(["mount", "-o", "remount,ro", str(folder)], capture_output=True)
        assert remounted.returncode == 0, remounted.stderr
    before = {path: path.stat().st_mtime_ns for path in tmp_path.rglob("*")}
    result = in_shell("EXEC", "-o", output, str(PHOTO_FILE), cwd=tmp_path)
    assert (result.returncode, result.stdout) == (status, b"")
    lines = result.stderr.decode().splitlines()
    # A usage error comes after the usage, as all of them do.
    assert [line for line in lines if line.startswith("tavrine:")] == lines[-1:]
    assert re.fullmatch(message, lines[-1]), lines
    assert {path: path.stat().st_mtime_ns for path in tmp_path.rglob("*")} == before


@pytest.mark.parametrize(
    ("setup", "args", "status", "stderr"),
    [
        (">/dev/full EXEC", [str(PHOTO_FILE)], 1,
         "tavrine: standard output: No space left on device\n"),
        ("EXEC", ["-o", "/dev/full", str(PHOTO_FILE)], 1,
         "tavrine: /dev/full: No space left on device\n"),
        (">/dev/full EXEC", ["--help"], 1, "tavrine: standard output: No space left on device\n"),
        (">/dev/full EXEC", ["--version"], 1,
         "tavrine: standard output: No space left on device\n"),
        (">/dev/full EXEC", ["--detect"], 1, "tavrine: standard output: No space left on device\n"),
        ("ulimit -f 20; >big.six EXEC", [str(PHOTO_FILE)], 1,
         "tavrine: standard output: File too large\n"),
        # Standard output closed: needed only when there is no -o.
        (">&- EXEC", [str(PHOTO_FILE)], 1, "tavrine: standard output: Bad file descriptor\n"),
        (">&- EXEC", ["--version"], 1, "tavrine: standard output: Bad file descriptor\n"),
        (">&- EXEC", ["--help"], 1, "tavrine: standard output: Bad file descriptor\n"),
        (">&- EXEC", ["-o", "out.six", str(PHOTO_FILE)], 0, ""),
        # Standard input closed: one line as for standard output, the other files drawn.
        ("<&- >/dev/null EXEC", ["-"], 1, "tavrine: standard input: Bad file descriptor\n"),
        ("<&- >/dev/null EXEC", ["-", str(PHOTO_FILE)], 1,
         "tavrine: standard input: Bad file descriptor\n"),
        ("<&- >/dev/null EXEC", ["--grid", "2", "-", str(PHOTO_FILE)], 1,
         "tavrine: standard input: Bad file descriptor\n"),
    ],
    ids=["full", "o-full", "help-full", "version-full", "detect-full", "ulimit-stdout",
         "closed", "version-closed", "help-closed", "closed-with-o", "input-closed",
         "input-closed-and-a-file", "input-closed-in-a-grid"],
)  # fmt: skip
def test_output_failures_are_one_line_and_status_1(tmp_path, setup, args, status, stderr) -> None:
    result = in_shell(setup, *args, stdout=None, cwd=tmp_path)
    assert (result.returncode, result.stderr.decode()) == (status, stderr)
    if "out.six" in args:
        assert (tmp_path / "out.six").read_bytes() == PHOTO_STREAM


@pytest.mark.parametrize(
    "args", [["--version"], ["--detect"], ["--help"], [str(PHOTO_FILE)]], ids=lambda a: a[0]
)
def test_a_reader_gone_away_is_a_quiet_1(args: list[str]) -> None:
    # The pipe's reading end is closed before the command starts, so that every write
    # meets a broken pipe, whatever the timing (`tavrine --version | true`).
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = in_shell("EXEC", *args, stdout=write_end)
    finally:
        os.close(write_end)
    assert (result.returncode, result.stderr) == (1, b"")


@pytest.mark.parametrize(
    "args", [["missing.png"], [str(PHOTO_FILE), "missing.png"], ["--width", "0"]]
)
def test_with_standard_error_closed_messages_never_reach_standard_output(args) -> None:
    result = in_shell("2>&- EXEC", *args)
    assert result.returncode in (1, 2)
    # Nothing but whole pictures: no message inside or after the stream.
    assert result.stdout in (b"", PHOTO_STREAM)


@pytest.mark.parametrize(
    ("text", "shown"),
    [
        ("photo.png", "photo.png"),
        ("x\x1b]2;PWNED\x07\x1b[31m", "x\\x1b]2;PWNED\\x07\\x1b[31m"),
        ("two\nlines\r\t", "two\\nlines\\r\\t"),
        ("caf\u00e9 \u5199\u771f", "caf\u00e9 \u5199\u771f"),
        ("\u009b31m\u200e\x7f", "\\x9b31m\\u200e\\x7f"),  # C1 CSI, a direction mark, DEL
        (os.fsdecode(b"bad\xff\xfe.png"), "bad\\xff\\xfe.png"),  # not UTF-8
    ],
    ids=["plain", "escapes", "newlines", "unicode", "c1", "undecodable"],
)
def test_printable(text: str, shown: str) -> None:
    assert printable(text) == shown


def test_a_file_name_cannot_reach_the_terminal_raw(tmp_path: Path) -> None:
    hostile = "x\x1b]2;PWNED\x07\x1b[31m.png"
    result = in_shell("EXEC", str(tmp_path / hostile))
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"tavrine: {tmp_path}/x\\x1b]2;PWNED\\x07\\x1b[31m.png: no such file\n"
    )
