"""The command on a terminal that is not a sixel one, or asked to draw another way: a
pseudo-terminal whose far side plays kitty, a plain xterm, iTerm2 or tmux."""

from __future__ import annotations

import base64
import os
import re
import subprocess
import sys
import zlib
from pathlib import Path

import pytest
from conftest import (
    DA1,
    DIRECT_COLOUR,
    KITTY,
    XTVERSION,
    FakeTerminal,
    require_tools,
    wait_until_done,
)
from PIL import Image
from test_terminal import (
    ASTRONAUT,
    DA1_NO_SIXEL,
    DA1_SIXEL,
    NO_TERMINAL_NAMED,
    TMUX_DA1,
    animation,
    below,
    in_tmux,  # noqa: F401 (a fixture)
    make_room,
    run_on_pty,
)
from test_ways import kitty_commands, read_cells, terminal_state

from tavrine._tmux import passthrough

KITTY_OK = b"\x1b_Gi=31;OK\x1b\\"
# As kitty 0.26.5 and xterm 379 answered here; kitty's cell is 9 x 20 pixels, xterm's
# 6 x 13 (its driver's pixels count a border of 2 on each side).
KITTY_REPLIES = {KITTY: KITTY_OK, XTVERSION: b"\x1bP>|kitty(0.26.5)\x1b\\", DA1: b"\x1b[?62;c"}
KITTY_WINSIZE = (24, 80, 720, 480)
XTERM_REPLIES = {XTVERSION: b"\x1bP>|XTerm(379)\x1b\\", DA1: DA1_NO_SIXEL}
XTERM_DIRECT = {DIRECT_COLOUR: b"\x1bP1$r0;38:2::1:2:3m\x1b\\"}
XTERM_WINSIZE = (24, 80, 484, 316)
NO_HINTS = NO_TERMINAL_NAMED | {"COLORTERM": "", "TAVRINE_PROTOCOL": ""}
ASTRONAUT_RGB = Image.open(ASTRONAUT).convert("RGB")


def drawn(written: bytes, rows: int) -> bytes:
    """What drew the picture: after the room made for its rows, before the cursor put
    below them."""
    tail = written.rsplit(make_room(rows), 1)
    assert len(tail) == 2 and tail[1].endswith(below(rows)), written[-200:]
    return tail[1].removesuffix(below(rows))


def test_kitty_gets_its_own_protocol_fitted_and_the_cursor_below() -> None:
    run = run_on_pty(FakeTerminal(KITTY_REPLIES), [str(ASTRONAUT)], KITTY_WINSIZE, env=NO_HINTS)
    assert (run.status, run.stderr) == (0, "")
    # 128 pixels high in cells of 20: 7 rows.
    commands = kitty_commands(drawn(run.written, 7))
    assert (commands[0][0]["s"], commands[0][0]["v"]) == ("128", "128")
    payload = b"".join(payload for _, payload in commands)
    assert zlib.decompress(base64.b64decode(payload)) == ASTRONAUT_RGB.tobytes()


def test_kitty_fits_in_whole_cells_keeping_the_top() -> None:
    # 6 rows of 20 pixels, one kept for the prompt: 100 pixels high, not sixel's 96.
    run = run_on_pty(FakeTerminal(KITTY_REPLIES), [str(ASTRONAUT)], (6, 80, 720, 120), env=NO_HINTS)
    assert (run.status, run.stderr) == (0, "")
    commands = kitty_commands(drawn(run.written, 5))
    assert (commands[0][0]["s"], commands[0][0]["v"]) == ("100", "100")


@pytest.mark.parametrize(
    ("replies", "env", "colour"),
    [({**XTERM_REPLIES, **XTERM_DIRECT}, {}, r"38;2;\d+;\d+;\d+"),
     (XTERM_REPLIES, {"COLORTERM": "truecolor"}, r"38;2;\d+;\d+;\d+"),
     (XTERM_REPLIES, {}, r"38;5;\d+")],
    ids=["direct-colour-answered", "colorterm", "256-colours"],
)  # fmt: skip
def test_a_terminal_without_graphics_gets_text_cells(replies, env, colour: str) -> None:
    run = run_on_pty(FakeTerminal(replies), [str(ASTRONAUT)], XTERM_WINSIZE, env=NO_HINTS | env)
    assert (run.status, run.stderr) == (0, "")  # text cells are a picture: no warning
    assert b"\x1bPq" not in run.written
    # Cells of 6 x 13: 128 pixels are 21 columns by 10 rows, to the nearest cell.
    # The terminal driver turns the line feed of each CR LF into CR LF.
    lines, _ = read_cells(drawn(run.written, 10).replace(b"\r\r\n", b"\r\n").decode())
    assert [len(cells) for cells in lines] == [21] * 10
    colours = {colour for line in lines for _, *both in line for colour in both if colour}
    assert colours and all(re.fullmatch(colour, "3" + each[1:]) for each in colours)


@pytest.mark.parametrize(
    ("args", "depth", "shown"),
    [([], "32", lambda rgba: rgba),
     (["--background", "white"], "24", lambda rgba: Image.alpha_composite(
         Image.new("RGBA", rgba.size, "white"), rgba).convert("RGB"))],
    ids=["terminal-composites", "background-asked"],
)  # fmt: skip
def test_kitty_gets_the_alpha_channel_unless_a_background_is_asked(
    tmp_path: Path, args, depth: str, shown
) -> None:
    # Opaque red, half-clear blue, and clear pixels whose colour must not show.
    rgba = Image.new("RGBA", (48, 40), (0, 255, 0, 0))
    rgba.paste((255, 0, 0, 255), (0, 0, 16, 40))
    rgba.paste((0, 0, 255, 128), (16, 0, 32, 40))
    clear = tmp_path / "clear.png"
    rgba.save(clear)
    run = run_on_pty(FakeTerminal(KITTY_REPLIES), [*args, str(clear)], KITTY_WINSIZE, env=NO_HINTS)
    assert (run.status, run.stderr) == (0, "")
    commands = kitty_commands(drawn(run.written, 2))
    assert commands[0][0]["f"] == depth
    payload = zlib.decompress(base64.b64decode(b"".join(payload for _, payload in commands)))
    assert payload == shown(rgba).tobytes()


@pytest.mark.parametrize(
    "env", [{"TERM_PROGRAM": "iTerm.app"}, {"LC_TERMINAL": "iTerm2"}], ids=["term-program", "ssh"]
)
def test_iterm2_is_known_by_its_name(env) -> None:
    replies = {DA1: DA1_NO_SIXEL}
    run = run_on_pty(FakeTerminal(replies), [str(ASTRONAUT)], KITTY_WINSIZE, env=NO_HINTS | env)
    assert (run.status, run.stderr) == (0, "")
    assert re.fullmatch(
        rb"\x1b\]1337;File=inline=1;size=\d+;width=128px;height=128px:[A-Za-z0-9+/=]+\x07",
        drawn(run.written, 7),
    )


def not_said(title: str) -> str:
    """The warning for a way asked for that the terminal does not say it speaks."""
    return (
        f"tavrine: warning: the terminal does not say it speaks {title}; the picture may not show\n"
    )


@pytest.mark.parametrize(
    ("args", "env", "start", "warning"),
    [(["--protocol", "blocks"], {}, (b"\x1b[38;", b"\x1b[48;"), ""),
     ([], {"TAVRINE_PROTOCOL": "kitty"}, b"\x1b_G", not_said("kitty's graphics protocol")),
     (["--protocol", "auto"], {"TAVRINE_PROTOCOL": "kitty"}, b"\x1bPq", "")],
    ids=["option", "environment", "auto-over-environment"],
)  # fmt: skip
def test_the_way_asked_for_overrides_the_terminal_s(args, env, start, warning) -> None:
    run = run_on_pty(
        FakeTerminal({DA1: DA1_SIXEL}), [*args, str(ASTRONAUT)], KITTY_WINSIZE, env=NO_HINTS | env
    )
    assert (run.status, run.stderr) == (0, warning)
    # 128 pixels high in cells of 20: 7 rows, or 6 whole rows of text cells, the nearest.
    assert drawn(run.written, 6 if args[1:] == ["blocks"] else 7).startswith(start)


# A way asked for by name is drawn whatever the terminal said, with a warning when it said
# (or, for iTerm2's images, which have no query, its name says) it does not speak it: the
# picture would be blank rows, or screens of text.
@pytest.mark.parametrize(
    ("replies", "env", "protocol", "start", "warning"),
    [(XTERM_REPLIES, {}, "kitty", b"\x1b_Gq=2,a=T", not_said("kitty's graphics protocol")),
     (XTERM_REPLIES, {}, "iterm2", b"\x1b]1337;File=", not_said("iTerm2's inline images")),
     (KITTY_REPLIES, {}, "sixel", b"\x1bPq", not_said("sixel")),
     (KITTY_REPLIES, {}, "iterm2", b"\x1b]1337;File=", not_said("iTerm2's inline images")),
     (KITTY_REPLIES, {}, "kitty", b"\x1b_Gq=2,a=T", ""),
     ({DA1: DA1_NO_SIXEL}, {"TERM_PROGRAM": "iTerm.app"}, "iterm2", b"\x1b]1337;File=", ""),
     ({DA1: DA1_SIXEL}, {"TERM_PROGRAM": "WezTerm"}, "sixel", b"\x1bPq", ""),
     # A terminal that said nothing is not said to lack it.
     ({}, {}, "kitty", b"\x1b_Gq=2,a=T", "")],
    ids=["kitty-on-xterm", "iterm2-on-xterm", "sixel-on-kitty", "iterm2-on-kitty",
         "kitty-on-kitty", "iterm2-on-iterm2", "sixel-on-wezterm", "kitty-on-silent"],
)  # fmt: skip
def test_a_way_forced_on_a_terminal_that_does_not_speak_it_is_warned_of(
    replies, env, protocol: str, start: bytes, warning: str
) -> None:
    run = run_on_pty(
        FakeTerminal(replies), ["--protocol", protocol, str(ASTRONAUT)], KITTY_WINSIZE,
        env=NO_HINTS | env,
    )  # fmt: skip
    assert (run.status, run.stderr) == (0, warning)
    assert drawn(run.written, 7).startswith(start)


def test_a_wrong_way_in_the_environment_is_one_warning_and_ignored() -> None:
    run = run_on_pty(
        FakeTerminal({DA1: DA1_SIXEL}), [str(ASTRONAUT)], KITTY_WINSIZE,
        env=NO_HINTS | {"TAVRINE_PROTOCOL": "kity"},
    )  # fmt: skip
    assert run.status == 0
    assert run.stderr == (
        "tavrine: warning: TAVRINE_PROTOCOL='kity' is not a way of drawing:"
        " auto, sixel, kitty, iterm2, blocks; ignored\n"
    )
    assert drawn(run.written, 7).startswith(b"\x1bPq")


@pytest.mark.parametrize(
    ("args", "start"),
    [([], b"\x1bPq"), (["--protocol", "kitty"], b"\x1b_Gq=2,a=T"),
     (["--protocol", "iterm2"], b"\x1b]1337;File="), (["--protocol", "blocks"], b"\x1b[38;")],
)  # fmt: skip
def test_off_a_terminal_sixel_unless_another_way_is_asked(tmp_path: Path, args, start) -> None:
    out = tmp_path / "picture"
    subprocess.run(
        [sys.executable, "-m", "tavrine", *args, "-o", str(out), str(ASTRONAUT)],
        check=True, stdin=subprocess.DEVNULL, capture_output=True,
        env={**__import__("os").environ, **NO_HINTS},
    )  # fmt: skip
    written = out.read_bytes()
    assert written.startswith(start)
    assert terminal_state(written) == (False, False, False)


def test_in_tmux_kitty_s_protocol_is_wrapped(in_tmux) -> None:  # noqa: F811
    # tmux answers DA1 itself; kitty beyond it answers through the passthrough.
    replies = {
        DA1: TMUX_DA1 + b"\x1b[?62;c",
        passthrough(KITTY)[len(b"\x1bPtmux;") : -2]: KITTY_OK,
    }
    run = run_on_pty(
        FakeTerminal(replies), [str(ASTRONAUT)], (23, 80, 480, 299), env=NO_HINTS | in_tmux(True)
    )
    assert (run.status, run.stderr) == (0, "")
    # Cells of 6 x 13: the 128 pixels cover 10 rows.
    picture = drawn(run.written, 10)
    assert picture.startswith(b"\x1bPtmux;\x1b\x1b_Gq=2,a=T") and picture.endswith(b"\x1b\\")
    inner = (
        picture.removeprefix(b"\x1bPtmux;").removesuffix(b"\x1b\\").replace(b"\x1b\x1b", b"\x1b")
    )
    assert kitty_commands(inner)[0][0]["v"] == "128"


def test_in_tmux_with_passthrough_left_off_text_cells_and_how_to_turn_it_on(in_tmux) -> None:  # noqa: F811
    run = run_on_pty(
        FakeTerminal({DA1: TMUX_DA1}), ["--leave-passthrough-off", str(ASTRONAUT)],
        (23, 80, 480, 299), env=NO_HINTS | in_tmux(False),
    )  # fmt: skip
    assert run.status == 0
    assert (
        run.stderr
        == "tavrine: warning: tmux passthrough is off: tmux set -g allow-passthrough on\n"
    )
    # Text, which tmux draws itself: not wrapped.
    assert drawn(run.written, 10).startswith(b"\x1b[38;")
    # Nothing was asked that only the terminal beyond tmux answers: tmux would have made
    # kitty's query the pane's title.
    assert b"\x1b_G" not in run.written and b"\x1bP$q" not in run.written


@pytest.mark.parametrize(
    "args",
    [["--protocol", "blocks", "--size", "10x3", str(ASTRONAUT)], ["--detect"]],
    ids=["blocks", "detect"],
)
def test_in_tmux_without_passthrough_nothing_asked_reaches_the_pane_s_title(in_tmux, args):  # noqa: F811
    run = run_on_pty(
        FakeTerminal({DA1: b"\x1b[?1;2;4c"}), args, (23, 80, 480, 299),
        env=NO_HINTS | in_tmux(False),
    )  # fmt: skip
    assert run.status == 0, run.stderr
    assert b"\x1b_G" not in run.written and b"\x1bP$q" not in run.written


@pytest.mark.parametrize(
    ("replies", "winsize", "rows", "start"),
    [(KITTY_REPLIES, KITTY_WINSIZE, 2, b"\x1b_Gq=2,a=T"),
     # 30 pixels high in cells of 13: two whole rows, the nearest, each frame one colour.
     (XTERM_REPLIES, XTERM_WINSIZE, 2, b"\x1b[48;")],
    ids=["kitty", "cells"],
)  # fmt: skip
def test_an_animation_plays_in_place_in_every_way(tmp_path, replies, winsize, rows, start):
    gif = animation(tmp_path / "a.gif", [(255, 0, 0), (0, 255, 0), (0, 0, 255)], 50, 0)
    run = run_on_pty(FakeTerminal(replies), ["--loops", "2", str(gif)], winsize, env=NO_HINTS)
    assert (run.status, run.stderr) == (0, "")
    frames = run.written.split(b"\x1b[?2026h\x1b8")
    assert len(frames) == 1 + 6
    assert frames[0].endswith(make_room(rows))
    ids = set()
    for frame in frames[1:]:
        assert frame.startswith(start) and frame.endswith(below(rows) + b"\x1b[?2026l")
        if start.startswith(b"\x1b_G"):
            keys = kitty_commands(frame.removesuffix(below(rows) + b"\x1b[?2026l"))[0][0]
            ids.add(keys["i"])
    # kitty: every frame under the one id, so that each replaces the last.
    assert len(ids) == (1 if start.startswith(b"\x1b_G") else 0)


@pytest.mark.parametrize(
    ("replies", "env"),
    [(KITTY_REPLIES, {}), (XTERM_REPLIES, {}),
     ({DA1: DA1_NO_SIXEL}, {"TERM_PROGRAM": "iTerm.app"})],
    ids=["kitty", "cells", "iterm2"],
)  # fmt: skip
@pytest.mark.serial
def test_ctrl_c_leaves_every_way_clean(tmp_path: Path, replies, env) -> None:
    gif = animation(tmp_path / "a.gif", [(255, 0, 0), (0, 0, 255)], 200, 0)  # for ever
    # Typed once a frame has begun: the probe's own queries hold the ways' first bytes.
    keys_after = b"\x1b[?2026h"
    terminal = FakeTerminal(replies, keys=b"\x03", keys_after=keys_after)
    run = run_on_pty(terminal, [str(gif)], KITTY_WINSIZE, env=NO_HINTS | env)
    assert run.status in (130, 256 - 2), run.stderr
    assert run.stderr == ""
    written = run.written.replace(b"^C", b"")
    assert written.endswith(below(2) + b"\x1b[?2026l")
    picture = written[written.index(keys_after) :]
    assert terminal_state(picture) == (False, False, False)


@pytest.mark.parametrize(
    ("args", "column"),
    [(["--center"], (80 - 21) // 2), (["--at", "7,2", "--size", "21x10"], 7)],
    ids=["centred", "at-a-cell"],
)  # fmt: skip
def test_text_cells_keep_every_line_in_the_picture_s_column(args, column: int) -> None:
    run = run_on_pty(
        FakeTerminal({**XTERM_REPLIES, **XTERM_DIRECT}),
        ["--protocol", "blocks", *args, str(ASTRONAUT)],
        XTERM_WINSIZE,
        env=NO_HINTS,
    )
    assert (run.status, run.stderr) == (0, "")
    text = run.written.replace(b"\r\r\n", b"\r\n")
    # Each of the picture's 10 lines after the first starts from the line's start, then
    # moves to the picture's column, then sets its colours.
    assert len(re.findall(rb"\x1b\[0m\r\n\x1b\[%dC\x1b\[[34]8;" % column, text)) == 9


@pytest.mark.parametrize(
    ("env", "start"),
    [({"TERM": "xterm-kitty"}, b"\x1b_Gq=2,a=T"), ({"TERM": "xterm-ghostty"}, b"\x1b_Gq=2,a=T"),
     ({"TERM_PROGRAM": "WarpTerminal"}, b"\x1b_Gq=2,a=T"),
     ({"TERM_PROGRAM": "WezTerm"}, b"\x1b]1337;File="),
     ({"LC_TERMINAL": "iTerm2"}, b"\x1b]1337;File="),
     # Text cells: an SGR colour first.
     ({"VTE_VERSION": "7600"}, b"\x1b["), ({"TERM_PROGRAM": "vscode"}, b"\x1b["),
     ({"KONSOLE_VERSION": "240202"}, b"\x1bPq"), ({"WT_SESSION": "1c2d"}, b"\x1bPq"),
     ({"TERM": "rio"}, b"\x1bPq"), ({"TERM": "xterm-256color"}, b"\x1bPq"),
     # Inside tmux, the terminal beyond it is reached only through tmux's passthrough:
     # its way is not taken for what goes to tmux.
     ({"KITTY_WINDOW_ID": "1", "TMUX": "/tmp/tmux-0/default,1,0"}, b"\x1bPq")],
    ids=["kitty", "ghostty", "warp", "wezterm", "iterm2", "vte", "vscode", "konsole",
         "windows-terminal", "rio", "unknown", "kitty-beyond-tmux"],
)  # fmt: skip
def test_a_preview_asking_nothing_knows_the_terminal_by_its_environment(env, start) -> None:
    run = run_on_pty(
        FakeTerminal({}), ["--at", "2,1", "--size", "10x5", str(ASTRONAUT)], KITTY_WINSIZE,
        env=NO_HINTS | env,
    )  # fmt: skip
    assert (run.status, run.stderr) == (0, "")
    # Drawn at the cell, the cursor saved before and put back after.
    assert run.written.startswith(b"\x1b7\x1b[2;3H" + start)
    assert run.written.endswith(b"\x1b8")


def test_in_a_real_tmux_without_passthrough_the_pane_s_title_is_left_alone(tmp_path: Path):
    require_tools("tmux")
    socket, before, done = tmp_path / "tmux.socket", tmp_path / "before", tmp_path / "done"
    tavrine = f"{sys.executable} -m tavrine --protocol blocks --size 10x3 {ASTRONAUT}"
    # tmux's own default configuration: passthrough off; detached, so no outer terminal.
    command = f"tmux display -p '#{{pane_title}}' > {before}; {tavrine}; touch {done}; sleep 60"
    tmux = ["tmux", "-S", str(socket), "-f", "/dev/null"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")} | NO_HINTS
    subprocess.run([*tmux, "new-session", "-d", "-x", "80", "-y", "24", command], env=env,
                   check=True)  # fmt: skip
    try:
        wait_until_done(done, "tmux")
        after = subprocess.run(
            [*tmux, "display", "-p", "#{pane_title}"], capture_output=True, text=True, check=True
        ).stdout
        assert after == before.read_text()
    finally:
        subprocess.run([*tmux, "kill-server"], capture_output=True)
