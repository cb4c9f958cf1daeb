"""The terminal always given back: reply bytes that raw mode must not act on, signals
during the questions and in the middle of a stream, an inherited ignored Ctrl-C, and
replies whose numbers are out of bounds. The command runs on a pseudo-terminal whose far
side is the fake terminal of conftest."""

from __future__ import annotations

import fcntl
import os
import resource
import select
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest
from conftest import CURSOR, DA1, DATA, LARGEST, STATUS, FakeTerminal, front_stream
from PIL import Image
from test_write import dcs_left_open

from tavrine._replies import Answers, parse_replies
from tavrine._sequences import ERASE_BELOW, RESTORE_CURSOR

# Signals arrive at moments these tests wait for: under the load of a parallel run those
# moments would drift, so the module runs apart, serially.
pytestmark = pytest.mark.serial

DA1_SIXEL = b"\x1b[?63;1;2;4;6;9;15;22c"
ASTRONAUT = DATA / "astronaut.png"
WINSIZE = (24, 80, 480, 312)
# The command, with the probe's wait stretched so that a signal sent once the questions
# are seen surely comes while it waits, however slow the machine.
PATIENT_COMMAND = (
    "import sys, tavrine._terminal as t; t.REPLY_TIMEOUT = 120.0; "
    "from tavrine.cli import console_script; sys.argv[0] = 'tavrine'; console_script()"
)


@dataclass
class OnPty:
    process: subprocess.Popen[bytes]
    terminal: FakeTerminal
    slave: int
    master: int
    stop: threading.Event
    server: threading.Thread

    def ended(self, timeout: float = 60) -> int:
        """The command's status once it has ended and the fake terminal holds all it
        wrote: the last bytes may still be in the pty when the process is gone, so the
        terminal stops serving and what is left is read here."""
        status = self.process.wait(timeout=timeout)
        self.stop.set()
        self.server.join()
        self.terminal.take_the_rest(self.master)
        return status

    def wait_for(self, written: bytes) -> None:
        """Until the command has written `written` to the terminal."""
        deadline = time.monotonic() + 60
        while written not in self.terminal.written:
            assert time.monotonic() < deadline, f"never wrote {written!r}"
            assert self.process.poll() is None, "the command ended first"
            time.sleep(0.01)

    def modes(self) -> tuple[int, int]:
        """The tty's input and local modes, as the next program would find them."""
        attributes = termios.tcgetattr(self.slave)
        return attributes[0], attributes[3]


@pytest.fixture
def on_pty(tmp_path: Path) -> Iterator:
    """Starts the command with a pty as its controlling terminal and standard streams
    (standard error apart), the fake terminal serving the far side; `typed` is waiting in
    its input from the start."""
    started: list[tuple[OnPty, threading.Event, threading.Thread, int]] = []

    def start(
        terminal: FakeTerminal, args: list[str], *, ignore_ctrl_c: bool = False, typed: bytes = b""
    ) -> OnPty:
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", *WINSIZE))
        os.write(master, typed)  # before the command starts, as typed ahead in a shell

        def own_terminal() -> None:
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT dumps no core here
            if ignore_ctrl_c:
                signal.signal(signal.SIGINT, signal.SIG_IGN)

        stop = threading.Event()
        server = threading.Thread(target=terminal.serve, args=(master, stop))
        server.start()
        process = subprocess.Popen(
            [sys.executable, "-c", PATIENT_COMMAND, *args],
            stdin=slave,
            stdout=slave,
            stderr=subprocess.PIPE,
            preexec_fn=own_terminal,
            cwd=tmp_path,
            env={k: v for k, v in os.environ.items() if not k.startswith("TMUX")},
        )
        run = OnPty(process, terminal, slave, master, stop, server)
        started.append(run)
        return run

    yield start
    for run in started:
        if run.process.poll() is None:
            run.process.kill()
        run.process.wait(timeout=60)
        run.stop.set()
        run.server.join()
        os.close(run.slave)
        os.close(run.master)


def waiting_input(slave: int, size: int) -> bytes:
    """What the next program on the tty would read, once `size` bytes are there: the
    tty's input, read without line editing (so that a line needs no end) and never
    discarded."""
    settings = termios.tcgetattr(slave)
    settings[3] &= ~(termios.ICANON | termios.ECHO)
    termios.tcsetattr(slave, termios.TCSANOW, settings)
    waiting = b""
    deadline = time.monotonic() + 60
    while len(waiting) < size:
        assert select.select([slave], [], [], max(0, deadline - time.monotonic()))[0], waiting
        waiting += os.read(slave, 1024)
    while select.select([slave], [], [], 0)[0]:  # and anything more already there
        waiting += os.read(slave, 1024)
    return waiting


def given_back(modes: tuple[int, int]) -> bool:
    """Whether the tty is as a shell leaves it: echo, line editing, signals, XON/XOFF."""
    input_modes, local_modes = modes
    wanted = termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN
    return local_modes & wanted == wanted and bool(input_modes & termios.IXON)


@pytest.mark.parametrize(
    ("reply", "status", "drawn"),
    [
        # Ctrl-\ and XOFF inside a reply are bytes, not a core dump or output stopped.
        (b"\x1c" + DA1_SIXEL, 0, True),
        (b"\x13" + DA1_SIXEL, 0, True),
        (b"\x1b[?63;\x1c\x134c" + DA1_SIXEL, 0, True),
        # Ctrl-C typed while the command asks: the tty given back, status 130.
        (b"\x03", 130, False),
    ],
    ids=["ctrl-backslash", "xoff", "inside-a-reply", "ctrl-c"],
)
def test_reply_bytes_are_not_acted_on(on_pty, reply: bytes, status: int, drawn: bool) -> None:
    run = on_pty(FakeTerminal({DA1: reply}), [str(ASTRONAUT)])
    assert run.ended() == status, run.process.stderr.read()
    assert run.process.stderr.read() == b""
    assert (b"\x1bPq" in run.terminal.written) == drawn
    assert given_back(run.modes())


@pytest.mark.parametrize(
    ("ahead", "replies", "keys"),
    [
        # Typed ahead, in the shell's line editing (Enter made a newline).
        (b"ls -l\r", {DA1: DA1_SIXEL}, b"ls -l\n"),
        # Typed while the replies come, an arrow key among them, or just after them.
        (b"", {CURSOR: b"\x1b[3;1R", DA1: b"\x1b[Als -l\r" + DA1_SIXEL}, b"\x1b[Als -l\r"),
        (b"", {DA1: DA1_SIXEL + b"ls -l\r"}, b"ls -l\r"),
        # All three, in the order typed.
        (b"ls", {DA1: b" -" + DA1_SIXEL + b"l\r"}, b"ls -l\r"),
    ],
    ids=["ahead", "among-the-replies", "after-them", "throughout"],
)
def test_keys_typed_while_the_terminal_answers_reach_the_shell(on_pty, ahead, replies, keys):
    run = on_pty(FakeTerminal(replies), [str(ASTRONAUT)], typed=ahead)
    assert run.ended() == 0, run.process.stderr.read()
    assert b"\x1bPq" in run.terminal.written
    assert given_back(run.modes())
    assert waiting_input(run.slave, len(keys)) == keys


@pytest.mark.parametrize(
    ("signum", "status"),
    [
        (signal.SIGTERM, -signal.SIGTERM),
        (signal.SIGHUP, -signal.SIGHUP),
        (signal.SIGQUIT, -signal.SIGQUIT),
        (signal.SIGINT, 130),
    ],
    ids=["TERM", "HUP", "QUIT", "INT"],
)
def test_a_signal_during_the_questions_gives_the_tty_back(on_pty, signum, status) -> None:
    # The terminal never answers: the command is still waiting when the signal comes.
    run = on_pty(FakeTerminal({}), [str(ASTRONAUT)])
    run.wait_for(DA1)
    run.process.send_signal(signum)
    assert run.ended() == status
    assert given_back(run.modes())
    assert b"\x1bPq" not in run.terminal.written


@pytest.mark.parametrize(
    ("signum", "status"),
    [
        (signal.SIGTERM, -signal.SIGTERM),
        (signal.SIGHUP, -signal.SIGHUP),
        (signal.SIGQUIT, -signal.SIGQUIT),
        (signal.SIGINT, 130),
    ],
    ids=["TERM", "HUP", "QUIT", "INT"],
)
def test_a_signal_mid_stream_ends_the_stream_as_ctrl_c_does(
    on_pty, tmp_path: Path, signum, status
) -> None:
    # Noise, so that the stream is far larger than what the pty holds: the command is
    # blocked writing it when the signal comes.
    noisy = tmp_path / "noise.png"
    Image.merge("RGB", [Image.effect_noise((300, 240), 60) for _ in range(3)]).save(noisy)
    terminal = FakeTerminal({DA1: DA1_SIXEL}, stall_after=b"\x1bPq")
    run = on_pty(terminal, [str(noisy)])
    assert terminal.stalled.wait(timeout=60)
    run.process.send_signal(signum)
    terminal.resume.set()
    assert run.ended() == status
    written = bytes(terminal.written)
    picture = written[written.index(b"\x1bPq") :]
    assert not dcs_left_open(picture)
    # Then what a cut picture gets: its rows erased, the cursor where it began.
    assert picture.endswith(b"\x1b\\" + RESTORE_CURSOR + ERASE_BELOW + b"\r")
    assert given_back(run.modes())


@pytest.mark.parametrize(
    ("signum", "status"),
    [(signal.SIGTERM, -signal.SIGTERM), (signal.SIGINT, 130)],
    ids=["TERM", "INT"],
)
def test_a_signal_mid_grid_ends_the_row_under_way_and_draws_no_more(
    on_pty, tmp_path: Path, signum, status
) -> None:
    # Rows of one noisy picture each, a window high: the command is blocked writing the
    # first while the next rows' pictures and streams are being made on other threads.
    names = []
    for seed in range(4):
        names.append(f"noise-{seed}.png")
        Image.merge("RGB", [Image.effect_noise((300, 240), 60 + seed) for _ in range(3)]).save(
            tmp_path / names[-1]
        )
    terminal = FakeTerminal({DA1: DA1_SIXEL}, stall_after=b"\x1bPq")
    run = on_pty(terminal, ["--grid", "1x1", *names])
    assert terminal.stalled.wait(timeout=60)
    run.process.send_signal(signum)
    terminal.resume.set()
    assert run.ended() == status
    written = bytes(terminal.written)
    assert written.count(b"\x1bPq") == 1  # no row after the one cut
    picture = written[written.index(b"\x1bPq") :]
    assert not dcs_left_open(picture)
    assert picture.endswith(b"\x1b\\" + RESTORE_CURSOR + ERASE_BELOW + b"\r")
    assert given_back(run.modes())


def encoding(pid: int) -> bool:
    """Whether the process has loaded the encoder (the band writer, or tavrine_ext where
    it was not built), which it does as it starts encoding."""
    with open(f"/proc/{pid}/maps") as maps:
        loaded = maps.read()
    return "tavrine_ext" in loaded or "_bands.abi3" in loaded


@pytest.mark.parametrize("when", ["encoding", "writing"])
def test_an_inherited_ignored_ctrl_c_stays_ignored(on_pty, tmp_path: Path, when: str) -> None:
    # `trap '' INT; tavrine x.png &`: nohup and background jobs rely on it. Noise keeps
    # the encoder busy a while, and makes a stream larger than the pty holds.
    noise = Image.frombytes("RGB", (240, 180), os.urandom(240 * 180 * 3))
    noise.save(tmp_path / "noise.png")
    stream = front_stream(noise.tobytes(), 240, 180)
    terminal = FakeTerminal({DA1: DA1_SIXEL}, stall_after=b"\x1bPq" if when == "writing" else b"")
    run = on_pty(terminal, ["noise.png"], ignore_ctrl_c=True)
    if when == "writing":
        assert terminal.stalled.wait(timeout=60)
    else:
        deadline = time.monotonic() + 60
        while not encoding(run.process.pid):
            assert time.monotonic() < deadline and run.process.poll() is None
            time.sleep(0.01)
    run.process.send_signal(signal.SIGINT)
    terminal.resume.set()
    assert run.ended(timeout=120) == 0
    assert stream in bytes(terminal.written)


@pytest.mark.parametrize(
    "replies",
    [
        b"\x1b[6;1234567;10t\x1b[?4c",
        b"\x1b[?1;0;" + b"9" * 5000 + b"S\x1b[?4c",
        b"\x1b[?2;0;1000;" + b"1" * 4301 + b"S\x1b[0n\x1b[?4c",
        b"\x1b[?" + b"1" * 4400 + b";0;256S\x1b[?4c",
    ],
    ids=["seven-digits", "5000-digits", "size-4301-digits", "item-4400-digits"],
)
def test_a_number_out_of_bounds_is_no_answer(replies: bytes) -> None:
    assert parse_replies(replies) == Answers(sixel=True)


def test_a_reply_out_of_bounds_on_a_terminal_is_ignored(on_pty) -> None:
    huge = b"\x1b[?2;0;" + b"9" * 5000 + b";1000S"
    run = on_pty(FakeTerminal({LARGEST: huge, STATUS: b"\x1b[0n", DA1: DA1_SIXEL}), [])
    assert run.ended() == 0
    assert run.process.stderr.read() == b""
    assert b"\x1bPq" in run.terminal.written
