"""kitty's pictures inside tmux, drawn in Unicode placeholders: the pixels sent through
tmux's passthrough a chunk at a time, the text read back as kitty reads it, which
terminals get them, and a drawing cut anywhere ended for tmux and the terminal alike."""

from __future__ import annotations

import base64
import io
import os
import random
import re
import unicodedata
import zlib

import pytest
from conftest import DA1, KITTY, XTVERSION, FakeTerminal
from test_terminal import ASTRONAUT, NO_TERMINAL_NAMED, TMUX_DA1, animation, below, run_on_pty
from test_ways import kitty_commands, pixels, terminal_state

from tavrine import _terminal, _tmux, _ways
from tavrine._display import Display
from tavrine._terminal import Terminal
from tavrine._ways.kitty import PLACEHOLDER
from tavrine._ways.kitty_diacritics import DIACRITICS

CELL = (9, 18)  # kitty 0.41.1's at its default font, as tmux tells it


def through_tmux(data: bytes) -> tuple[bytes, bytes, bool]:
    """What tmux makes of `data`: what it hands the outer terminal from its passthroughs,
    the text it keeps for the pane, and whether a passthrough is left open."""
    forwarded, text = bytearray(), bytearray()
    at = 0
    while True:
        header = data.find(_tmux.PASSTHROUGH_HEADER, at)
        if header < 0:
            return bytes(forwarded), bytes(text + data[at:]), False
        text += data[at:header]
        at = header + len(_tmux.PASSTHROUGH_HEADER)
        while True:
            escape = data.find(b"\x1b", at)
            if escape < 0 or escape + 1 == len(data):
                return bytes(forwarded + data[at:]), bytes(text), True
            forwarded += data[at:escape]
            at = escape + 2
            if data[escape + 1] == ord("\\"):
                break
            forwarded.append(data[escape + 1])  # a doubled ESC: one goes through


PASSTHROUGH = re.compile(rb"\x1bPtmux;((?:[^\x1b]|\x1b\x1b)*)\x1b\\")


def passthroughs(data: bytes) -> tuple[list[bytes], bytes]:
    """The passthroughs `data` starts with, each unwrapped, and the text after them."""
    found, at = [], 0
    while (match := PASSTHROUGH.match(data, at)) is not None:
        found.append(match[1].replace(b"\x1b\x1b", b"\x1b"))
        at = match.end()
    return found, data[at:]


CELL_TEXT = re.compile(f"{PLACEHOLDER}([{DIACRITICS}]{{2,3}})")


def read_placeholders(text: str) -> tuple[list[str], list[list[tuple[int, int, int]]]]:
    """Each line's colour (the SGR before its cells) and its cells as kitty numbers them:
    row, column and the id's highest byte (0 without a third mark)."""
    colours, lines = [], []
    for line in text.split("\r\n"):
        found = re.fullmatch(r"(?:\x1b\[\d+C)?\x1b\[([\d;]+)m(.*)\x1b\[0m", line)
        assert found, line
        colours.append(found[1])
        cells = CELL_TEXT.findall(found[2])
        assert "".join(PLACEHOLDER + marks for marks in cells) == found[2]
        numbers = [[DIACRITICS.index(mark) for mark in marks] for marks in cells]
        lines.append([(n[0], n[1], n[2] if len(n) == 3 else 0) for n in numbers])
    return colours, lines


def id_in(colour: str, highest: int) -> int:
    """The image id kitty reads from a cell of this colour and highest byte."""
    parts = [int(part) for part in colour.split(";")]
    assert parts[0] == 38
    low = parts[2] if parts[1] == 5 else parts[2] << 16 | parts[3] << 8 | parts[4]
    return highest << 24 | low


def test_the_marks_are_kitty_s_list() -> None:
    # kitty's documentation: 0 is U+0305, 1 U+030D, 2 U+030E.
    assert DIACRITICS[:3] == "\u0305\u030d\u030e"
    assert DIACRITICS[-1] == "\U0001d244"
    assert len(DIACRITICS) == len(set(DIACRITICS)) == 297
    assert all(unicodedata.combining(mark) == 230 for mark in DIACRITICS)


@pytest.mark.parametrize(
    ("data", "size", "depth"),
    # Noise compresses little: several chunks.
    [(pixels(18, 36), (18, 36), "24"), (random.Random(2).randbytes(90 * 90 * 4), (90, 90), "32"),
     (pixels(10, 19), (10, 19), "24")],
    ids=["whole-cells", "several-chunks", "padded"],
)  # fmt: skip
def test_the_pixels_go_through_tmux_a_chunk_a_passthrough(data: bytes, size, depth) -> None:
    way = _ways.named("kitty", placeholder_cell=CELL)
    drawn = way.draw(data, size, image_id=0x0A0B0C0D)
    found, text = passthroughs(drawn)
    commands = [kitty_commands(command)[0] for command in found]
    assert [len(kitty_commands(command)) for command in found] == [1] * len(found)
    if size == (90, 90):
        assert len(found) > 2
    keys = commands[0][0]
    assert next(iter(keys)) == "q" and keys["q"] == "2"
    # Sent and given a virtual placement of whole cells at once, the cursor left alone.
    columns, rows = -(-size[0] // CELL[0]), -(-size[1] // CELL[1])
    assert {key: keys[key] for key in ("a", "U", "C", "c", "r", "f", "i")} == {
        "a": "T", "U": "1", "C": "1", "c": str(columns), "r": str(rows), "f": depth,
        "i": str(0x0A0B0C0D),
    }  # fmt: skip
    assert (int(keys["s"]), int(keys["v"])) == (columns * CELL[0], rows * CELL[1])
    sent = zlib.decompress(base64.b64decode(b"".join(payload for _, payload in commands)))
    # The picture at the top left, the rest of the cells black (RGB) or clear (RGBA).
    channels = int(depth) // 8
    stride = int(keys["s"]) * channels
    for y in range(int(keys["v"])):
        line = sent[y * stride : (y + 1) * stride]
        own = data[y * size[0] * channels : (y + 1) * size[0] * channels] if y < size[1] else b""
        assert line == own + bytes(stride - len(own))
    _, lines = read_placeholders(text.decode())
    assert [[cell[:2] for cell in line] for line in lines] == [
        [(row, column) for column in range(columns)] for row in range(rows)
    ]
    assert way.rows(size[1], CELL[1]) == rows


@pytest.mark.parametrize(
    ("truecolor", "given", "colour", "highest"),
    [
        # 24-bit: the low three bytes are the colour, the highest a third mark.
        (True, 0x0A0B0C0D, "38;2;11;12;13", 10),
        (True, 0x00FF0001, "38;2;255;0;1", 0),
        # 256 colours: the low byte is the colour, the one above it the highest.
        (False, 0x0A0B0C0D, "38;5;13", 0x0C),
        (False, 0x000000FF, "38;5;255", 0),
        (False, 0x00000100, "38;5;0", 1),
        # Nothing left but zero, which is no id: as far from its neighbours as can be.
        (False, 0x01000000, "38;5;0", 0x80),
    ],
    ids=["24-bit", "24-bit-no-highest", "256", "256-no-highest", "256-zero-colour",
         "256-zero"],
)  # fmt: skip
def test_the_text_carries_the_id_the_picture_went_under(truecolor, given, colour, highest):
    way = _ways.named("kitty", truecolor=truecolor, placeholder_cell=CELL)
    found, text = passthroughs(way.draw(pixels(20, 30), (20, 30), image_id=given))
    sent_under = int(kitty_commands(found[0])[0][0]["i"])
    colours, lines = read_placeholders(text.decode())
    assert set(colours) == {colour}
    assert {cell[2] for line in lines for cell in line} == {highest}
    assert id_in(colour, highest) == sent_under != 0
    if truecolor:
        assert sent_under == given


def test_in_256_colours_ids_that_follow_one_another_stay_apart() -> None:
    # New pictures take ids one after another; an animation's and a live figure's follow
    # this process's number (`_play`, `_live`).
    way = _ways.named("kitty", truecolor=False, placeholder_cell=CELL)

    def sent_under(image_id: int) -> int:
        found, _ = passthroughs(way.draw(pixels(2, 2), (2, 2), image_id=image_id))
        return int(kitty_commands(found[0])[0][0]["i"])

    start = 0x00FFFF00  # and on past a low two bytes of zero
    assert len({sent_under(start + n) for n in range(300)}) == 300
    animations = {sent_under(4242 << 8 | n) for n in range(1, 40)}
    live = {sent_under(4242 << 8 | 0x80 | n) for n in range(40)}
    assert len(animations) + len(live) == len(animations | live) == 79


def test_the_text_starts_each_line_at_the_picture_s_column() -> None:
    way = _ways.named("kitty", placeholder_cell=CELL)
    _, text = passthroughs(way.draw(pixels(20, 40), (20, 40), column=7))
    lines = text.split(b"\r\n")
    assert len(lines) == 3 and all(line.startswith(b"\x1b[7C") for line in lines[1:])


def test_a_picture_too_large_to_number_is_fitted_to_the_most_cells() -> None:
    way = _ways.named("kitty", placeholder_cell=(2, 2))
    found, text = passthroughs(way.draw(pixels(700, 10), (700, 10)))
    keys = kitty_commands(found[0])[0][0]
    # Not padded: the terminal fits it to the cells the marks can number.
    assert (keys["s"], keys["v"], keys["c"], keys["r"]) == ("700", "10", "297", "5")
    _, lines = read_placeholders(text.decode())
    assert len(lines) == 5 and all(len(line) == 297 for line in lines)


def test_a_background_fills_the_padding_of_rgb_pixels() -> None:
    way = _ways.named("kitty", placeholder_cell=CELL)
    prepared, size = way.prepare(pixels(10, 1), (10, 1), (1, 2, 3))
    assert size == (18, 18)
    assert prepared[:30] == pixels(10, 1) and set(prepared[30:54]) == {1, 2, 3}
    assert prepared[54:] == bytes((1, 2, 3)) * (18 * 17)


def test_a_drawing_cut_anywhere_is_ended_for_tmux_and_the_terminal() -> None:
    way = _ways.named("kitty", placeholder_cell=CELL)
    data = way.draw(random.Random(3).randbytes(60 * 60 * 3), (60, 60))
    step = max(1, len(data) // 2000)
    text_starts = data.index(b"\x1b[38;")
    cuts = {*range(0, len(data), step), *range(len(data) - 8, len(data))}
    # Around each passthrough's end and the next one's start, and the text's start.
    for end in [match.end() for match in re.finditer(rb"(?<!\x1b)(?:\x1b\x1b)*\x1b\\", data)]:
        cuts.update(range(end - 4, end + 9))
    cuts.update(range(text_starts - 2, text_starts + 12))
    for cut in sorted(cuts):
        forwarded, text, left_open = through_tmux(data[:cut] + way.closer(data[:cut]))
        assert not left_open, cut
        # The terminal is not left inside a command nor a transfer; tmux's text leaves no
        # sequence open nor a colour set.
        assert terminal_state(forwarded) == (False, False, False), (cut, forwarded[-40:])
        assert terminal_state(text) == (False, False, False), (cut, text[-40:])


KITTY_0_41 = {"name": "kitty", "version": "0.41.1", "kitty": True, "sixel": False}
IN_TMUX = {"tmux": True, "passthrough": True, "rows": 40, "columns": 100, "cell": CELL}


@pytest.mark.parametrize(
    ("facts", "environment", "drawn"),
    [
        (KITTY_0_41, {}, True),
        ({**KITTY_0_41, "version": "0.28.0"}, {}, True),
        ({**KITTY_0_41, "version": "0.27.1"}, {}, False),
        ({**KITTY_0_41, "version": "0.26.5"}, {}, False),
        ({"name": "ghostty", "version": "1.1.3", "kitty": True}, {}, True),
        # Known by the environment alone: Ghostty draws them in every version, kitty only
        # from one it did not tell.
        ({}, {"TERM_PROGRAM": "ghostty"}, True),
        ({}, {"KITTY_WINDOW_ID": "1"}, False),
        # Other terminals that speak kitty's protocol do not draw them.
        ({"name": "WezTerm", "version": "20240203", "kitty": True}, {}, False),
        ({"name": "Konsole", "version": "24.12.3", "kitty": True}, {}, False),
        ({"kitty": True}, {"TERM_PROGRAM": "WarpTerminal"}, False),
    ],
    ids=["kitty-0.41", "kitty-0.28", "kitty-0.27", "kitty-0.26", "ghostty", "ghostty-env",
         "kitty-env", "wezterm", "konsole", "warp"],
)  # fmt: skip
def test_which_terminals_draw_placeholders(monkeypatch, facts, environment, drawn) -> None:
    for variable, value in {**NO_TERMINAL_NAMED, **environment}.items():
        monkeypatch.setenv(variable, value)
    assert Terminal(**facts).placeholders is drawn


@pytest.mark.parametrize(
    ("facts", "placeholders"),
    [
        ({**KITTY_0_41, **IN_TMUX}, True),
        ({**KITTY_0_41, **IN_TMUX, "tmux_rgb": True}, True),
        # Outside tmux the picture is placed at the cursor, as ever.
        ({**KITTY_0_41, "rows": 40, "columns": 100, "cell": CELL}, False),
        # Passthrough off: nothing reaches kitty, placeholders or not.
        ({**KITTY_0_41, **IN_TMUX, "passthrough": False}, False),
        # Cells of unknown size cannot be counted.
        ({**KITTY_0_41, **IN_TMUX, "cell": None}, False),
        ({**KITTY_0_41, **IN_TMUX, "version": "0.26.5"}, False),
    ],
    ids=["in-tmux", "in-tmux-rgb", "outside-tmux", "passthrough-off", "cell-unknown", "old-kitty"],
)
def test_the_display_draws_kitty_s_pictures_in_placeholders_inside_tmux(
    monkeypatch, facts, placeholders
) -> None:
    monkeypatch.setattr(_terminal, "terminal", lambda: Terminal(**facts))
    out = io.BytesIO()
    out.isatty = lambda: True  # type: ignore[method-assign]
    display = Display.open(out, print, protocol="kitty")
    assert display.way.own_passthrough is placeholders
    # The display wraps only a picture placed through tmux.
    assert display.wrap_for_tmux is (facts.get("tmux", False) and not placeholders)
    piece = display.stream(pixels(20, 20), (20, 20), None)
    assert (PLACEHOLDER.encode() in piece.data) is placeholders
    if placeholders:
        # The id in 24-bit colour only where tmux passes that on as it is.
        colour = b"\x1b[38;2;" if facts.get("tmux_rgb") else b"\x1b[38;5;"
        assert colour in piece.data


@pytest.fixture
def kitty_in_tmux(tmp_path) -> tuple[FakeTerminal, dict[str, str]]:
    """A pane of tmux in kitty 0.41.1, and its environment: tmux answers DA1 itself,
    kitty beyond it answers through the passthrough, as it did here; tmux's client has no
    RGB feature, as Debian 13's does not, and cells of 9 x 18."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "tmux").write_text("#!/bin/sh\necho on 1 1 1 9 18 0 0 bpaste,clipboard,title\n")
    (bin_dir / "tmux").chmod(0o755)
    env = {
        "PATH": f"{bin_dir}:{os.environ['PATH']}",
        "TMUX": "/tmp/tmux-1000/default,4242,0",
        "TMUX_PANE": "%3",
        "COLORTERM": "",
        "TAVRINE_PROTOCOL": "",
    }
    replies = {
        DA1: TMUX_DA1 + b"\x1b[?62;c",
        _tmux.passthrough(KITTY)[len(_tmux.PASSTHROUGH_HEADER) : -2]: b"\x1b_Gi=31;OK\x1b\\",
        _tmux.passthrough(XTVERSION)[len(_tmux.PASSTHROUGH_HEADER) : -2]:
            b"\x1bP>|kitty(0.41.1)\x1b\\",
    }  # fmt: skip
    return FakeTerminal(replies), env


def test_the_command_in_tmux_in_kitty_draws_placeholders_below_which_the_cursor_goes(
    kitty_in_tmux,
) -> None:
    terminal, env = kitty_in_tmux
    # Over tmux's input buffer whole, and no warning of it: each chunk goes on its own.
    run = run_on_pty(
        terminal, ["--size", "100x39", "--upscale", str(ASTRONAUT)], (40, 100, 0, 0), env=env
    )
    assert (run.status, run.stderr) == (0, "")
    # The terminal's driver makes each new line \r\n.
    written = run.written.replace(b"\r\r\n", b"\r\n")
    found, text = passthroughs(written[written.index(b"\x1bPtmux;\x1b\x1b_Gq=2,a=T") :])
    assert len(found) > 1 and sum(map(len, found)) > _tmux.TMUX_INPUT_BUFFER
    keys = kitty_commands(found[0])[0][0]
    assert (keys["c"], keys["r"]) == ("78", "39")  # 702 x 702 pixels in cells of 9 x 18
    # The ids in one of 256 colours, and the cursor put below the picture's 39 rows.
    drawn, after = text.split(below(39))
    colours, lines = read_placeholders(drawn.decode())
    assert len(lines) == 39 and colours[0].startswith("38;5;")
    assert after == b""


def test_an_animation_in_tmux_in_kitty_plays_in_place_under_one_id(kitty_in_tmux, tmp_path):
    terminal, env = kitty_in_tmux
    gif = animation(tmp_path / "a.gif", [(255, 0, 0), (0, 255, 0), (0, 0, 255)], 50, 0)
    run = run_on_pty(terminal, ["--loops", "2", str(gif)], (40, 100, 0, 0), env=env)
    assert (run.status, run.stderr) == (0, "")
    frames = run.written.replace(b"\r\r\n", b"\r\n").split(b"\x1b[?2026h\x1b8")
    assert len(frames) == 1 + 6
    ids = set()
    # Each frame from the picture's corner: the pixels under the animation's id, then the
    # same 7 x 2 cells of text over the last frame's, the cursor put below them.
    for frame in frames[1:]:
        found, text = passthroughs(frame)
        ids.add(kitty_commands(found[0])[0][0]["i"])
        drawn, after = text.split(below(2))
        colours, lines = read_placeholders(drawn.decode())
        assert [len(line) for line in lines] == [7, 7]
        assert id_in(colours[0], lines[0][0][2]) == int(kitty_commands(found[0])[0][0]["i"])
        assert after == b"\x1b[?2026l"
    assert len(ids) == 1
