"""The command on a terminal: a pseudo-terminal whose far side plays the terminal (and
tmux), answering queries or not; what the command writes there, where it leaves the
cursor, what it says on standard error."""

from __future__ import annotations

import fcntl
import os
import re
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest
from conftest import (
    BACKGROUND,
    CELL,
    CURSOR,
    DA1,
    DATA,
    LARGEST,
    STATUS,
    TEXT_AREA,
    FakeTerminal,
    screen_forwards,
)
from PIL import Image

from tavrine._display import KEPT_ON
from tavrine._terminals import KNOWN
from tavrine._tmux import passthrough as tmux_passthrough
from tavrine._ways.sixel import rows_covered

DA1_SIXEL = b"\x1b[?63;1;2;4;6;9;15;22c"
DA1_NO_SIXEL = b"\x1b[?62;22c"
ASTRONAUT = DATA / "astronaut.png"  # 128 x 128
# Whatever terminal the tests run in, the command sees only the fake one: no variable in
# the environment names a terminal (an empty one names none), nor GNU screen.
NO_TERMINAL_NAMED = {variable: "" for known in KNOWN for variable, _ in known.environment} | {
    "TERM": "xterm-256color",
    "STY": "",
}


@dataclass
class Run:
    status: int
    written: bytes
    stderr: str
    seconds: float


def run_on_pty(
    terminal: FakeTerminal,
    args: list[str],
    winsize: tuple[int, int, int, int],
    *,
    then: str = "",
    env: dict[str, str] | None = None,
    program: str = "-m tavrine",
) -> Run:
    """Runs `python -m tavrine ARGS` (or another `program`) with the pty as its
    controlling terminal and all its standard streams but standard error; `then` is
    Python run afterwards on the same tty, as the shell would. Ctrl-C typed reaches the
    command only."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", *winsize))

    def own_terminal() -> None:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    script = (
        "import signal, subprocess, sys\n"
        # A handler, unlike SIG_IGN, is not inherited: the command gets Ctrl-C as usual.
        "signal.signal(signal.SIGINT, lambda *_: None)\n"
        f"status = subprocess.call([sys.executable, *{program.split()!r}, *{args!r}])\n"
        f"{then}\n"
        "sys.exit(status % 256)\n"
    )
    environment = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
    environment |= NO_TERMINAL_NAMED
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
            env=environment | (env or {}),
            timeout=60,
        )
        seconds = time.monotonic() - started
    finally:
        stop.set()
        server.join()
        terminal.take_the_rest(master)
        os.close(slave)
        os.close(master)
    return Run(child.returncode, bytes(terminal.written), child.stderr.decode(), seconds)


def raster(written: bytes) -> str:
    match = re.search(rb'\x1bPq"1;1;(\d+);(\d+)', written)
    assert match, written[:200]
    return f"{int(match[1])}x{int(match[2])}"


def below(rows: int) -> bytes:
    """Back to the picture's top left corner, then down past its rows."""
    return b"\x1b8\x1b[%dB\r" % rows


def make_room(rows: int) -> bytes:
    """The newlines that scroll first, as the terminal driver passes them on."""
    return b"\r" + b"\r\n" * rows + b"\x1b[%dA\x1b7" % rows


@pytest.mark.parametrize(
    ("winsize", "replies", "size", "rows"),
    [
        # The pty's pixel fields: 7 x 13 cells, 9 rows of 13 pixels hold 19 bands (114).
        ((10, 40, 300, 130), {DA1: DA1_SIXEL}, "114x114", 9),
        # No pixel fields: the cell size answer; 11 rows of 10 pixels, 18 bands.
        ((12, 20, 0, 0), {CELL: b"\x1b[6;10;5t", DA1: DA1_SIXEL}, "100x100", 11),
        # Only the text area: 90 x 60 pixels for 6 rows of 20 columns, 4 x 10 cells.
        ((6, 20, 0, 0), {TEXT_AREA: b"\x1b[4;60;90t", DA1: DA1_SIXEL}, "48x48", 5),
        # The largest picture the terminal takes bounds the window's room.
        (
            (50, 100, 1000, 800),
            {LARGEST: b"\x1b[?2;0;90;80S", STATUS: b"\x1b[0n", DA1: DA1_SIXEL},
            "80x80",
            6,
        ),
        # Larger than the picture: never scaled up.
        ((50, 100, 1000, 800), {DA1: DA1_SIXEL}, "128x128", 9),
    ],
    ids=["pixel-fields", "cell-size", "text-area", "max-size", "large-window"],
)
def test_fits_and_leaves_the_cursor_below_the_picture(winsize, replies, size, rows) -> None:
    run = run_on_pty(FakeTerminal(replies), [str(ASTRONAUT)], winsize)
    assert (run.status, run.stderr) == (0, "")
    assert raster(run.written) == size
    # Room made first, so that drawing scrolls nothing; then wherever the terminal left
    # the cursor (xterm on the last row, mlterm and Konsole below it), the row below.
    picture = run.written[run.written.index(b"\x1bPq") :]
    assert run.written.endswith(make_room(rows) + picture)
    assert picture.endswith(b"\x1b\\" + below(rows))


@pytest.mark.parametrize(
    ("options", "size", "indent"),
    [
        # Cells of 6 x 13; 23 rows of 13 pixels hold 49 bands: a room of 480 x 294.
        (["--width", "50%"], "240x240", b""),
        (["-H", "50%"], "147x147", b""),
        (["--size", "10x5"], "60x60", b""),  # 65 pixels high: 10 whole bands
        (["--size", "x5", "--upscale"], "60x60", b""),
        (["--upscale"], "294x294", b""),
        # 128 pixels take 22 of the 80 columns: 29 on the left.
        (["--center"], "128x128", b"\r\x1b[29C"),
    ],
)
def test_sizes_by_the_window_and_centring(options: list[str], size: str, indent: bytes) -> None:
    run = run_on_pty(FakeTerminal({DA1: DA1_SIXEL}), [*options, str(ASTRONAUT)], (24, 80, 480, 312))
    assert (run.status, run.stderr) == (0, "")
    assert raster(run.written) == size
    rows = rows_covered(int(size.split("x")[1]), 13)
    assert make_room(rows).replace(b"\x1b7", indent + b"\x1b7") in run.written


@pytest.mark.parametrize(("column", "lead"), [(b"1", b""), (b"10", b"\r\n")])
def test_text_before_the_picture_on_its_line_is_not_drawn_over(column: bytes, lead: bytes):
    # `printf 'caption: '; tavrine x.png`: the cursor, asked with the other questions, is
    # not at the start of its line, so the picture starts on the next.
    replies = {CURSOR: b"\x1b[5;" + column + b"R", DA1: DA1_SIXEL}
    run = run_on_pty(FakeTerminal(replies), [str(ASTRONAUT)], (24, 80, 480, 312))
    assert (run.status, run.stderr) == (0, "")
    assert run.written.count(CURSOR) == 1
    picture = run.written[run.written.index(b"\x1bPq") :]
    assert run.written.endswith(DA1 + lead + make_room(11) + picture)


def test_show_asks_where_the_cursor_is_each_time(tmp_path: Path) -> None:
    script = tmp_path / "twice.py"
    script.write_text(
        "import sys, tavrine\n"
        "tavrine.show(sys.argv[1])\n"
        "print('label: ', end='', flush=True)\n"
        "tavrine.show(sys.argv[1])\n"
    )
    replies = {CURSOR: b"\x1b[5;8R", DA1: DA1_SIXEL}
    run = run_on_pty(
        FakeTerminal(replies), [str(ASTRONAUT)], (24, 80, 480, 312), program=str(script)
    )
    assert (run.status, run.stderr) == (0, "")
    assert run.written.count(CURSOR) == 2
    # Each time the terminal says column 8: each picture starts on a line of its own.
    assert run.written.count(b"\r\n" + make_room(11)) == 2


def test_a_preview_at_a_cell_asks_nothing_and_puts_the_cursor_back() -> None:
    # As lf passes it: the pane's size and place in cells; 6 x 13 pixels a cell from the
    # driver. 20 x 10 cells hold 120 x 126 pixels: the 128 x 128 picture at 120 x 120.
    args = ["--at", "40,2", "--size", "20x10", "--clear", str(ASTRONAUT)]
    run = run_on_pty(FakeTerminal({DA1: DA1_SIXEL}), args, (24, 80, 480, 312))
    assert (run.status, run.stderr) == (0, "")
    assert raster(run.written) == "120x120"
    erase = b"".join(b"\x1b[%d;41H\x1b[20X" % row for row in range(3, 13))
    stream = run.written[run.written.index(b"\x1bPq") :]
    assert run.written == b"\x1b7" + erase + b"\x1b[3;41H" + stream
    assert stream.endswith(b"\x1b\\\x1b8")


def test_a_preview_in_screen_goes_through_its_passthrough_asking_nothing() -> None:
    # kitty beyond screen, known by the variable it set before screen started.
    env = {"STY": "4242.pts-0.host", "TERM": "screen.xterm-256color", "KITTY_WINDOW_ID": "1"}
    args = ["--at", "40,2", "--size", "20x10", str(ASTRONAUT)]
    run = run_on_pty(FakeTerminal({DA1: DA1_SIXEL}), args, (24, 80, 480, 312), env=env)
    assert (run.status, run.stderr) == (0, "")
    assert run.written.startswith(b"\x1b7\x1b[3;41H") and run.written.endswith(b"\x1b8")
    handed_on, inside = screen_forwards(run.written[len(b"\x1b7\x1b[3;41H") : -2])
    assert not inside
    assert handed_on.startswith(b"\x1b7\x1b_G") and handed_on.endswith(b"\x1b\\\x1b8")
    assert DA1 not in run.written


def test_a_region_cleared_at_a_cell_stays_within_the_window() -> None:
    # A box far larger than the screen: the rows and columns from the cell to its edges.
    args = ["--at", "70,20", "--clear", "--size", "8388607x8388607", "--cell", "8x16"]
    run = run_on_pty(FakeTerminal({DA1: DA1_SIXEL}), [*args, str(ASTRONAUT)], (24, 80, 480, 312))
    assert (run.status, run.stderr) == (0, "")
    erase = b"".join(b"\x1b[%d;71H\x1b[10X" % row for row in range(21, 25))
    assert run.written.startswith(b"\x1b7" + erase + b"\x1b[21;71H\x1bPq")


def test_clear_erases_the_screen_before_the_picture() -> None:
    run = run_on_pty(
        FakeTerminal({DA1: DA1_SIXEL}), ["--clear", str(ASTRONAUT)], (24, 80, 480, 312)
    )
    assert (run.status, run.stderr) == (0, "")
    assert run.written.endswith(
        b"\x1b[H\x1b[2J" + make_room(11) + run.written[run.written.index(b"\x1bPq") :]
    )


def test_a_silent_terminal_gets_the_picture_and_a_newline() -> None:
    run = run_on_pty(FakeTerminal({}), [str(ASTRONAUT)], (24, 80, 0, 0))
    assert (run.status, run.stderr) == (0, "")
    assert raster(run.written) == "128x128"
    assert run.written.endswith(b"\x1b\\\r\n")
    assert run.seconds < 10


def test_a_size_asked_beyond_the_terminal_s_largest_is_clamped_with_a_warning() -> None:
    replies = {LARGEST: b"\x1b[?2;0;300;200S", STATUS: b"\x1b[0n", DA1: DA1_SIXEL}
    run = run_on_pty(FakeTerminal(replies), ["--width", "500", str(ASTRONAUT)], (24, 80, 0, 0))
    assert run.status == 0
    assert raster(run.written) == "200x200"
    assert (
        run.stderr
        == "tavrine: warning: 500 x 500 is over the terminal's limit; shown at 200 x 200\n"
    )


def test_sixel_asked_of_a_terminal_without_it_is_written_with_a_warning() -> None:
    # Asked by name: the terminal may be wrong about itself, or the stream wanted.
    run = run_on_pty(
        FakeTerminal({DA1: DA1_NO_SIXEL}),
        ["--protocol", "sixel", str(ASTRONAUT)],
        (24, 80, 800, 480),
    )
    assert run.status == 0
    assert "does not say it speaks sixel" in run.stderr
    assert b"\x1bPq" in run.written


@pytest.mark.parametrize(
    ("options", "drawn"),
    [
        # Left unpainted: the terminal's own background shows, and no colour is defined.
        ([], rb'\x1bP0;1;q"1;1;24;24-+\x1b\\'),
        # libsixel's stream paints every pixel: the terminal's background, as it said it,
        # in percent, as near as libsixel rounds it.
        (["--palette", "libsixel"], rb"\x1bPq.*#0;2;9\d;0;0#"),
    ],
)
def test_a_clear_picture_shows_the_terminal_s_background(
    tmp_path: Path, options: list[str], drawn: bytes
) -> None:
    clear = tmp_path / "clear.png"
    Image.new("RGBA", (24, 24), (0, 0, 0, 0)).save(clear)
    replies = {BACKGROUND: b"\x1b]11;rgb:ffff/0000/0000\x1b\\", DA1: DA1_SIXEL}
    run = run_on_pty(FakeTerminal(replies), [*options, str(clear)], (24, 80, 480, 312))
    assert re.search(drawn, run.written), run.written[:80]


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
    replies = {CELL: b"\x1b[6;13;6t", TEXT_AREA: b"\x1b[4;312;480t", DA1: DA1_SIXEL}
    terminal = FakeTerminal(replies, latency=0.05)
    run = run_on_pty(terminal, [str(ASTRONAUT)], (24, 80, 0, 0), then=leftover)
    assert run.status == 0
    assert run.stderr == "pending=b''"


@pytest.fixture
def in_tmux(tmp_path: Path):
    """The environment of tmux's active pane, with allow-passthrough on or off, in cells
    of 6 x 13 pixels, as `tmux display -p` tells them."""

    def make(passthrough: bool) -> dict[str, str]:
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir(exist_ok=True)
        shown = f"{int(passthrough)} 1 1 1 6 13 0 0 256,RGB,clipboard"
        (bin_dir / "tmux").write_text(f"#!/bin/sh\necho {shown}\n")
        (bin_dir / "tmux").chmod(0o755)
        return {
            "PATH": f"{bin_dir}:{os.environ['PATH']}",
            "TMUX": "/tmp/tmux-1000/default,4242,0",
            "TMUX_PANE": "%3",
        }

    return make


TMUX_DA1 = b"\x1b[?1;2c"


def test_in_tmux_the_picture_is_wrapped_and_the_cursor_moved_past_it(in_tmux) -> None:
    # tmux answers DA1 itself; the xterm beyond it answers through the passthrough.
    replies = {DA1: TMUX_DA1 + DA1_SIXEL}
    run = run_on_pty(FakeTerminal(replies), [str(ASTRONAUT)], (23, 80, 480, 299), env=in_tmux(True))
    assert (run.status, run.stderr) == (0, "")
    stream = run.written[run.written.index(b"\x1bPtmux;\x1b\x1bPq") :]
    inner = stream.removesuffix(below(11)).removeprefix(b"\x1bPtmux;")[:-2]
    assert tmux_passthrough(inner.replace(b"\x1b\x1b", b"\x1b")) + below(11) == stream
    # tmux's own cursor moves only with the text: the command takes it past the picture.
    assert run.written.endswith(make_room(11) + stream)


def test_in_tmux_with_passthrough_left_off_one_line_says_how_to_turn_it_on(in_tmux) -> None:
    run = run_on_pty(
        FakeTerminal({DA1: TMUX_DA1}),
        ["--leave-passthrough-off", str(ASTRONAUT)],
        (23, 80, 480, 299),
        env=in_tmux(False),
    )
    assert run.status == 0
    assert (
        run.stderr
        == "tavrine: warning: tmux passthrough is off: tmux set -g allow-passthrough on\n"
    )


@pytest.fixture
def tmux_with_passthrough_off(tmp_path: Path):
    """A tmux whose allow-passthrough is off for the pane until `tmux set` turns it on, the
    pane's own value being `own` (empty: it takes the global one); its arguments are
    noted, one call a line, in the file returned with the environment."""

    def make(own: str) -> tuple[dict[str, str], Path]:
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir(exist_ok=True)
        asked, on = tmp_path / "asked", tmp_path / "on"
        (bin_dir / "tmux").write_text(
            f'#!/bin/sh\necho "$@" >> {asked}\n'
            f'case "$1" in\n'
            f"display) if [ -e {on} ]; then p=1; else p=0; fi\n"
            f'  echo "$p 1 1 1 6 13 0 0 256,RGB,clipboard";;\n'
            f"show) echo {own};;\n"
            f'set) case "$*" in *" on") touch {on};; *) rm -f {on};; esac;;\n'
            f"esac\n"
        )
        (bin_dir / "tmux").chmod(0o755)
        env = {
            "PATH": f"{bin_dir}:{os.environ['PATH']}",
            "TMUX": "/tmp/tmux-1000/default,4242,0",
            "TMUX_PANE": "%3",
        }
        return env, asked

    return make


TURNED_ON = ["show -p -t %3 -v allow-passthrough", "set -p -t %3 allow-passthrough on"]


@pytest.mark.parametrize(
    ("own", "outer_da1", "args", "changes", "stderr"),
    [
        # A picture went through: putting the setting back would have tmux redraw over it.
        ("", DA1_SIXEL, [], TURNED_ON, f"tavrine: warning: {KEPT_ON}\n"),
        # Nothing did (the terminal beyond draws text cells only): put back as it was, the
        # pane's own value or none.
        ("", DA1_NO_SIXEL, [], [*TURNED_ON, "set -p -t %3 -u allow-passthrough"], ""),
        ("off", DA1_NO_SIXEL, [], [*TURNED_ON, "set -p -t %3 allow-passthrough off"], ""),
        # Text cells need no passthrough, nor does a user who asked to leave it.
        ("", DA1_SIXEL, ["--protocol", "blocks"], [], ""),
        ("", DA1_SIXEL, ["--leave-passthrough-off"], [],
         "tavrine: warning: tmux passthrough is off: tmux set -g allow-passthrough on\n"),
    ],
    ids=["picture-through", "put-back-unset", "put-back-own", "blocks", "left-off"],
)  # fmt: skip
def test_in_tmux_with_passthrough_off_it_is_turned_on_for_the_pane(
    tmux_with_passthrough_off, own, outer_da1, args, changes, stderr
) -> None:
    env, asked = tmux_with_passthrough_off(own)
    replies = {DA1: TMUX_DA1 + outer_da1}
    run = run_on_pty(FakeTerminal(replies), [*args, str(ASTRONAUT)], (23, 80, 480, 299), env=env)
    assert (run.status, run.stderr) == (0, stderr)
    calls = asked.read_text().splitlines()
    assert [call for call in calls if not call.startswith("display")] == changes
    through = b"\x1bPtmux;\x1b\x1bPq" in run.written
    assert through == (outer_da1 == DA1_SIXEL and not args)
    if changes[2:]:
        # Put back once tmux has answered a question written after everything else.
        assert run.written.endswith(DA1)


def test_a_sigterm_puts_tmux_s_setting_back_before_it_ends_the_program(
    tmux_with_passthrough_off,
) -> None:
    env, asked = tmux_with_passthrough_off("")
    program = (
        "import os, signal, time\n"
        "from tavrine import _tmux_setting\n"
        "assert _tmux_setting.turn_on()\n"
        "os.kill(os.getpid(), signal.SIGTERM)\n"
        "time.sleep(30)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", program],
        env={**os.environ, **env},
        start_new_session=True,  # no controlling terminal to wait for
        timeout=60,
    )
    assert done.returncode == -signal.SIGTERM
    assert asked.read_text().splitlines() == [*TURNED_ON, "set -p -t %3 -u allow-passthrough"]


SCREEN_DA1 = b"\x1b[?1;2c"  # GNU screen 4.9.0


def test_in_screen_the_picture_goes_through_its_passthrough_with_the_cursor_below() -> None:
    # screen answers its own DA1, asked before its first packet; the sixel xterm beyond
    # it the one in the last packet.
    replies = {DA1 + b"\x1bP": SCREEN_DA1, DA1 + b"\x1b\\": DA1_SIXEL, CURSOR: b"\x1b[1;1R"}
    env = {"STY": "4242.pts-0.host", "TERM": "screen.xterm-256color"}
    run = run_on_pty(FakeTerminal(replies), [str(ASTRONAUT)], (24, 80, 480, 312), env=env)
    assert (run.status, run.stderr) == (0, "")
    rows = rows_covered(128, 13)
    assert run.written.endswith(below(rows))
    picture = run.written[run.written.rindex(make_room(rows)) + len(make_room(rows)) :]
    handed_on, inside = screen_forwards(picture.removesuffix(below(rows)))
    # The outer terminal's cursor is put back where screen takes it to be.
    assert not inside
    assert handed_on.startswith(b"\x1b7\x1bPq") and handed_on.endswith(b"\x1b\\\x1b8")


def test_in_tmux_a_stream_larger_than_its_input_buffer_is_warned_of(in_tmux, tmp_path) -> None:
    # Mild colour noise: about 1.3 MiB of sixel.
    noisy = tmp_path / "noise.png"
    Image.merge("RGB", [Image.effect_noise((700, 500), 10) for _ in range(3)]).save(noisy)
    replies = {DA1: TMUX_DA1 + DA1_SIXEL}
    env = in_tmux(True)
    run = run_on_pty(FakeTerminal(replies), [str(noisy)], (60, 200, 1200, 780), env=env)
    assert run.status == 0
    assert re.fullmatch(
        r"tavrine: warning: tmux may drop this 1\.\d MiB picture: its input buffer holds 1 MiB\n",
        run.stderr,
    )


def animation(path: Path, colours: list[tuple[int, int, int]], duration: int, loop: int) -> Path:
    frames = [Image.new("RGB", (60, 30), colour) for colour in colours]
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=duration, loop=loop)
    return path


def test_an_animation_plays_in_place_as_often_as_asked(tmp_path: Path) -> None:
    gif = animation(tmp_path / "a.gif", [(255, 0, 0), (0, 255, 0), (0, 0, 255)], 100, 0)
    run = run_on_pty(FakeTerminal({DA1: DA1_SIXEL}), ["--loops", "2", str(gif)], (24, 80, 480, 312))
    assert (run.status, run.stderr) == (0, "")
    frames = run.written.split(b"\x1b[?2026h\x1b8")
    assert len(frames) == 1 + 6
    assert frames[0].endswith(make_room(3))
    for frame in frames[1:]:
        assert frame.startswith(b"\x1bPq") and frame.endswith(b"\x1b\\" + below(3) + b"\x1b[?2026l")
    # The file's 100 ms a frame, 6 frames: 0.5 s at least between the first and the last.
    assert run.seconds > 0.5


def test_among_several_files_an_endless_animation_plays_once(tmp_path: Path) -> None:
    gif = animation(tmp_path / "a.gif", [(255, 0, 0), (0, 0, 255)], 50, 0)  # for ever
    run = run_on_pty(FakeTerminal({DA1: DA1_SIXEL}), [str(gif), str(gif)], (24, 80, 480, 312))
    assert (run.status, run.stderr) == (0, "")
    assert run.written.count(b"\x1bPq") == 4


def test_an_endless_animation_stops_after_the_duration_asked(tmp_path: Path) -> None:
    gif = animation(tmp_path / "a.gif", [(255, 0, 0), (0, 0, 255)], 100, 0)  # for ever
    run = run_on_pty(FakeTerminal({DA1: DA1_SIXEL}), ["-t", "0.3", str(gif)], (24, 80, 480, 312))
    assert (run.status, run.stderr) == (0, "")
    assert run.written.endswith(below(3) + b"\x1b[?2026l")


@pytest.mark.serial
def test_ctrl_c_stops_an_animation_with_the_cursor_below_it(tmp_path: Path) -> None:
    gif = animation(tmp_path / "a.gif", [(255, 0, 0), (0, 0, 255)], 200, 0)  # for ever
    terminal = FakeTerminal({DA1: DA1_SIXEL}, keys=b"\x03")
    run = run_on_pty(terminal, [str(gif)], (24, 80, 480, 312))
    assert run.status in (130, 256 - 2), run.stderr  # exit 130, or death by SIGINT
    assert run.stderr == ""
    written = run.written.replace(b"^C", b"")  # the terminal driver's echo
    assert written.endswith(below(3) + b"\x1b[?2026l")
    assert written.count(b"\x1bPq") == written.count(b"\x1b\\\x1b8")


@pytest.mark.parametrize(
    ("args", "after", "stderr", "through"),
    [
        # Turned on for the pane, and left on: setting it back would redraw over the picture.
        ([], "on 1", f"tavrine: warning: {KEPT_ON}\n", True),
        (["--leave-passthrough-off"], "0",
         "tavrine: warning: tmux passthrough is off: tmux set -g allow-passthrough on\n", False),
    ],
    ids=["turned-on", "left-off"],
)  # fmt: skip
def test_real_tmux_with_passthrough_off(tmp_path: Path, args, after, stderr, through) -> None:
    """tmux 3.3a as it is, its client on a pty whose far side plays a sixel xterm."""
    if subprocess.run(["tmux", "-V"], capture_output=True).returncode != 0:
        pytest.fail("tmux is missing")
    done, values, errors = tmp_path / "done", tmp_path / "values", tmp_path / "errors"
    # The pane's own value (none at first), then the one that holds for it.
    value = "echo $(tmux show -p -v allow-passthrough) $(tmux display -p '#{allow-passthrough}')"
    command = (
        f"{value} > {values}; {sys.executable} -m tavrine {' '.join(args)} {ASTRONAUT} "
        f"2> {errors}; {value} >> {values}; touch {done}; sleep 60"
    )
    socket = tmp_path / "tmux.socket"
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 480, 312))

    def own_terminal() -> None:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    terminal = FakeTerminal({DA1: DA1_SIXEL})
    stop = threading.Event()
    server = threading.Thread(target=terminal.serve, args=(master, stop))
    server.start()
    environment = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
    environment |= NO_TERMINAL_NAMED | {"TERM": "xterm"}
    tmux = ["tmux", "-S", str(socket), "-f", "/dev/null"]
    client = subprocess.Popen(
        [*tmux, "new-session", command],
        stdin=slave, stdout=slave, stderr=slave, preexec_fn=own_terminal, env=environment,
    )  # fmt: skip
    try:
        wait_for = time.monotonic() + 60
        while not done.exists() and time.monotonic() < wait_for:
            time.sleep(0.1)
        assert done.exists(), "the command did not finish in tmux"
    finally:
        subprocess.run([*tmux, "kill-server"], capture_output=True)
        client.wait(timeout=10)
        stop.set()
        server.join()
        os.close(slave)
        os.close(master)
    assert values.read_text().splitlines() == ["0", after]
    assert errors.read_text() == stderr
    # tmux handed the xterm the picture's own stream, its ESCs single again.
    assert (b'\x1bPq"1;1;128;128' in terminal.written) == through


# A child whose address space is bounded, running a script: what a terminal's claims
# make it allocate fails there, rather than fill the machine.
BOUNDED = """
import resource, runpy, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""
COMMAND = "import sys\nfrom tavrine.cli import main\nsys.exit(main())\n"
RICH = (
    "import sys\nfrom rich.console import Console\nfrom tavrine.rich import Picture\n"
    "Console().print(Picture(sys.argv[1], width=40))\n"
)
LIVE = (
    "import sys\nfrom tavrine._live import Live\n"
    "live = Live()\nfor _ in range(2):\n    live.show(lambda: sys.argv[1])\n"
)
# The app ends once the picture is drawn over its cells.
TEXTUAL = """
import sys
from textual.app import App
from tavrine.textual import Picture

class Shown(Picture):
    def _send(self, commands):
        super()._send(commands)
        if any("\x1bPq" in command for command in commands):
            self.app.exit()

class Viewer(App):
    def compose(self):
        yield Shown(sys.argv[1])

Viewer().run()
"""


def bounded_run(tmp_path: Path, replies: dict[bytes, bytes], script: str, args: list[str]) -> Run:
    (tmp_path / "bounded.py").write_text(BOUNDED)
    (tmp_path / "script.py").write_text(script)
    program = f"{tmp_path / 'bounded.py'} {tmp_path / 'script.py'}"
    # Textual, which writes to standard error, takes the window's size from these.
    size = {"COLUMNS": "60", "LINES": "24"}
    return run_on_pty(FakeTerminal(replies), args, (24, 60, 0, 0), program=program, env=size)


HUGE_CELL = {CELL: b"\x1b[6;999999;999999t", DA1: DA1_SIXEL}


@pytest.mark.parametrize(
    ("script", "args", "rasters"),
    [
        # The cell is no answer: the grid at its pictures' own size, 8 pixels apart.
        (COMMAND, ["--grid", "2", str(ASTRONAUT), str(ASTRONAUT)], ["264x128"]),
        # Enlarged to fit no known window: its own size, each of its three frames.
        (COMMAND, ["--upscale", "--loops", "1", "animation.gif"], ["60x30"] * 3),
        # Rich's cells taken as 10 x 20 pixels: 40 of them, 400 pixels.
        (RICH, [str(ASTRONAUT)], ["400x400"]),
        (LIVE, [str(ASTRONAUT)], ["128x128"] * 2),
        # The widget fills the window's 60 x 24 cells of 10 x 20, fitted whole.
        (TEXTUAL, [str(ASTRONAUT)], ["600x480"]),
    ],
    ids=["grid", "animation", "rich", "live", "textual"],
)
def test_a_cell_claimed_larger_than_any_screen_s_is_no_answer(
    tmp_path: Path, script: str, args: list[str], rasters: list[str]
) -> None:
    animation(tmp_path / "animation.gif", [(255, 0, 0), (0, 255, 0), (0, 0, 255)], 20, 1)
    args = [str(tmp_path / arg) if arg == "animation.gif" else arg for arg in args]
    run = bounded_run(tmp_path, HUGE_CELL, script, args)
    # Textual draws its frames, the picture among them, on standard error.
    drawn = run.stderr.encode() if script is TEXTUAL else run.written
    assert run.status == 0, run.stderr[-2000:]
    assert script is TEXTUAL or run.stderr == ""
    shown = re.findall(rb'\x1bPq"1;1;(\d+);(\d+)', drawn)
    assert [f"{int(w)}x{int(h)}" for w, h in shown] == rasters


def test_a_grid_too_large_for_the_cells_claimed_is_refused_before_it_is_made(
    tmp_path: Path,
) -> None:
    # Cells of 1,000 pixels, 60 of them across: a window no larger than a screen may
    # claim, whose grid enlarged to fit is more than the encoder takes.
    replies = {CELL: b"\x1b[6;1000;1000t", DA1: DA1_SIXEL}
    args = ["--grid", "2", "--upscale", str(ASTRONAUT), str(ASTRONAUT)]
    run = bounded_run(tmp_path, replies, COMMAND, args)
    assert run.status == 1
    assert run.stderr == (
        "tavrine: --grid: 59000 x 21996 is 1,297,764,000 pixels,"
        " more than the encoder takes (715,827,882)\n"
    )
    assert b"\x1bPq" not in run.written
