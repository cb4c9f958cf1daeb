"""What the terminal says: its replies read back, a pseudo-terminal whose far side plays
the terminal (and tmux), and a real xterm on Xvfb."""

from __future__ import annotations

import ast
import dataclasses
import fcntl
import json
import os
import re
import shlex
import struct
import subprocess
import sys
import termios
import textwrap
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
from conftest import (
    AREA,
    BACKGROUND,
    CELL,
    CURSOR,
    DA1,
    DIRECT_COLOUR,
    LARGEST,
    PASSTHROUGH,
    REGISTERS,
    STATUS,
    TEXT_AREA,
    XTVERSION,
    FakeTerminal,
    require_tools,
)
from conftest import KITTY as KITTY_QUERY

from tavrine._describe import describe
from tavrine._replies import Answers, parse_replies
from tavrine._terminal import REPLY_TIMEOUT, WAYS, Terminal
from tavrine._terminals import KNOWN, by_environment, by_name, in_screen
from tavrine._tmux import passthrough as tmux_passthrough
from tavrine._tmux import screen_passthrough

# Replies as xterm 379 (-ti vt340, 256 colour registers, 80 x 24) and tmux 3.3a gave
# them here.

XTERM = {
    DA1: b"\x1b[?63;1;2;4;6;9;15;16;22;28c",
    STATUS: b"\x1b[0n",
    REGISTERS: b"\x1b[?1;0;256S",
    LARGEST: b"\x1b[?2;0;1000;1000S",
    AREA: b"\x1b[?2;0;480;312S",
    BACKGROUND: b"\x1b]11;rgb:ffff/ffff/ffff\x1b\\",
}
XTERM_WINSIZE = (24, 80, 484, 316)
TMUX_3_3_DA1 = b"\x1b[?1;2c"

XTERM_ANSWERS = Answers(
    sixel=True, colors=256, max_size=(1000, 1000), area=(480, 312), background=(255, 255, 255)
)


@pytest.mark.parametrize(
    ("replies", "expected"),
    [
        (b"".join(XTERM[q] for q in (REGISTERS, LARGEST, STATUS, AREA, BACKGROUND, DA1)),
         XTERM_ANSWERS),
        # mlterm 3.9: a cell and text area, but the picture size questions answered as
        # failures of item 1.
        (b"\x1b[6;22;10t\x1b[4;528;800t\x1b[?1;0;1024S\x1b[?1;3;0S\x1b[0n\x1b[?1;3;0S"
         b"\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?63;1;2;3;4;6;7;15;18;22;29c",
         Answers(sixel=True, cell=(10, 22), text_area=(800, 528), colors=1024,
                 background=(255, 255, 255))),
        # Attributes 14 and 42 are not 4.
        (b"\x1b[?62;14;42c", Answers(sixel=False)),
        (b"\x1b[?4c", Answers(sixel=True)),
        # Failures and errors, zero sizes: nothing learnt.
        (b"\x1b[?1;3;0S\x1b[?2;1;0S\x1b[0n\x1b[?2;0;0;312S\x1b[6;0;0t\x1b[?1;2c", Answers(False)),
        # Only the current area came back, after the status report.
        (b"\x1b[?1;0;16S\x1b[0n\x1b[?2;0;640;480S", Answers(colors=16, area=(640, 480))),
        # No status report: two sizes still go in the order asked, one alone goes nowhere.
        (b"\x1b[?2;0;1000;1000S\x1b[?2;0;480;312S", Answers(max_size=(1000, 1000),
                                                         area=(480, 312))),
        (b"\x1b[?2;0;1000;1000S", Answers()),
        # Background channels of 1 to 4 hex digits, BEL or ST, rgba from urxvt.
        (b"\x1b]11;rgb:8080/0000/ffff\x07", Answers(background=(128, 0, 255))),
        (b"\x1b]11;rgb:f/8/0\x1b\\", Answers(background=(255, 136, 0))),
        (b"\x1b]11;rgb:10/20/3\x07", Answers(background=(16, 32, 51))),
        (b"\x1b]11;rgb:123/fff/000\x07", Answers(background=(18, 255, 0))),
        (b"\x1b]11;rgba:0000/0000/0000/ffff\x1b\\", Answers(background=(0, 0, 0))),
        # An unterminated or malformed background reply is no answer.
        (b"\x1b]11;rgb:ffff/ffff/ffff", Answers()),
        (b"\x1b]11;rgb:fffff/ffff/ffff\x07", Answers()),
        # Keys typed while the replies came do not confuse them.
        (b"ls\r\x1b[A" + XTERM[DA1] + b"q", Answers(sixel=True)),
        # The cursor's position: row, then column.
        (b"\x1b[3;17R" + XTERM[DA1], Answers(sixel=True, cursor=(3, 17))),
        # kitty 0.26.5 and plain xterm 379, as they answered here: kitty's graphics
        # query, the 24-bit colour read back, XTVERSION.
        (b"\x1b_Gi=31;OK\x1b\\\x1bP1$r38:2:1:2:3m\x1b\\\x1bP>|kitty(0.26.5)\x1b\\\x1b[?62;c",
         Answers(sixel=False, kitty=True, name="kitty", version="0.26.5", direct_colour=True)),
        (b"\x1bP1$r0;38:2::1:2:3m\x1b\\\x1bP>|XTerm(379)\x1b\\"
         b"\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c",
         Answers(sixel=False, name="XTerm", version="379", direct_colour=True)),
        # A 256-colour terminal reads back the nearest palette entry; a refusal is no
        # answer; a kitty error is not the protocol answering yes.
        (b"\x1bP1$r0;38;5;16m\x1b\\\x1b[?62c", Answers(sixel=False, direct_colour=False)),
        (b"\x1bP0$r\x1b\\\x1b_Gi=31;EINVAL:bad\x1b\\\x1b[?62c", Answers(sixel=False)),
        (b"\x1bP>|WezTerm 20240203-110809-5046fc22\x1b\\\x1b[?65;4c",
         Answers(sixel=True, name="WezTerm", version="20240203-110809-5046fc22")),
        # Sizes no screen has are no answer: a cell over 1,000 pixels, a text area or a
        # graphics size over 65,535; those at the bounds are taken.
        (b"\x1b[6;999999;999999t\x1b[4;65536;800t\x1b[?2;0;65536;480S\x1b[0n"
         b"\x1b[?2;0;640;99999S", Answers()),
        (b"\x1b[6;1001;8t\x1b[4;65535;65535t\x1b[?2;0;65535;65535S\x1b[0n",
         Answers(text_area=(65535, 65535), max_size=(65535, 65535))),
        (b"\x1b[6;1000;1000t", Answers(cell=(1000, 1000))),
    ],
    ids=["xterm", "mlterm", "da1-14-42", "da1-4", "failures", "area-only", "no-marker",
         "one-size-no-marker", "bg-4", "bg-1", "bg-2", "bg-3", "bg-rgba", "bg-unterminated",
         "bg-5-digits", "typeahead", "cursor", "kitty", "plain-xterm", "256-colours", "refusals",
         "wezterm", "beyond-any-screen", "at-the-bounds", "largest-cell"],
)  # fmt: skip
def test_replies_are_read(replies: bytes, expected: Answers) -> None:
    assert parse_replies(replies) == expected


def wrapped(replies: dict[bytes, bytes]) -> dict[bytes, bytes]:
    """The outer terminal's answers to queries sent through tmux's passthrough."""
    return {tmux_passthrough(query)[len(b"\x1bPtmux;") : -2]: r for query, r in replies.items()}


@dataclass
class Run:
    terminal: dict[str, Any]
    seconds: float  # spent in terminal()
    pending: bytes  # what the shell would read next
    written: bytes


def run_on_pty(
    fake: FakeTerminal,
    winsize: tuple[int, int, int, int],
    call: str = "terminal()",
    *,
    linger: float = 0.0,
    env: dict[str, str] | None = None,
    background: bool = False,
) -> Run:
    """Calls `tavrine._terminal.<call>` in a program whose controlling terminal is the pty,
    then has a shell-like program read what input is left for it. `linger` keeps the first
    program running after the call, as one that goes on to draw would; `background` runs it
    outside the terminal's foreground process group."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", *winsize))
    program = textwrap.dedent(f"""
        import dataclasses, json, sys, time
        from tavrine import _terminal
        started = time.monotonic()
        result = _terminal.{call}
        seconds = time.monotonic() - started
        if dataclasses.is_dataclass(result):
            result = dataclasses.asdict(result)
        print(json.dumps({{"result": result, "seconds": seconds}}), file=sys.stderr)
        time.sleep({linger})
    """)
    group = 0 if background else None
    shell = textwrap.dedent(f"""
        import os, select, subprocess, sys, termios
        subprocess.run([sys.executable, "-c", {program!r}], process_group={group!r})
        settings = termios.tcgetattr(0)
        settings[3] &= ~(termios.ICANON | termios.ECHO)
        termios.tcsetattr(0, termios.TCSANOW, settings)
        pending = b""
        while select.select([0], [], [], 0.3)[0]:
            pending += os.read(0, 1024)
        print(repr(pending), file=sys.stderr)
    """)

    def own_terminal() -> None:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    stop = threading.Event()
    server = threading.Thread(target=fake.serve, args=(master, stop))
    server.start()
    # Neither tmux nor GNU screen, unless `env` says so.
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX") and k != "STY"}
    child_env["TERM"] = "xterm-256color"
    try:
        child = subprocess.run(
            [sys.executable, "-c", shell],
            stdin=slave,
            stdout=slave,
            stderr=subprocess.PIPE,
            preexec_fn=own_terminal,
            env={**child_env, **(env or {})},
            timeout=60,
            check=True,
        )
    finally:
        stop.set()
        server.join()
        fake.take_the_rest(master)
        os.close(slave)
        os.close(master)
    lines = child.stderr.decode().splitlines()
    assert len(lines) == 2, child.stderr.decode()
    report = json.loads(lines[0])
    pending = ast.literal_eval(lines[1])
    return Run(report["result"], report["seconds"], pending, bytes(fake.written))


def expect(**fields: Any) -> dict[str, Any]:
    """A Terminal as json gives it back: tuples as lists."""
    return json.loads(json.dumps(dataclasses.asdict(Terminal(**fields))))


XTERM_FACTS = dict(
    sixel=True, rows=24, columns=80, window=(484, 316), cell=(6, 13), colors=256,
    max_size=(1000, 1000), area=(480, 312), background=(255, 255, 255),
)  # fmt: skip
NOTHING_SAID = {"rows": 24, "columns": 80, "window": (484, 316), "cell": (6, 13)}


@pytest.mark.parametrize(
    ("replies", "winsize", "latency", "expected"),
    [
        # 484 x 316 includes xterm's border: the cell is still 6 x 13.
        (XTERM, XTERM_WINSIZE, 0.0, expect(**XTERM_FACTS)),
        # Answers a round trip away, well within the time allowed.
        (XTERM, XTERM_WINSIZE, 0.1, expect(**XTERM_FACTS)),
        # No pixels from the driver: the cell size answer, then the text area's.
        ({CELL: b"\x1b[6;22;10t", TEXT_AREA: b"\x1b[4;528;800t", DA1: b"\x1b[?4c"},
         (24, 80, 0, 0), 0.0,
         expect(sixel=True, rows=24, columns=80, window=(800, 528), cell=(10, 22))),
        ({CELL: b"\x1b[6;22;10t", DA1: b"\x1b[?4c"}, (24, 80, 0, 0), 0.0,
         expect(sixel=True, rows=24, columns=80, window=(800, 528), cell=(10, 22))),
        ({TEXT_AREA: b"\x1b[4;316;484t", DA1: b"\x1b[?4c"}, (24, 80, 0, 0), 0.0,
         expect(sixel=True, rows=24, columns=80, window=(484, 316), cell=(6, 13))),
        # A cell claimed larger than any screen's is no answer; so is one whose window, 80
        # columns of it, would be: no size is known.
        ({CELL: b"\x1b[6;999999;999999t", DA1: b"\x1b[?4c"}, (24, 80, 0, 0), 0.0,
         expect(sixel=True, rows=24, columns=80)),
        ({CELL: b"\x1b[6;1000;1000t", DA1: b"\x1b[?4c"}, (24, 80, 0, 0), 0.0,
         expect(sixel=True, rows=24, columns=80)),
        # Partial answers: only DA1, without 4; no size at all.
        ({DA1: b"\x1b[?62;22c"}, XTERM_WINSIZE, 0.0, expect(sixel=False, **NOTHING_SAID)),
        ({DA1: b"\x1b[?62;22c"}, (0, 0, 0, 0), 0.0, expect(sixel=False)),
        # Silent, and too slow: nothing learnt but the driver's size.
        ({}, XTERM_WINSIZE, 0.0, expect(**NOTHING_SAID)),
        (XTERM, XTERM_WINSIZE, 0.8, expect(**NOTHING_SAID)),
    ],
    ids=["xterm", "xterm-latency", "cell-and-text-area", "cell", "text-area",
         "cell-beyond-any-screen", "window-beyond-any-screen", "da1-only", "no-size", "silent",
         "slow"],
)  # fmt: skip
def test_probe(replies, winsize, latency, expected) -> None:
    # Replies later than the deadline come while the program goes on (drawing, say),
    # and must be gone by the time the shell reads the terminal.
    linger = 2.0 if latency > REPLY_TIMEOUT else 0.0
    run = run_on_pty(FakeTerminal(replies, latency), winsize, linger=linger)
    assert run.terminal == expected
    assert run.seconds < 2, "waited past the deadline"
    assert run.pending == b""


def test_asks_once_and_for_sizes_only_when_the_driver_has_no_pixels() -> None:
    run = run_on_pty(FakeTerminal(XTERM), XTERM_WINSIZE, "terminal() == _terminal.terminal()")
    assert run.terminal is True
    assert run.written.count(DA1) == 1
    assert CELL not in run.written and TEXT_AREA not in run.written
    # The status report sits between the two picture size questions, DA1 ends them all.
    assert run.written.index(LARGEST) < run.written.index(STATUS) < run.written.index(AREA)
    assert run.written.endswith(DA1)


@pytest.fixture
def fake_tmux(tmp_path: Path):
    """A `tmux` on PATH that prints the given line and exits with the given status, and
    the environment of a program in tmux's pane %3."""

    def make(shown: str, status: int = 0) -> dict[str, str]:
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir(exist_ok=True)
        script = bin_dir / "tmux"
        script.write_text(f'#!/bin/sh\necho "$@" >> {tmp_path}/asked\n'
                          f"printf '%s\\n' {shlex.quote(shown)}\nexit {status}\n")  # fmt: skip
        script.chmod(0o755)
        return {
            "PATH": f"{bin_dir}:{os.environ['PATH']}",
            "TMUX": "/tmp/tmux-1000/default,4242,0",
            "TMUX_PANE": "%3",
        }

    return make


TMUX_PANE = (23, 80, 480, 299)  # tmux gives the pane whole cells
IN_TMUX = {"rows": 23, "columns": 80, "window": (480, 299), "cell": (6, 13), "tmux": True}
THROUGH_TMUX = {**XTERM_FACTS, **IN_TMUX, "passthrough": True, "tmux_sixel": False}


TMUX_SIXEL_DA1 = b"\x1b[?1;2;4c"  # tmux 3.4+ built with sixel, whatever its client
# kitty 0.41.1, as it answered here through tmux 3.5a.
KITTY = {KITTY_QUERY: b"\x1b_Gi=31;OK\x1b\\", XTVERSION: b"\x1bP>|kitty(0.41.1)\x1b\\",
         DA1: b"\x1b[?62;c"}  # fmt: skip
THROUGH_TO_KITTY = {**IN_TMUX, "sixel": False, "kitty": True, "name": "kitty", "version": "0.41.1"}


# What tmux shows: allow-passthrough, pane_active, window_active, session_attached,
# the client's cell width and height, the pane's top and left, and the client's features.
@pytest.mark.parametrize(
    ("shown", "status", "replies", "passes", "expected"),
    [
        # Passthrough on: the graphics facts are the outer xterm's, tmux says no sixel.
        # A pane of a split window: its top left cell in the outer terminal too.
        ("1 1 1 1 6 13 12 41 256,RGB,clipboard", 0, {DA1: TMUX_3_3_DA1, **wrapped(XTERM)}, True,
         expect(**THROUGH_TMUX)),
        ("all 1 1 2 6 13 0 0 256,RGB", 0, {DA1: TMUX_3_3_DA1, **wrapped(XTERM)}, True,
         expect(**THROUGH_TMUX)),
        # Passthrough off: only tmux is asked.
        ("0 1 1 1 6 13 0 0 256,RGB", 0, {DA1: TMUX_3_3_DA1, **wrapped(XTERM)}, False,
         expect(sixel=False, **IN_TMUX, passthrough=False, tmux_sixel=False)),
        # tmux built with sixel draws it itself for a client whose terminal has it (its
        # features say so), at a cell size it knows ...
        ("off 1 1 1 6 13 0 0 256,RGB,sixel", 0,
         {DA1: TMUX_SIXEL_DA1, REGISTERS: b"\x1b[?1;0;256S"}, False,
         expect(sixel=True, colors=256, **IN_TMUX, passthrough=False, tmux_sixel=True)),
        # ... and not in kitty or Ghostty, nor at an unknown cell size, whatever its device
        # attributes say: it would draw its box of + instead.
        ("off 1 1 1 6 13 0 0 256,RGB", 0, {DA1: TMUX_SIXEL_DA1}, False,
         expect(sixel=False, **IN_TMUX, passthrough=False, tmux_sixel=False)),
        ("off 1 1 1 0 0 0 0 256,RGB,sixel", 0, {DA1: TMUX_SIXEL_DA1}, False,
         expect(sixel=False, **IN_TMUX, passthrough=False, tmux_sixel=False)),
        # With passthrough on, kitty beyond it is asked and drawn in its own way.
        ("on 1 1 1 6 13 0 0 256,RGB,clipboard,title", 0, {DA1: TMUX_SIXEL_DA1, **wrapped(KITTY)},
         True, expect(**THROUGH_TO_KITTY, passthrough=True, tmux_sixel=False)),
        # A client without 24-bit colour: tmux would turn it into one of 256.
        ("on 1 1 1 6 13 0 0 256,clipboard", 0, {DA1: TMUX_3_3_DA1, **wrapped(KITTY)},
         True, expect(**THROUGH_TO_KITTY, passthrough=True, tmux_sixel=False)),
        # Not the pane the outer terminal's replies would be typed into: tmux alone.
        ("1 0 1 1 6 13 0 0 256,RGB", 0, {DA1: TMUX_3_3_DA1, **wrapped(XTERM)}, True,
         expect(**IN_TMUX, passthrough=True, tmux_sixel=False)),
        ("1 1 0 1 6 13 0 0 256,RGB", 0, {DA1: TMUX_3_3_DA1, **wrapped(XTERM)}, True,
         expect(**IN_TMUX, passthrough=True, tmux_sixel=False)),
        # tmux does not say: the outer terminal's answers coming through tell.
        ("", 1, {DA1: TMUX_3_3_DA1, **wrapped(XTERM)}, True, expect(**THROUGH_TMUX)),
        ("", 1, {DA1: TMUX_3_3_DA1, **wrapped(XTERM)}, False,
         expect(**IN_TMUX, tmux_sixel=False)),
        # ... nor of its client's features: tmux built with sixel is not taken to draw it.
        ("", 1, {DA1: TMUX_SIXEL_DA1, **wrapped(KITTY)}, True,
         expect(**THROUGH_TO_KITTY, passthrough=True)),
    ],
    ids=["on", "all", "off", "off-tmux-sixel", "off-tmux-sixel-in-kitty",
         "off-tmux-sixel-cell-unknown", "tmux-sixel-through-to-kitty", "no-rgb", "inactive-pane",
         "inactive-window", "unknown-answered", "unknown-silent", "unknown-tmux-sixel"],
)  # fmt: skip
def test_probe_in_tmux(fake_tmux, tmp_path: Path, shown, status, replies, passes, expected):
    fake = FakeTerminal(replies, passthrough=passes)
    run = run_on_pty(fake, TMUX_PANE, env=fake_tmux(shown, status))
    origin = [int(side) for side in shown.split(" ")[6:8]] if status == 0 else None
    rgb = "RGB" in shown.split(" ")[8].split(",") if status == 0 else None
    assert run.terminal == {**expected, "pane_origin": origin, "tmux_rgb": rgb}
    assert run.pending == b""
    assert (tmp_path / "asked").read_text().startswith("display -p -t %3 ")
    asked_through = b"\x1bPtmux;" in run.written
    assert asked_through == (
        status != 0 or shown.split(" ")[:3] in (["1", "1", "1"], ["all", "1", "1"],
                                                ["on", "1", "1"])
    )  # fmt: skip
    # Nothing meant for the outer terminal reaches tmux unwrapped: tmux would take
    # kitty's query for the pane's title.
    unwrapped = PASSTHROUGH.sub(b"", run.written)
    assert KITTY_QUERY not in unwrapped and DIRECT_COLOUR not in unwrapped


def test_in_tmux_the_cell_is_the_clients(fake_tmux) -> None:
    # A pane made before a client attached keeps tmux's default of 16 x 32 pixels a cell.
    env = fake_tmux("1 1 1 1 6 13 0 0 256,RGB")
    fake = FakeTerminal({DA1: TMUX_3_3_DA1, **wrapped(XTERM)})
    run = run_on_pty(fake, (11, 80, 1280, 352), env=env)
    assert (run.terminal["window"], run.terminal["cell"]) == ([480, 143], [6, 13])
    assert CELL not in run.written


SCREEN_DA1 = b"\x1b[?1;2c"  # GNU screen 4.9.0, as it answered here
IN_SCREEN = {"STY": "4242.pts-0.host", "TERM": "screen.xterm-256color"}
# What screen 4.9.0 hands on unwrapped, and what it takes for its own: a device control
# string's content goes on as text, an application program command sets its status line.
SCREEN_PACKET = re.compile(rb"\x1bP(?:[^\x1b]|\x1b[^\\])*\x1b\\")
# screen's own answers: its cursor, and its DA1 to the query before the first packet
# (the one inside a packet is the outer terminal's to answer).
SCREEN_ITSELF = {CURSOR: b"\x1b[1;1R", DA1 + b"\x1bP": SCREEN_DA1}


def through_screen(outer: dict[bytes, bytes]) -> dict[bytes, bytes]:
    """screen's own answers, and the outer terminal's to the questions as screen's
    passthrough wraps them: each as its packets show it, and the last two (XTVERSION,
    then DA1) by the end of the packet that holds them."""
    replies = dict(SCREEN_ITSELF)
    for query, reply in outer.items():
        if query not in (XTVERSION, DA1):
            replies[screen_passthrough(query)[2:-2]] = reply
    replies[XTVERSION + DA1 + b"\x1b\\"] = outer.get(XTVERSION, b"") + outer[DA1]
    return replies


@pytest.mark.parametrize(
    ("env", "expected"),
    [
        ({"STY": "4242.pts-0.host"}, True),
        ({"TERM": "screen.xterm-256color"}, True),
        # Over ssh from inside screen: TERM goes along, STY does not.
        ({"TERM": "screen-256color"}, True),
        # tmux sets TERM=screen too; a tmux inside screen is the one written to.
        ({"TERM": "screen", "TMUX": "/tmp/tmux-0/default,1,0"}, False),
        ({"STY": "4242.pts-0.host", "TMUX": "/tmp/tmux-0/default,1,0"}, False),
        ({"TERM": "xterm-256color"}, False),
    ],
    ids=["sty", "term", "term-over-ssh", "tmux-term", "tmux-in-screen", "neither"],
)  # fmt: skip
def test_screen_is_known_by_its_environment(monkeypatch, env, expected) -> None:
    clear_terminal_names(monkeypatch)
    monkeypatch.setenv("KITTY_WINDOW_ID", "1")
    for variable, value in env.items():
        monkeypatch.setenv(variable, value)
    assert in_screen() is expected
    # The terminal beyond screen counts only for what goes through its passthrough.
    beyond = by_name("kitty")
    assert by_environment() == (None if expected or "TMUX" in env else beyond)
    assert by_environment(beyond_multiplexer=True) == beyond


@pytest.mark.parametrize(
    ("replies", "expected"),
    [
        # The outer xterm asked through screen; screen's window has the driver's size.
        (through_screen({**XTERM, XTVERSION: b"\x1bP>|XTerm(379)\x1b\\"}),
         expect(**XTERM_FACTS, screen=True, name="XTerm", version="379")),
        (through_screen(KITTY),
         expect(**NOTHING_SAID, screen=True, sixel=False, kitty=True, name="kitty",
                version="0.41.1")),
        # Nothing came through (a detached screen, or one inside another): only screen's
        # own answers.
        (SCREEN_ITSELF, expect(**NOTHING_SAID, screen=True)),
        # TERM=screen, but what answered named itself: tmux reached over ssh, which drops
        # the wrapped questions and is taken for what it said.
        ({**SCREEN_ITSELF, XTVERSION + DA1 + b"\x1bP": b"\x1bP>|tmux 3.3a\x1b\\" + SCREEN_DA1},
         expect(**NOTHING_SAID, sixel=False, name="tmux", version="3.3a")),
    ],
    ids=["xterm", "kitty", "nothing-through", "named-not-screen"],
)  # fmt: skip
def test_probe_through_screen(replies, expected) -> None:
    run = run_on_pty(FakeTerminal(replies), XTERM_WINSIZE, env=IN_SCREEN)
    assert run.terminal == expected
    assert run.pending == b""
    # Nothing meant for the outer terminal reaches screen unwrapped.
    unwrapped = SCREEN_PACKET.sub(b"", run.written)
    assert KITTY_QUERY not in unwrapped and BACKGROUND not in unwrapped
    assert DIRECT_COLOUR not in run.written
    assert unwrapped.endswith(CURSOR + XTVERSION + DA1)


def test_describe_says_screen_stands_between() -> None:
    lines = describe(Terminal(**XTERM_FACTS, screen=True)).splitlines()
    assert (
        lines[lines.index("tmux: no") + 1] == "GNU screen: yes (graphics through its passthrough)"
    )


def test_asks_nothing_from_the_background() -> None:
    # Setting the terminal's modes from the background would stop the program.
    run = run_on_pty(FakeTerminal(XTERM), XTERM_WINSIZE, "terminal()", background=True)
    assert run.written == b""
    assert run.terminal == expect(**NOTHING_SAID)


def test_no_controlling_terminal() -> None:
    program = "import tavrine; print(tavrine.terminal() == tavrine.Terminal())"
    child = subprocess.run(
        [sys.executable, "-c", program],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        start_new_session=True,
        env={k: v for k, v in os.environ.items() if not k.startswith("TMUX")},
        check=True,
    )
    assert child.stdout == "True\n"


def test_describe(monkeypatch) -> None:
    clear_terminal_names(monkeypatch)
    for hint in ("TAVRINE_PROTOCOL", "COLORTERM"):
        monkeypatch.delenv(hint, raising=False)
    full = Terminal(**XTERM_FACTS, tmux=True, passthrough=False, tmux_sixel=True)
    assert describe(full).splitlines() == [
        "sixel: yes",
        "size: 80 columns, 24 rows",
        "window: 484 x 316 pixels",
        "cell: 6 x 13 pixels",
        "colour registers: 256",
        "largest picture: 1000 x 1000 pixels",
        "graphics area: 480 x 312 pixels",
        "background: #ffffff",
        "tmux: yes",
        "tmux passthrough: off (tavrine turns it on for the pane to draw)",
        "tmux draws sixel itself: yes",
        "kitty placeholders: no",
        "terminal: unknown",
        "kitty graphics: unknown",
        "24-bit colour: yes",
        "ways: sixel, blocks",
        "chosen: sixel",
    ]
    # Not asked through a tmux without passthrough, kitty's protocol is unknown; not
    # answered by a terminal that answered, it is a no.
    assert "kitty graphics: no" in describe(Terminal(sixel=True)).splitlines()
    assert describe(Terminal()).splitlines() == [
        "sixel: unknown",
        "size: unknown columns, unknown rows",
        "window: unknown",
        "cell: unknown",
        "colour registers: unknown",
        "largest picture: unknown",
        "graphics area: unknown",
        "background: unknown",
        "tmux: no",
        "terminal: unknown",
        "kitty graphics: unknown",
        "24-bit colour: unknown",
        "ways: unknown",
        "chosen: sixel (the terminal said nothing)",
    ]
    # A terminal's name is shown as it said it, its control characters escaped; the way
    # asked for is the one chosen, with what asked for it.
    kitty = Terminal(sixel=False, kitty=True, name="kitty\x1b]2;x\x07", version="0.26.5")
    for protocol, chosen in [(None, "kitty"), ("auto", "kitty"), ("blocks", "blocks (--protocol)")]:
        lines = describe(kitty, protocol).splitlines()
        assert lines[-5:] == [
            "terminal: kitty\\x1b]2;x\\x07 0.26.5",
            "kitty graphics: yes",
            "24-bit colour: unknown",
            "ways: kitty, blocks",
            f"chosen: {chosen}",
        ]
    monkeypatch.setenv("TAVRINE_PROTOCOL", "iterm2")
    assert describe(kitty).splitlines()[-1] == "chosen: iterm2 (TAVRINE_PROTOCOL)"
    assert describe(kitty, "auto").splitlines()[-1] == "chosen: kitty"


def terminal_in_xterm(
    display: str, tmp_path: Path, xterm_options: list[str], *, geometry: str, in_tmux=False
) -> dict[str, Any]:
    """What `tavrine.terminal()` says in a real xterm on `display`, perhaps in tmux."""
    result, done = tmp_path / "terminal.json", tmp_path / "done"
    program = (
        "import dataclasses, json, sys, tavrine; "
        "json.dump(dataclasses.asdict(tavrine.terminal()), open(sys.argv[1], 'w'))"
    )
    command = f"{sys.executable} -c {shlex.quote(program)} {result}"
    socket = tmp_path / "tmux.socket"
    if in_tmux:
        config = tmp_path / "tmux.conf"
        config.write_text("set -g allow-passthrough on\n")
        command = f"tmux -S {socket} -f {config} new-session {shlex.quote(command)}"
    xterm = subprocess.Popen(
        ["xterm", "-ti", "vt340", *xterm_options, "-geometry", geometry,
         "-e", "sh", "-c", f"{command}; touch {done}; sleep 60"],
        env={**{k: v for k, v in os.environ.items() if not k.startswith("TMUX")},
             "DISPLAY": display},
    )  # fmt: skip
    try:
        deadline = time.monotonic() + 60
        while not done.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert result.exists(), "terminal() did not finish in xterm"
        return json.loads(result.read_text())
    finally:
        xterm.kill()
        xterm.wait()
        if in_tmux:
            subprocess.run(["tmux", "-S", str(socket), "kill-server"], capture_output=True)


@pytest.mark.parametrize(
    ("options", "colors"),
    [(["-bg", "#102030"], None), (["-bg", "#102030", "-xrm", "XTerm*numColorRegisters: 256"], 256)],
    ids=["default-resources", "256-registers"],
)
def test_real_xterm(display: str, tmp_path: Path, options, colors) -> None:
    t = terminal_in_xterm(display, tmp_path, options, geometry="70x20+0+0")
    # The graphics limit is xterm's default either way.
    assert (t["sixel"], t["max_size"], t["background"]) == (True, [1000, 1000], [16, 32, 48])
    assert t["colors"] == colors or (colors is None and t["colors"] >= 256)
    assert (t["rows"], t["columns"], t["tmux"], t["passthrough"]) == (20, 70, False, None)
    # The driver's pixels include a border of 2 on each side; the cell stays whole, and
    # 70 x 20 cells of it are the graphics area xterm gives.
    (width, height), (cell_width, cell_height) = t["window"], t["cell"]
    assert t["area"] == [70 * cell_width, 20 * cell_height]
    assert (width - 70 * cell_width, height - 20 * cell_height) == (4, 4)


def test_real_xterm_through_tmux(display: str, tmp_path: Path) -> None:
    require_tools("tmux")
    options = ["-xrm", "XTerm*numColorRegisters: 256"]
    t = terminal_in_xterm(display, tmp_path, options, geometry="70x20+0+0", in_tmux=True)
    # The outer xterm's answers came through; the size is the pane's, its status line
    # taking one row off, in whole cells.
    expected = {"sixel": True, "colors": 256, "max_size": [1000, 1000], "rows": 19}
    assert {key: t[key] for key in expected} == expected
    assert (t["tmux"], t["passthrough"], t["background"]) == (True, True, [255, 255, 255])
    assert t["tmux_sixel"] is not None
    assert t["window"] == [70 * t["cell"][0], 19 * t["cell"][1]]


def answered(replies: bytes, **fields: Any) -> Terminal:
    """The Terminal a terminal giving these replies makes, outside tmux unless `fields`
    say otherwise."""
    answers = parse_replies(replies)
    said = {"sixel": answers.sixel, "kitty": answers.kitty, "name": answers.name,
            "version": answers.version}  # fmt: skip
    return Terminal(**(said | fields))


KITTY_OK = b"\x1b_Gi=31;OK\x1b\\"


def xtversion(text: bytes) -> bytes:
    return b"\x1bP>|" + text + b"\x1b\\"


# The survey of the terminals in use: each one's replies (kitty's query answered, XTVERSION,
# DA1) or, asked nothing or silent, its environment, and the ways tavrine takes in it.
@pytest.mark.parametrize(
    ("replies", "env", "fields", "ways", "way"),
    [
        # xterm -ti vt340; plain xterm, named: what it inherited says nothing more.
        (b"\x1b[?63;1;2;4;6;9;15;22c", {}, {}, ("sixel", "blocks"), "sixel"),
        (xtversion(b"XTerm(379)") + b"\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c",
         {"VTE_VERSION": "7600", "LC_TERMINAL": "iTerm2"}, {}, ("blocks",), "blocks"),
        # kitty, answered (0.26.5 here) or only by its environment, under tmux too.
        (KITTY_OK + xtversion(b"kitty(0.26.5)") + b"\x1b[?62;c", {}, {}, ("kitty", "blocks"),
         "kitty"),
        (b"", {"TERM": "xterm-kitty"}, {}, ("blocks",), "kitty"),
        (b"", {"KITTY_WINDOW_ID": "1", "TMUX": "/tmp/tmux-0/default,1,0"},
         {"tmux": True, "passthrough": True}, ("blocks",), "kitty"),
        (b"", {"KITTY_PID": "4242"}, {}, ("blocks",), "kitty"),
        # Ghostty: kitty's protocol only.
        (KITTY_OK + xtversion(b"ghostty 1.1.3") + b"\x1b[?62;22c", {}, {}, ("kitty", "blocks"),
         "kitty"),
        (b"", {"TERM": "xterm-ghostty"}, {}, ("blocks",), "kitty"),
        (b"", {"TERM_PROGRAM": "ghostty"}, {}, ("blocks",), "kitty"),
        # WezTerm and iTerm2: iTerm2's inline images before their sixel (and WezTerm's
        # kitty protocol), by XTVERSION or the environment.
        (KITTY_OK + xtversion(b"WezTerm 20240203-110809-5046fc22") + b"\x1b[?65;4;6;18;22c", {},
         {}, ("iterm2", "sixel", "kitty", "blocks"), "iterm2"),
        (b"\x1b[?65;4;6;18;22c", {"TERM_PROGRAM": "WezTerm"}, {}, ("iterm2", "sixel", "blocks"),
         "iterm2"),
        (b"", {"TERM_PROGRAM": "WezTerm"}, {}, ("iterm2", "blocks"), "iterm2"),
        (xtversion(b"iTerm2 3.5.0") + b"\x1b[?62;1;2;4;6;22;28c", {}, {},
         ("iterm2", "sixel", "blocks"), "iterm2"),
        (b"\x1b[?62;1;2;4;6;22;28c", {"TERM_PROGRAM": "iTerm.app"}, {},
         ("iterm2", "sixel", "blocks"), "iterm2"),
        (b"\x1b[?62;22c", {"LC_TERMINAL": "iTerm2"}, {}, ("iterm2", "blocks"), "iterm2"),
        # mintty says it has sixel, its first; its images are known by its name.
        (b"\x1b[?64;4c", {"TERM_PROGRAM": "mintty"}, {}, ("sixel", "iterm2", "blocks"), "sixel"),
        # Konsole answers kitty's query too; sixel first.
        (KITTY_OK + xtversion(b"Konsole 24.02.2") + b"\x1b[?62;1;4c", {}, {},
         ("sixel", "kitty", "blocks"), "sixel"),
        (b"", {"KONSOLE_VERSION": "240202"}, {}, ("blocks",), "sixel"),
        # Windows Terminal 1.22+: no XTVERSION.
        (b"\x1b[?61;4;6;7;14;21;22;23;24;28;32;42c", {"WT_SESSION": "1c2d"}, {},
         ("sixel", "blocks"), "sixel"),
        (b"", {"WT_SESSION": "1c2d", "VTE_VERSION": "7600"}, {}, ("blocks",), "sixel"),
        # VS Code with its images on and off; by its environment alone, text cells.
        (xtversion(b"xterm.js(5.5.0)") + b"\x1b[?62;4;9;22c", {}, {}, ("sixel", "blocks"),
         "sixel"),
        (b"\x1b[?1;2c", {"TERM_PROGRAM": "vscode"}, {}, ("blocks",), "blocks"),
        (b"", {"TERM_PROGRAM": "vscode"}, {}, ("blocks",), "blocks"),
        # GNOME Terminal and VTE: sixel only in builds that say so.
        (xtversion(b"VTE(7600)") + b"\x1b[?61;1;21;22;28c", {}, {}, ("blocks",), "blocks"),
        (xtversion(b"VTE(7600)") + b"\x1b[?61;1;4;21;22;28c", {}, {}, ("sixel", "blocks"),
         "sixel"),
        (b"", {"VTE_VERSION": "7600"}, {}, ("blocks",), "blocks"),
        # Rio; its TERM outranks a variable inherited from the terminal it was started in.
        (xtversion(b"Rio 0.2.10") + b"\x1b[?62;4;6;22;52c", {}, {}, ("sixel", "blocks"), "sixel"),
        (b"", {"TERM": "rio", "VTE_VERSION": "7600"}, {}, ("blocks",), "sixel"),
        # Warp: kitty's protocol, by its environment.
        (b"", {"TERM_PROGRAM": "WarpTerminal"}, {}, ("blocks",), "kitty"),
        # Zellij 0.45 on a sixel host, another host, and kitty (whose query it passes on).
        (xtversion(b"Zellij(0.45.0)") + b"\x1b[?62;4;52c", {"ZELLIJ": "0"}, {},
         ("sixel", "blocks"), "sixel"),
        (xtversion(b"Zellij(0.45.0)") + b"\x1b[?62;52c", {"ZELLIJ": "0"}, {}, ("blocks",),
         "blocks"),
        (KITTY_OK + xtversion(b"Zellij(0.45.0)") + b"\x1b[?62;52c", {"ZELLIJ": "0"}, {},
         ("kitty", "blocks"), "kitty"),
        # foot.
        (xtversion(b"foot(1.16.2)") + b"\x1b[?62;4;22c", {}, {}, ("sixel", "blocks"), "sixel"),
        (b"", {"TERM": "foot", "KITTY_WINDOW_ID": "1"}, {}, ("blocks",), "sixel"),
        # tmux built with sixel draws it itself where it says so (`tmux_sixel`), else the
        # terminal beyond it is drawn in its own way; with passthrough off, only tmux draws.
        (b"", {}, {"sixel": False, "tmux": True, "passthrough": True, "tmux_sixel": True},
         ("sixel", "blocks"), "sixel"),
        (KITTY_OK + xtversion(b"kitty(0.41.1)") + b"\x1b[?62;c", {},
         {"tmux": True, "passthrough": True, "tmux_sixel": False}, ("kitty", "blocks"), "kitty"),
        (xtversion(b"tmux 3.5a") + b"\x1b[?1;2;4c", {"KITTY_WINDOW_ID": "1"},
         {"sixel": False, "tmux": True, "passthrough": False, "tmux_sixel": False}, ("blocks",),
         "blocks"),
        # Silent and unknown: sixel, as before other ways were drawn.
        (b"", {}, {}, ("blocks",), "sixel"),
    ],
    ids=["xterm", "plain-xterm-named", "kitty", "kitty-term", "kitty-under-tmux", "kitty-pid",
         "ghostty", "ghostty-term", "ghostty-term-program", "wezterm", "wezterm-env-answered",
         "wezterm-env", "iterm2", "iterm2-env-answered", "iterm2-over-ssh", "mintty", "konsole",
         "konsole-env", "windows-terminal", "windows-terminal-env", "vscode-images-on",
         "vscode-images-off", "vscode-env", "vte", "vte-sixel-build", "vte-env", "rio",
         "rio-env", "warp-env", "zellij-sixel-host", "zellij", "zellij-kitty-host", "foot",
         "foot-env", "tmux-draws-sixel", "tmux-sixel-in-kitty", "tmux-passthrough-off",
         "silent"],
)  # fmt: skip
def test_the_way_chosen_for_a_terminal(monkeypatch, replies, env, fields, ways, way) -> None:
    clear_terminal_names(monkeypatch)
    for variable, value in env.items():
        monkeypatch.setenv(variable, value)
    t = answered(replies, **fields)
    assert (t.ways, t.way) == (ways, way)


def clear_terminal_names(monkeypatch) -> None:
    for known in KNOWN:
        for variable, _ in known.environment:
            monkeypatch.delenv(variable, raising=False)
    monkeypatch.delenv("TMUX", raising=False)
    monkeypatch.delenv("STY", raising=False)


@pytest.mark.parametrize("known", KNOWN, ids=[known.name for known in KNOWN])
def test_each_known_terminal_is_found_by_every_sign_of_it(monkeypatch, known) -> None:
    # No row is hidden behind another: each name and each variable finds its own.
    assert known.way in WAYS
    assert all(by_name(name) == known for name in known.names)
    for variable, value in known.environment:
        clear_terminal_names(monkeypatch)
        monkeypatch.setenv(variable, value or "1")
        assert by_environment() == known, variable
