"""The command on a terminal: a pseudo-terminal whose far side plays the terminal, answering
queries or not, and a real xterm on Xvfb."""

from __future__ import annotations

import fcntl
import os
import re
import select
import struct
import subprocess
import sys
import termios
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from conftest import DATA, photograph, psnr, xterm_screenshot


@dataclass
class FakeTerminal:
    """Answers the command's queries from the master side of a pty, and collects what the
    command writes."""

    replies: dict[bytes, bytes]
    delay: float = 0.0
    written: bytearray = field(default_factory=bytearray)

    def serve(self, master: int, stop: threading.Event) -> None:
        while not stop.is_set():
            if not select.select([master], [], [], 0.05)[0]:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            self.written += chunk
            for query, reply in self.replies.items():
                if query in chunk:
                    time.sleep(self.delay)
                    os.write(master, reply)


def run_on_pty(
    terminal: FakeTerminal,
    args: list[str],
    winsize: tuple[int, int, int, int],
    then: str = "",
) -> tuple[int, bytes, str, float]:
    """Runs `python -m tavrine ARGS` with the pty as its controlling terminal and its
    standard streams but standard error; `then` is Python run afterwards on the same tty."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", *winsize))

    def own_terminal() -> None:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    script = (
        "import subprocess, sys\n"
        f"status = subprocess.call([sys.executable, '-m', 'tavrine', *{args!r}])\n"
        f"{then}\n"
        "sys.exit(status)\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "TMUX"}
    stop = threading.Event()
    server = threading.Thread(target=terminal.serve, args=(master, stop))
    server.start()
    started = time.monotonic()
    try:
        child = subprocess.run(
            [sys.executable, "-c", script],
            stdin=slave,
            stdout=slave,
            stderr=subprocess.PIPE,
            preexec_fn=own_terminal,
            env=env,
            timeout=60,
        )
        elapsed = time.monotonic() - started
        time.sleep(0.2)
    finally:
        stop.set()
        server.join()
        os.close(slave)
        os.close(master)
    return child.returncode, bytes(terminal.written), child.stderr.decode(), elapsed


DA1_SIXEL = b"\x1b[?63;1;2;4;6;9;15;22c"
DA1_NO_SIXEL = b"\x1b[?62;22c"
ASTRONAUT = DATA / "astronaut.png"  # 128 x 128


def raster(written: bytes) -> str:
    match = re.search(rb'\x1bPq"1;1;(\d+);(\d+)', written)
    assert match, written[:200]
    return f"{int(match[1])}x{int(match[2])}"


@pytest.mark.parametrize(
    ("winsize", "replies", "expected"),
    [
        # The pty's pixel fields: 300 x 130 for 10 rows, one 13-pixel row kept back.
        ((10, 40, 300, 130), {b"\x1b[c": DA1_SIXEL}, "117x117"),
        # No pixel fields: the cell size times the rows and columns.
        ((12, 20, 0, 0), {b"\x1b[16t": b"\x1b[6;10;5t", b"\x1b[c": DA1_SIXEL}, "100x100"),
        # Only the text area: 90 x 60 pixels for 6 rows.
        ((6, 20, 0, 0), {b"\x1b[14t": b"\x1b[4;60;90t", b"\x1b[c": DA1_SIXEL}, "50x50"),
        # Larger than the picture: never scaled up.
        ((50, 100, 1000, 800), {b"\x1b[c": DA1_SIXEL}, "128x128"),
        # Nothing known: the picture's own size.
        ((24, 80, 0, 0), {}, "128x128"),
    ],
    ids=["pixel-fields", "cell-size", "text-area", "large-window", "silent"],
)
def test_size_fits_the_terminal(winsize, replies, expected) -> None:
    status, written, stderr, _ = run_on_pty(FakeTerminal(replies), [str(ASTRONAUT)], winsize)
    assert (status, stderr) == (0, "")
    assert raster(written) == expected
    assert written.endswith(b"\x1b\\\n") or written.endswith(b"\x1b\\\r\n")


def test_warns_when_the_terminal_does_not_speak_sixel() -> None:
    terminal = FakeTerminal({b"\x1b[c": DA1_NO_SIXEL})
    status, written, stderr, _ = run_on_pty(terminal, [str(ASTRONAUT)], (24, 80, 800, 480))
    assert status == 0
    assert "does not say it speaks sixel" in stderr
    assert b"\x1bPq" in written


def test_a_silent_terminal_does_not_hold_it_up() -> None:
    status, written, stderr, elapsed = run_on_pty(FakeTerminal({}), [], (24, 80, 0, 0))
    assert (status, stderr) == (0, "")
    assert b"\x1bPq" in written
    assert elapsed < 10


def test_replies_do_not_leak_into_what_is_typed_next() -> None:
    # What the next program on the terminal (the shell) would read once the command is
    # done: the replies must all have been taken or discarded.
    leftover = (
        "import os, select\n"
        "pending = b''\n"
        "while select.select([0], [], [], 0.5)[0]:\n"
        "    pending += os.read(0, 1024)\n"
        "sys.stderr.write('pending=%r' % pending)\n"
    )
    replies = {
        b"\x1b[16t": b"\x1b[6;13;6t",
        b"\x1b[14t": b"\x1b[4;312;480t",
        b"\x1b[c": DA1_SIXEL,
    }
    terminal = FakeTerminal(replies, delay=0.05)
    status, _, stderr, _ = run_on_pty(terminal, [str(ASTRONAUT)], (24, 80, 0, 0), leftover)
    assert status == 0
    assert stderr == "pending=b''"


# Measured: the coffee photograph shows in xterm at 35.2 dB, as it decodes with
# ImageMagick and sixel2png; the floor allows for no more than rounding.
XTERM_PSNR_FLOOR_DB = 32.0


def test_xterm_shows_the_photograph(display: str, tmp_path: Path) -> None:
    photo = photograph("coffee")
    screen = xterm_screenshot(
        display, f"{sys.executable} -m tavrine {DATA / 'coffee.png'}", tmp_path
    )
    best = max(
        psnr(photo.data, screen.crop((x, y, x + photo.width, y + photo.height)).tobytes())
        for x in range(12)
        for y in range(12)
    )
    assert best > XTERM_PSNR_FLOOR_DB, best
