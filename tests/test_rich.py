"""tavrine.rich.Picture in Rich's layouts: what a terminal makes of the output (read by a
small emulator here), and what a console that is not a terminal gets."""

from __future__ import annotations

import io
import json
import re
import sys
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import DATA, run_python, xterm_screenshot
from PIL import Image
from rich.color import Color
from rich.columns import Columns
from rich.console import Console, RenderableType
from rich.layout import Layout
from rich.live import Live
from rich.panel import Panel
from rich.segment import Segment
from rich.style import Style
from rich.table import Table
from test_xterm import SCALED_FLOOR_DB, TEXT_ORIGIN

import tavrine
import tavrine._encode
from tavrine import _terminal
from tavrine._ways.cells import ALL
from tavrine.rich import DEFAULT_CELL, Picture, cell_lines, drawing_for, place

COFFEE = DATA / "coffee.png"  # 150 x 100
CELL = (10, 20)
SIXEL_TERMINAL = _terminal.Terminal(sixel=True, rows=30, columns=60, cell=CELL)


class TerminalFile(io.StringIO):
    """A console's file that says it is a terminal."""

    def isatty(self) -> bool:
        return True


@pytest.fixture
def sixel_console(monkeypatch: pytest.MonkeyPatch) -> Console:
    """A console on a sixel terminal of 60 x 30 cells of 10 x 20 pixels."""
    monkeypatch.setattr(_terminal, "terminal", lambda: SIXEL_TERMINAL)
    return Console(file=TerminalFile(), width=60, height=30, force_terminal=True)


@dataclass
class Drawn:
    """A sixel picture on the screen: its top left cell, its size in pixels, and the
    cell's."""

    column: int
    row: int
    width: int
    height: int
    cell: tuple[int, int] = CELL

    def cells(self) -> set[tuple[int, int]]:
        columns = -(-self.width // self.cell[0])
        rows = -(-self.height // self.cell[1])
        return {(self.column + x, self.row + y) for x in range(columns) for y in range(rows)}


@dataclass
class Screen:
    """What a terminal shows of the output, as far as Rich and the picture use it: text
    in cells, and pictures, each cell of which text written or erased over it clears, as
    xterm does."""

    width: int
    cell: tuple[int, int] = CELL
    text: dict[tuple[int, int], str] = field(default_factory=dict)
    pictures: list[Drawn] = field(default_factory=list)
    covered: dict[tuple[int, int], int] = field(default_factory=dict)

    SEQUENCE = re.compile(
        r"\x1bP[^\x1b]*\x1b\\|\x1b\[(\??)(\d*(?:;\d+)*)([A-Za-z])|\x1b([78])|\n|\r|[^\x1b\n\r]"
    )

    @classmethod
    def of(cls, output: str, width: int, cell: tuple[int, int] = CELL) -> Screen:
        screen = cls(width, cell)
        x = y = 0
        saved = (0, 0)
        for match in cls.SEQUENCE.finditer(output):
            token = match.group(0)
            if token.startswith("\x1bP"):
                size = re.match(r'\x1bPq"1;1;(\d+);(\d+)', token)
                assert size, token[:40]
                screen.pictures.append(Drawn(x, y, int(size[1]), int(size[2]), cell))
                for covered in screen.pictures[-1].cells():
                    screen.covered[covered] = len(screen.pictures) - 1
            elif match.group(4):
                if match.group(4) == "7":
                    saved = (x, y)
                else:
                    x, y = saved
            elif match.group(3):
                private, arguments, final = match.group(1, 2, 3)
                count = int(arguments or 1) if arguments.isdigit() or not arguments else 0
                if private or final == "m":
                    continue
                if final == "A":
                    y = max(0, y - count)
                elif final == "B":
                    y += count
                elif final == "C":
                    x += count
                elif final == "D":
                    x = max(0, x - count)
                elif final == "K":
                    for column in range(screen.width):
                        screen.text.pop((column, y), None)
                        screen.covered.pop((column, y), None)
                else:
                    raise AssertionError(f"unexpected sequence {token!r}")
            elif token == "\n":
                x, y = 0, y + 1
            elif token == "\r":
                x = 0
            else:
                assert x < screen.width, f"text beyond the width at row {y}: {token!r}"
                screen.text[(x, y)] = token
                screen.covered.pop((x, y), None)
                x += 1
        return screen

    def whole(self) -> list[Drawn]:
        """The pictures still showing whole."""
        return [
            picture
            for index, picture in enumerate(self.pictures)
            if all(self.covered.get(cell) == index for cell in picture.cells())
        ]

    def row(self, y: int) -> str:
        return "".join(self.text.get((x, y), " ") for x in range(self.width)).rstrip()

    def rows(self) -> list[str]:
        last = max((y for _, y in self.text), default=-1)
        return [self.row(y) for y in range(last + 1)]


def table_with_pictures() -> Table:
    table = Table("first", "second", "words")
    table.add_row(Picture(COFFEE, width=12), Picture(COFFEE, height=3), "text beside")
    return table


def layout_with_picture() -> Layout:
    layout = Layout(size=12)
    layout.split_row(Layout(Picture(COFFEE), name="picture"), Layout(Panel("text beside")))
    return layout


LAYOUTS: dict[str, Callable[[], RenderableType]] = {
    "top level": lambda: Picture(COFFEE),
    "panel": lambda: Panel(Picture(COFFEE), title="coffee"),
    "table": table_with_pictures,
    "columns": lambda: Columns([Picture(COFFEE, width=8), "text beside", Picture(COFFEE, width=8)]),
    "layout": layout_with_picture,
    "narrow": lambda: Panel(Picture(COFFEE, width=100)),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_pictures_show_whole_inside_the_layout(
    sixel_console: Console, layout: Callable[[], RenderableType]
) -> None:
    renderable = layout()
    sixel_console.print(renderable)
    screen = Screen.of(sixel_console.file.getvalue(), sixel_console.width)
    pictures = screen.whole()
    assert pictures and len(pictures) == len(screen.pictures)
    # The same layout with the pictures' cells left blank, as Rich sees it: every
    # border and every word is where it would be without them.
    plain = Console(file=io.StringIO(), width=60, height=30, color_system=None)
    plain.print(renderable)
    blank = [row.rstrip() for row in plain.file.getvalue().split("\n")[:-1]]
    assert screen.rows() == blank[: len(screen.rows())]
    for picture in pictures:
        for x, y in picture.cells():
            assert x < sixel_console.width
            assert screen.text.get((x, y), " ") == " "


def test_live_refreshed_leaves_one_picture_encoded_once(
    sixel_console: Console, monkeypatch: pytest.MonkeyPatch
) -> None:
    encoded: list[tuple[int, int]] = []
    real = tavrine._encode.encode_pixels

    def counting(data: bytes, width: int, height: int, **options: Any) -> bytes:
        encoded.append((width, height))
        return real(data, width, height, **options)

    monkeypatch.setattr("tavrine._encode.encode_pixels", counting)
    picture = Picture(COFFEE)
    with Live(Panel(picture), console=sixel_console, auto_refresh=False) as live:
        for _ in range(5):
            live.refresh()
    screen = Screen.of(sixel_console.file.getvalue(), sixel_console.width)
    assert len(screen.whole()) == 1
    assert encoded == [(150, 100)]


PLACES = {
    # size, cells asked, room: columns, pixels
    "own size": ((150, 100), (None, None), (60, None), (15, 5, (150, 100))),
    "own size, narrow room": ((150, 100), (None, None), (10, None), (10, 4, (100, 66))),
    "width asked": ((150, 100), (30, None), (60, None), (30, 10, (300, 200))),
    "height asked": ((150, 100), (None, 2), (60, None), (6, 2, (60, 40))),
    "box, tall picture": ((100, 400), (20, 4), (60, None), (2, 4, (20, 80))),
    "beyond the room's rows": ((150, 100), (60, None), (60, 6), (18, 6, (180, 120))),
    "thin": ((1000, 1), (None, None), (60, None), (60, 1, (600, 1))),
}


@pytest.mark.parametrize(("size", "asked", "room", "expected"), PLACES.values(), ids=PLACES.keys())
def test_place(
    size: tuple[int, int],
    asked: tuple[int | None, int | None],
    room: tuple[int, int | None],
    expected: tuple[int, int, tuple[int, int]],
) -> None:
    assert tuple(place(size, CELL, *asked, room)) == expected


def test_a_console_that_is_not_a_terminal_gets_text_cells() -> None:
    console = Console(file=io.StringIO(), width=40, color_system="truecolor", record=True)
    console.print(Panel(Picture(COFFEE, width=10)))
    text = console.export_text(clear=False)
    assert "\x1b" not in text
    lines = text.splitlines()
    # 10 columns: 150 x 100 at 100 x 66 pixels is 3 whole rows of 10 x 20, the nearest.
    assert len(lines) == 3 + 2
    assert all(len(line[2:12]) == 10 and " " not in line[2:12] for line in lines[1:4])
    html = console.export_html(clear=False)
    assert "\x1b" not in html and all(symbol in html for symbol in lines[1][2:12])
    assert "#" in console.export_svg()


def test_text_cells_show_the_picture() -> None:
    # Two cells' sub-pixels, red over blue: an upper half block in each, red on blue.
    red, blue = Color.from_rgb(255, 0, 0), Color.from_rgb(0, 0, 255)
    lines = cell_lines(bytes([255, 0, 0] * 12 + [0, 0, 255] * 12), (4, 6), 2, 1, ALL)
    assert lines == [[Segment("\u2580\u2580", Style(color=red, bgcolor=blue))]]
    # A flat picture in a console: two cells of the default 10 x 20 pixels, spaces.
    console = Console(file=io.StringIO(), width=20, color_system="truecolor")
    console.print(Picture(Image.new("RGB", (2, 2), (255, 0, 0)), width=2), end="")
    assert console.file.getvalue() == "\x1b[38;2;255;0;0;48;2;255;0;0m  \x1b[0m\n"
    assert DEFAULT_CELL == (10, 20)


@pytest.mark.parametrize(
    ("facts", "color_system", "colours"),
    [({"direct_colour": True}, "standard", r"\x1b\[[34]8;2;"),
     ({"direct_colour": True}, "256", r"\x1b\[[34]8;2;"),
     ({}, "standard", r"\x1b\[[34]8;5;"),
     ({}, "256", None), ({"direct_colour": True}, "truecolor", None)],
    ids=["24-bit-over-16", "24-bit-over-256", "256-over-16", "rich-256", "rich-24-bit"],
)  # fmt: skip
def test_text_cells_take_the_colours_tavrine_knows_the_terminal_shows(
    monkeypatch: pytest.MonkeyPatch, facts, color_system: str, colours: str | None
) -> None:
    # Rich reads TERM (xterm: 16 colours); tavrine asked the terminal.
    monkeypatch.delenv("COLORTERM", raising=False)
    terminal = _terminal.Terminal(sixel=False, rows=30, columns=60, cell=CELL, **facts)
    monkeypatch.setattr(_terminal, "terminal", lambda: terminal)
    console = Console(file=TerminalFile(), width=60, height=30, color_system=color_system)
    console.print(Picture(COFFEE, width=10))
    output = console.file.getvalue()
    if colours is None:
        # Rich's own segments, its colours as good: no control riding on them.
        assert "\x1b7" not in output and "\x1b[0m" in output
        return
    # tavrine's cells drawn over Rich's blank ones, three rows, each from its first cell.
    assert re.search(colours, output) and output.count("\x1b7") == 3
    sgr = re.findall(r"\x1b\[([\d;]*)m", output)
    assert all(re.fullmatch(r"(?:[34]8;[25](?:;\d+)+;?)+|0", codes) for codes in sgr), sgr


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"width": 0}, ValueError, None),
        ({"height": 2.5}, ValueError, None),
        # Past a float's range, the picture's pixels would overflow before anything else.
        ({"width": 10**400}, ValueError, None),
        ({"height": 8388608}, ValueError, None),
        ({"background": "mauve"}, ValueError, None),
        ({"image": "missing.png"}, FileNotFoundError, None),
        ({"image": b"bytes"}, TypeError, None),
        ({"image": [Image.new("RGB", (4, 4))] * 2}, ValueError,
         r"^an array of 2 pictures \(2 x 4 x 4 x 3\), where one picture is taken: tavrine"
         r"\.show\(\) lays them out as a grid$"),
    ],
    ids=[
        "zero width",
        "fractional height",
        "width past a float",
        "height past the encoder",
        "unknown colour",
        "missing file",
        "bytes",
        "two",
    ],
)  # fmt: skip
def test_bad_arguments_raise_at_once(arguments: dict, error: type[Exception], message) -> None:
    image = arguments.pop("image", COFFEE)
    with pytest.raises(error, match=message):
        Picture(image, **arguments)


def test_cells_claimed_too_large_to_hold_in_pixels_are_text_cells(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # 40 cells of 1,000 x 1,000 pixels across: 40,000 x 26,666, more than the encoder takes.
    facts = _terminal.Terminal(sixel=True, rows=30, columns=60, cell=(1000, 1000))
    monkeypatch.setattr(_terminal, "terminal", lambda: facts)
    console = Console(file=TerminalFile(), width=60, height=30, force_terminal=True)
    console.print(Picture(COFFEE, width=40))
    output = console.file.getvalue()
    assert "\x1bP" not in output
    symbols = [char for char in output if 0x2580 <= ord(char) <= 0x259F or ord(char) >= 0x1FB00]
    assert len(symbols) > 40 * 10


def test_importing_tavrine_imports_neither_rich_nor_textual() -> None:
    result = run_python(
        """
        import sys
        import tavrine
        tavrine.encode_rgb(bytes(3), 1, 1)
        print(sorted(name for name in sys.modules if name.split('.')[0] in ('rich', 'textual')))
        """
    )
    assert result.stdout.strip() == "[]", result.stderr


TMUX_FACTS = {
    "sixel terminal": (_terminal.Terminal(sixel=True), False, ("sixel", False)),
    "no sixel": (_terminal.Terminal(sixel=False), False, ("cells", False)),
    # As show() does: a terminal that said nothing may well be a sixel one.
    "silent terminal": (_terminal.Terminal(), False, ("sixel", False)),
    "kitty": (_terminal.Terminal(sixel=False, kitty=True), False, ("kitty", False)),
    "tmux drawing sixel": (
        _terminal.Terminal(sixel=False, tmux=True, tmux_sixel=True),
        False,
        ("sixel", False),
    ),
    "tmux passthrough, placed by cursor moves": (
        _terminal.Terminal(sixel=True, tmux=True, passthrough=True, pane_origin=(0, 0)),
        False,
        ("cells", True),
    ),
    "tmux passthrough, placed on the screen": (
        _terminal.Terminal(sixel=True, tmux=True, passthrough=True, pane_origin=(0, 0)),
        True,
        ("sixel", True),
    ),
    "tmux passthrough, pane not found": (
        _terminal.Terminal(sixel=True, tmux=True, passthrough=True),
        True,
        ("cells", True),
    ),
    "tmux passthrough off": (
        _terminal.Terminal(sixel=True, tmux=True, passthrough=False),
        True,
        ("cells", False),
    ),
    # GNU screen hands graphics on only through its passthrough, which these do not take.
    "screen, a sixel terminal beyond": (
        _terminal.Terminal(sixel=True, screen=True),
        True,
        ("cells", False),
    ),
}


@pytest.mark.parametrize(
    ("facts", "placed", "expected"), TMUX_FACTS.values(), ids=TMUX_FACTS.keys()
)
def test_the_way_of_drawing(
    facts: _terminal.Terminal, placed: bool, expected: tuple[str, bool]
) -> None:
    drawing = drawing_for(facts, None, placed=placed)
    assert (drawing.way, drawing.through_tmux) == expected


@pytest.mark.parametrize(
    ("named", "way"),
    [("blocks", "cells"), ("kitty", "kitty"), ("sixel", "sixel"), ("Kitty", "kitty"),
     ("BLOCKS", "cells")],
)  # fmt: skip
def test_tavrine_protocol_names_the_way(
    monkeypatch: pytest.MonkeyPatch, named: str, way: str
) -> None:
    monkeypatch.setenv("TAVRINE_PROTOCOL", named)
    assert drawing_for(SIXEL_TERMINAL, None).way == way


def test_a_wrong_tavrine_protocol_is_warned_of_and_ignored(monkeypatch, request) -> None:
    # The Textual widget chooses by drawing_for too. Said once a process: a value of
    # this test's own.
    value = f"bogus-{request.node.name}"
    monkeypatch.setenv("TAVRINE_PROTOCOL", value)
    with pytest.warns(UserWarning, match=f"TAVRINE_PROTOCOL={value!r} is not a way"):
        assert drawing_for(SIXEL_TERMINAL, None).way == "sixel"


def test_kitty_draws_over_the_blank_cells(monkeypatch: pytest.MonkeyPatch) -> None:
    kitty = _terminal.Terminal(kitty=True, cell=CELL)
    monkeypatch.setattr(_terminal, "terminal", lambda: kitty)
    console = Console(file=TerminalFile(), width=60, height=30, force_terminal=True)
    console.print(Picture(COFFEE, width=5), end="")
    # 5 x 2 cells, drawn from the first: up one row, back five columns.
    lines = console.file.getvalue().split("\n")
    assert lines[0] == " " * 5
    assert lines[1].startswith(" " * 5 + "\x1b7\x1b[1A\x1b[5D\x1b_Gq=2,a=T,f=24,o=z,s=50,v=33,")
    assert lines[1].endswith("\x1b\\\x1b8")


def test_kitty_keeps_a_picture_printed_before(monkeypatch: pytest.MonkeyPatch) -> None:
    # kitty replaces a picture sent again under the same id, deleting the first print.
    kitty = _terminal.Terminal(kitty=True, cell=CELL)
    monkeypatch.setattr(_terminal, "terminal", lambda: kitty)
    console = Console(file=TerminalFile(), width=60, height=30, force_terminal=True)
    picture = Picture(COFFEE, width=5)
    console.print(picture)
    console.print(picture)
    ids = re.findall(r"\x1b_Gq=2,a=T,[^;]*,i=(\d+)", console.file.getvalue())
    assert len(ids) == 2 and ids[0] != ids[1], ids


# --- In a real sixel xterm ---

# Run in xterm: prints one of XTERM_LAYOUTS, keeping a copy of what it wrote and the cell
# size, or with "blank" the same layout with the pictures' cells left blank.
XTERM_SCRIPT = """
import io, json, sys
sys.path.insert(0, sys.argv[1])
from rich.console import Console
import tavrine
import test_rich
from tavrine.rich import Picture

case, mode, record = sys.argv[2:5]
if mode == "blank":
    drawn = Picture._graphics_lines
    Picture._graphics_lines = lambda self, *args: [
        [segment for segment in line if not segment.control] for line in drawn(self, *args)
    ]

class Copied(io.TextIOWrapper):
    def __init__(self):
        self.copy = io.StringIO()
    def write(self, text):
        self.copy.write(text)
        return sys.__stdout__.write(text)
    def flush(self):
        sys.__stdout__.flush()
    def isatty(self):
        return True

out = Copied()
console = Console(file=out)
test_rich.XTERM_LAYOUTS[case](console)
with open(record, "w") as kept:
    json.dump({"output": out.copy.getvalue(), "cell": tavrine.terminal().cell,
               "width": console.width}, kept)
"""


def print_table(console: Console) -> None:
    console.print(table_with_pictures())


def print_panel(console: Console) -> None:
    console.print(Panel(Picture(COFFEE), title="coffee"))


def refresh_live(console: Console) -> None:
    with Live(Panel(Picture(COFFEE), title="coffee"), console=console, auto_refresh=False) as live:
        for _ in range(5):
            live.refresh()


XTERM_LAYOUTS = {"table": print_table, "panel": print_panel, "live": refresh_live}


def _in_xterm(display: str, tmp_path: Path, case: str, mode: str) -> tuple[np.ndarray, dict]:
    tmp_path = tmp_path / mode
    tmp_path.mkdir()
    script = tmp_path / "layout.py"
    script.write_text(XTERM_SCRIPT)
    record = tmp_path / "kept.json"
    command = f"clear; {sys.executable} {script} {Path(__file__).parent} {case} {mode} {record}"
    shot = np.asarray(xterm_screenshot(display, command, tmp_path), dtype=np.float64)
    return shot, json.loads(record.read_text())


@pytest.mark.parametrize("case", XTERM_LAYOUTS)
def test_xterm_shows_each_picture_in_its_cells_and_the_layout_intact(
    display: str, tmp_path: Path, case: str
) -> None:
    shot, kept = _in_xterm(display, tmp_path, case, "pictures")
    blank, _ = _in_xterm(display, tmp_path, case, "blank")
    cell = tuple(kept["cell"])
    screen = Screen.of(kept["output"], kept["width"], cell)
    pictures = screen.whole()
    # Live draws the picture at each refresh, over the last.
    assert len(pictures) == (2 if case == "table" else 1)
    outside = np.ones(shot.shape[:2], dtype=bool)
    for picture in pictures:
        left = TEXT_ORIGIN + picture.column * cell[0]
        top = TEXT_ORIGIN + picture.row * cell[1]
        expected = Image.open(COFFEE).convert("RGB")
        expected = expected.resize((picture.width, picture.height), Image.Resampling.LANCZOS)
        score = psnr_at(shot, np.asarray(expected, dtype=np.float64), left, top)
        assert score > SCALED_FLOOR_DB, (picture, score)
        columns = -(-picture.width // cell[0])
        rows = -(-picture.height // cell[1])
        outside[top : top + rows * cell[1], left : left + columns * cell[0]] = False
    # Borders and words stand as they do with the pictures' cells blank.
    assert np.array_equal(shot[outside], blank[outside])


def psnr_at(screen: np.ndarray, wanted: np.ndarray, left: int, top: int) -> float:
    height, width = wanted.shape[:2]
    region = screen[top : top + height, left : left + width]
    mse = float(np.mean((region - wanted) ** 2))
    return 99.0 if mse == 0 else 10 * np.log10(255**2 / mse)
