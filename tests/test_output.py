"""The command's output under failure: a file named by -o is replaced whole or not at all,
never emptied; a full disk, a file size limit, a closed or vanished standard output or
standard error give one `tavrine:` line and status 1; names are shown escaped."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import DATA, photograph
from PIL import Image
from test_signals import encoding

import tavrine_ext
from tavrine._messages import printable

PHOTO_FILE = DATA / "coffee.png"
PHOTO = photograph("coffee")
PHOTO_STREAM = tavrine_ext.sixel_encode_bytes(PHOTO.data, PHOTO.width, PHOTO.height)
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
        # A missing or bad input, alone or beside a good one: the file stays as it was.
        ("EXEC", ["-o", "keep.six", "missing.png"], "missing.png: no such file"),
        ("EXEC", ["-o", "keep.six", str(PHOTO_FILE), "missing.png"], "missing.png: no such file"),
        ("printf 'GIF89a' > bad.gif; EXEC", ["-o", "keep.six", "bad.gif"], "bad.gif: "),
        # A file size limit (ulimit -f, in 1024-byte blocks) below the stream's size.
        ("ulimit -f 20; EXEC", ["-o", "keep.six", str(PHOTO_FILE)], "keep.six: File too large"),
    ],
    ids=["itself", "hard-link", "symlink", "missing", "good-and-missing", "bad", "ulimit"],
)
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
    ],
    ids=["full", "o-full", "help-full", "version-full", "detect-full", "ulimit-stdout",
         "closed", "version-closed", "help-closed", "closed-with-o"],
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
