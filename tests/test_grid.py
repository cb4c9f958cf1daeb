"""Grids: the layout for window sizes and counts, show() of a list or a batch, and the
command's --grid with titles, directories and files that cannot be read."""

from __future__ import annotations

import io
import itertools
import os
import re
import sys
import threading
import tty
from collections.abc import Iterator
from pathlib import Path

import numpy as np
import pytest
from cells import render_back
from conftest import DA1, FakeTerminal, decode_with_imagemagick
from PIL import Image
from test_terminal import ASTRONAUT, DA1_SIXEL, run_on_pty

import tavrine
from tavrine import _command, _draw, _grid, _grid_layout, _grid_threads, _terminal, _tty
from tavrine._display import Display
from tavrine._pictures.bounds import ImageError
from tavrine._pictures.open import open_picture
from tavrine._pictures.picture import Picture
from tavrine._terminal import Terminal

DCS = re.compile(rb"\x1bP[0-9;]*q.*?\x1b\\", re.DOTALL)
RASTER = re.compile(rb'"1;1;(\d+);(\d+)')
END = b"\0end\0"


def sizes(output: bytes) -> list[tuple[int, int]]:
    return [(int(w), int(h)) for w, h in RASTER.findall(b"".join(DCS.findall(output)))]


@pytest.mark.parametrize(
    ("count", "size", "window", "options", "across", "cell_columns", "shown"),
    [
        # 80 x 24 cells of 10 x 20: 800 x 460 pixels to fill.
        (1, (640, 480), (80, 24), {}, 1, 80, (608, 456)),
        (2, (640, 480), (80, 24), {}, 2, 39, (390, 292)),
        (4, (640, 480), (80, 24), {}, 2, 39, (288, 216)),
        (9, (640, 480), (80, 24), {}, 4, 19, (184, 138)),
        # Titles take a row under each row of cells.
        (4, (640, 480), (80, 24), {"titled": True}, 2, 39, (264, 198)),
        # Small pictures are never scaled up: as many across as fit.
        (3, (28, 28), (80, 24), {}, 3, 26, (28, 28)),
        (64, (28, 28), (80, 24), {}, 20, 3, (28, 28)),
        # Tall pictures go side by side.
        (3, (100, 400), (80, 24), {}, 3, 26, (100, 400)),
        # Asked for: columns kept, rows sized to fit; rows fix the cell's height.
        (4, (640, 480), (80, 24), {"columns": 4}, 4, 19, (190, 142)),
        (8, (640, 480), (80, 24), {"columns": 2, "rows": 2}, 2, 39, (288, 216)),
        # Too many for any grid to fit: cells 12 columns wide, the rows scroll.
        (1000, (640, 480), (80, 24), {}, 6, 12, (120, 90)),
        # A narrow window.
        (2, (640, 480), (20, 40), {}, 1, 20, (200, 150)),
    ],
)
def test_grid_layout(count, size, window, options, across, cell_columns, shown) -> None:
    grid = _grid_layout.layout([size] * count, _grid_layout.Window(*window, (10, 20)), **options)
    assert (grid.columns, grid.cell_columns, grid.sizes[0]) == (across, cell_columns, shown)
    # Every cell's picture fits its cell, and every row of cells the window.
    assert shown[0] <= cell_columns * 10
    assert across * cell_columns + (across - 1) * _grid_layout.GAP <= window[0]


class Pty:
    """A pseudo-terminal to show on, its far side read into `collected`."""

    def __init__(self) -> None:
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.file = open(slave, "wb", buffering=0)
        self.collected = bytearray()
        self.arrived = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        while True:
            try:
                data = os.read(self.master, 1 << 16)
            except OSError:
                return
            if not data:
                return
            with self.arrived:
                self.collected += data
                self.arrived.notify_all()

    def output(self) -> bytes:
        self.file.write(END)
        with self.arrived:
            assert self.arrived.wait_for(lambda: self.collected.endswith(END), 60)
        return bytes(self.collected).removesuffix(END)

    def close(self) -> None:
        self.file.close()
        self.reader.join(timeout=10)
        os.close(self.master)


@pytest.fixture
def pty(monkeypatch: pytest.MonkeyPatch) -> Iterator[Pty]:
    """80 x 24 cells of 10 x 20 pixels, black."""
    facts = Terminal(sixel=True, rows=24, columns=80, cell=(10, 20), background=(0, 0, 0))
    monkeypatch.setattr(_terminal, "terminal", lambda: facts)
    shown = Pty()
    yield shown
    shown.close()


def solid(colour: tuple[int, int, int], size: tuple[int, int] = (64, 48)) -> Image.Image:
    return Image.new("RGB", size, colour)


def test_show_a_list_lays_out_rows_with_titles_under_them(pty: Pty, tmp_path: Path) -> None:
    colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255)]
    tavrine.show([solid(c) for c in colours], titles=["red", "green", "blue\x1b[2J"], file=pty.file)
    output = pty.output()
    # Small pictures side by side, one row of cells 26 columns wide: one stream.
    (stream,) = DCS.findall(output)
    row = decode_with_imagemagick(stream, tmp_path)
    assert row.size == (2 * 27 * 10 + 26 * 10, 48)
    for index, colour in enumerate(colours):
        centre = (index * 27 * 10 + 130, 24)
        assert all(abs(a - b) < 16 for a, b in zip(row.getpixel(centre), colour, strict=True))
    # Picture, then the cursor below it, then the titles at their cells' columns.
    rows = 3  # 48 pixels in rows of 20
    assert output.startswith(b"\r" + b"\n" * rows + f"\x1b[{rows}A\x1b7".encode())
    after = output.split(stream, 1)[1]
    assert after == (
        f"\x1b8\x1b[{rows}B\r".encode()
        + b"\x1b[1Gred\x1b[28Ggreen\x1b[55Gblue\\x1b[2J\r\n"  # escaped, never obeyed
    )


@pytest.mark.parametrize(
    ("title", "width", "shown"),
    [("sunset.png", 10, "sunset.png"),
     ("sunset.png", 6, "sunse…"),
     ("東京タワー.png", 10, "東京タワ…"),  # two columns each: 8 + the ellipsis
     ("東京タワー.png", 4, "東…"),  # 京 would leave no column for the ellipsis
     ("cafe\u0301.jpg", 8, "cafe\u0301.jpg"),  # the accent combines: 8 columns
     ("a\x1b[2Jb", 6, "a\\x1b…"),
     ("long", 1, "…")],
    ids=["fits", "cut", "wide", "wide-odd", "combining", "escaped", "one-column"],
)  # fmt: skip
def test_titles_are_cut_to_the_cells_text_columns(title: str, width: int, shown: str) -> None:
    assert _grid_layout.cut(title, width) == shown


def test_a_batch_array_is_a_grid_and_a_single_one_is_not(pty: Pty) -> None:
    batch = np.zeros((5, 3, 40, 60), np.float32)  # N x C x H x W, as PyTorch has it
    tavrine.show(batch, columns=2, file=pty.file)
    tavrine.show(batch[0], file=pty.file)
    # Rows of two cells of 39 columns each and one; then one picture, channels first.
    assert sizes(pty.output()) == [(790, 40), (790, 40), (60 + 330, 40), (60, 40)]


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda f: tavrine.show([], file=f), "no pictures"),
        (lambda f: tavrine.show([solid((0, 0, 0))], titles=["a", "b"], file=f), "2 titles for 1"),
        (lambda f: tavrine.show([solid((0, 0, 0))], columns=0, file=f), "columns must be"),
    ],
    ids=["empty", "titles", "columns"],
)
def test_grid_arguments_are_checked(call, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        call(io.BytesIO())


def test_off_a_terminal_a_grid_is_one_stream(tmp_path: Path) -> None:
    out = io.BytesIO()
    tavrine.show([solid((255, 0, 0), (20, 10)), solid((0, 0, 255), (30, 10))] * 2, file=out)
    (stream,) = DCS.findall(out.getvalue())
    assert out.getvalue() == stream
    sheet = decode_with_imagemagick(stream, tmp_path)
    # Two across, cells of the largest picture, 8 pixels apart.
    assert sheet.size == (30 + 8 + 30, 10 + 8 + 10)
    assert sheet.getpixel((5, 25))[0] > 200  # red, the third picture's corner


@pytest.mark.parametrize(
    ("bad", "content", "error", "cell"),
    [("broken.png", b"\x89PNG not really", "not an image format Pillow can read",
      "broken.png: not an image …"),
     ("missing.png", None, "no such file", "missing.png: no such file")],
    ids=["unreadable", "missing"],
)  # fmt: skip
def test_the_command_shows_a_directory_and_a_bad_file_in_its_cell(
    pty: Pty,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture,
    bad: str,
    content: bytes | None,
    error: str,
    cell: str,
) -> None:
    folder = tmp_path / "pictures"
    folder.mkdir()
    for name, colour in [("b.png", (0, 255, 0)), ("a.png", (255, 0, 0))]:
        solid(colour).save(folder / name)
    (folder / "notes.txt").write_text("not a picture, not listed")
    (folder / ".hidden.png").write_bytes(b"")
    broken = tmp_path / bad
    if content is not None:
        broken.write_bytes(content)
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(pty.file, write_through=True))
    status = _command.run(
        _command.Command(files=[str(folder), str(broken)], grid=(3, None), titles=True)
    )
    output = pty.output()
    assert status == 1
    assert capsys.readouterr().err == f"tavrine: {broken}: {error}\n"
    assert sizes(output) == [(800, 48)]  # a.png and b.png, the third cell empty
    rows = 3
    after = output.split(DCS.findall(output)[0], 1)[1]
    assert after == (
        f"\x1b8\x1b[{rows}B\r".encode()
        + f"\x1b[{rows}A\x1b[55G{cell}\r\x1b[{rows}B".encode()
        + f"\x1b[1Ga.png\x1b[28Gb.png\x1b[55G{bad}\r\n".encode()
    )


@pytest.mark.parametrize(
    ("across", "status", "error"),
    [
        # 80 columns hold 40 cells of one column, a column apart, and no more.
        (40, 0, ""),
        (41, 2, "tavrine: --grid: 41 cells across do not fit in 80 text columns (40 at most)\n"),
        (8388607, 2, "tavrine: --grid: 8388607 cells across do not fit in 80 text columns"
                     " (40 at most)\n"),
    ],
)  # fmt: skip
def test_more_cells_across_than_the_window_holds_are_refused_in_one_line(
    pty: Pty,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture,
    across: int,
    status: int,
    error: str,
) -> None:
    name = str(tmp_path / "a.png")
    solid((255, 0, 0)).save(name)
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(pty.file, write_through=True))
    assert _command.run(_command.Command(files=[name, name], grid=(across, None))) == status
    assert capsys.readouterr().err == error
    assert bool(DCS.findall(pty.output())) == (status == 0)


@pytest.mark.parametrize(
    ("argument", "error"),
    [("0", "must be 1 or more"), ("3x", None), ("2x0", "must be 1 or more"), ("x2", "not COLS")],
)
def test_grid_shapes(argument: str, error: str | None) -> None:
    from tavrine import cli

    if error is None:
        assert cli.grid_shape(argument) == (3, None)
        return
    with pytest.raises(Exception, match=error):
        cli.grid_shape(argument)


# --- Grids in text cells ---

SGR = re.compile(rb"\x1b\[([0-9;]*)m")


def cell_rows(output: bytes) -> list[np.ndarray]:
    """The text cells' lines drawn in `output`, each as the sub-pixels it shows (six rows,
    two a column): every line that sets colours, a line after each line break."""
    lines = []
    for text in re.split(rb"\r\n|\n", output):
        # Without the moves up to the picture, nor what follows the cursor put back
        # after it (the titles).
        text = re.sub(rb"^(?:\x1b\[[0-9;]*[A-HJKSTf]|\x1b7)+", b"", text.split(b"\x1b8")[0])
        if re.search(rb"\x1b\[[34]8;", text):
            lines.append(render_back(text.decode()))
    return lines


@pytest.fixture
def wide_pty(monkeypatch: pytest.MonkeyPatch) -> Iterator[Pty]:
    """100 x 24 cells of 10 x 20 pixels, black, in 24-bit colour."""
    facts = Terminal(rows=24, columns=100, cell=(10, 20), background=(0, 0, 0), direct_colour=True)
    monkeypatch.setattr(_terminal, "terminal", lambda: facts)
    shown = Pty()
    yield shown
    shown.close()


def photograph(seed: int, size: tuple[int, int] = (640, 480)) -> Image.Image:
    """A picture unlike another's: a gradient across, of a colour of its own."""
    ramp = np.linspace(0, 255, size[0])[np.newaxis, :, np.newaxis]
    colour = np.array([(seed * 97) % 256, (seed * 53 + 80) % 256, (seed * 31 + 160) % 256])
    pixels = np.broadcast_to(ramp * colour / 255, (size[1], size[0], 3))
    return Image.fromarray(pixels.astype(np.uint8))


@pytest.mark.parametrize(
    ("show", "drawn"),
    [
        # Two photographs: two cells of 49 columns, 1 apart; 640 x 480 in 98 x 110 of the
        # cells' sub-pixels (two across and six down a cell), 18 whole rows, the nearest.
        (lambda f: tavrine.show([photograph(0), photograph(1)], protocol="blocks", file=f),
         [(49 + 1 + 49, 18)]),
        # Four with titles, three across (as large as two across, the rows' titles and the
        # prompt taking three of the window's rows), in cells of 32 columns: 32 x 20.
        (lambda f: tavrine.show([photograph(i) for i in range(4)], titles=list("abcd"),
                                protocol="blocks", file=f), [(3 * 32 + 2, 10), (32, 10)]),
        # A batch of four 16 x 16: a sub-pixel across for each of their pixels (8 columns),
        # 24 down for the aspect on cells of 10 x 20 (4 rows), side by side in cells of 24
        # columns.
        (lambda f: tavrine.show(np.zeros((4, 16, 16, 3), np.uint8), protocol="blocks", file=f),
         [(4 * 24 + 3, 4)]),
    ],
    ids=["two", "four-titled", "batch"],
)  # fmt: skip
def test_a_grid_in_text_cells_fits_the_window(wide_pty: Pty, show, drawn) -> None:
    show(wide_pty.file)
    lines = cell_rows(wide_pty.output())
    # Each row of cells as wide as its cells and their gaps, never as the window for each.
    columns = [line.shape[1] // 2 for line in lines]
    widths = [(width, len(list(run))) for width, run in itertools.groupby(columns)]
    assert widths == drawn


def cells_image(lines: list[np.ndarray]) -> np.ndarray:
    """The sub-pixels the text cells show, line under line."""
    return np.concatenate(lines, axis=0)


def seen_in_cells(shown: np.ndarray, picture: Image.Image, left: int) -> float:
    """How far, on average, the cells from column `left` on are from `picture`."""
    wanted = np.asarray(picture.convert("RGB"), dtype=float)
    height, width = wanted.shape[:2]
    return float(np.abs(shown[:height, left : left + width] - wanted).mean())


def test_each_picture_of_a_batch_in_text_cells_is_seen_in_its_cell(wide_pty: Pty) -> None:
    batch = np.stack([np.asarray(photograph(seed, (16, 16))) for seed in range(4)])
    tavrine.show(batch, protocol="blocks", file=wide_pty.file)
    shown = cells_image(cell_rows(wide_pty.output()))
    assert shown.shape[:2] == (24, 198)  # 16 pixels as 4 rows of 6 sub-pixels
    for index in range(4):
        # Centred in its cell of 24 columns (48 sub-pixels), a sub-pixel a pixel across,
        # stretched down by the cell's shape: a gradient across, the same all the way down.
        left = index * 50 + (48 - 16) // 2
        assert seen_in_cells(shown, photograph(index, (16, 24)), left) < 1


def test_the_command_s_grid_in_text_cells_shows_each_photograph_in_its_cell(
    wide_pty: Pty, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    names = []
    for seed in range(4):
        names.append(str(tmp_path / f"{seed}.png"))
        photograph(seed).save(names[-1])
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(wide_pty.file, write_through=True))
    status = _command.run(_command.Command(files=names, grid=(4, None), protocol="blocks"))
    shown = cells_image(cell_rows(wide_pty.output()))
    assert status == 0
    # Four cells of 24 columns, 1 apart, in the window's 100; 640 x 480 as 48 x 54 of the
    # cells' sub-pixels (the aspect on cells of 10 x 20), 9 rows.
    assert shown.shape[:2] == (54, 198)
    for index in range(4):
        expected = photograph(index).resize((48, 54), Image.Resampling.LANCZOS)
        assert seen_in_cells(shown, expected, index * 50) < 8


# --- The command's placing options, acting on the grid as a whole ---


@pytest.mark.parametrize(
    ("pictures", "options", "drawn", "starts", "titled"),
    [
        # Two 640 x 480 in 80 x 24 cells of 10 x 20: two cells of 39 columns.
        ("large", {}, (790, 292), b"\r\n", b"\x1b[1G0.png\x1b[41G1.png"),
        # Inside 40 x 10 cells: two of 19 columns, 10 rows high less the titles'.
        ("large", {"box": (40, 10)}, (390, 142), b"\r\n", b"\x1b[1G0.png\x1b[21G1.png"),
        # Each picture fills its cell: 390 x 420 (21 rows), and its box's width only.
        ("large", {"stretch": True}, (790, 420), b"\r\n", b"\x1b[1G0.png\x1b[41G1.png"),
        ("large", {"stretch": True, "box": (40, None)}, (390, 420), b"\r\n",
         b"\x1b[1G0.png\x1b[21G1.png"),
        # 64 x 48 pictures are enlarged to their cells only when asked.
        ("small", {}, (790, 48), b"\r\n", b"\x1b[1G0.png\x1b[41G1.png"),
        ("small", {"upscale": True}, (790, 292), b"\r\n", b"\x1b[1G0.png\x1b[41G1.png"),
        # Inside 20 x 5 cells, 19 columns wide in all, centred: 30 columns in, titles too.
        ("large", {"box": (20, 5), "center": True}, (190, 67), b"\r\n\n\n\n\x1b[4A\r\x1b[30C",
         b"\x1b[31G0.png\x1b[41G1.png"),
        ("large", {"clear": True}, (790, 292), b"\x1b[H\x1b[2J\r\n",
         b"\x1b[1G0.png\x1b[41G1.png"),
    ],
    ids=["plain", "size", "stretch", "stretch-in-size", "small", "upscale", "center", "clear"],
)  # fmt: skip
def test_the_command_s_grid_is_sized_and_placed_as_asked(
    pty: Pty,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    pictures: str,
    options: dict,
    drawn: tuple[int, int],
    starts: bytes,
    titled: bytes,
) -> None:
    names = [str(tmp_path / f"{index}.png") for index in range(2)]
    for index, name in enumerate(names):
        (photograph(index) if pictures == "large" else solid((255, 0, 0))).save(name)
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(pty.file, write_through=True))
    command = _command.Command(files=names, grid=(2, None), titles=True, **options)
    assert _command.run(command) == 0
    output = pty.output()
    assert sizes(output) == [drawn]
    assert output.startswith(starts)
    assert output.endswith(titled + b"\r\n")


AT_CELL = b"\x1b7\x1b[6;11H"  # the cursor saved, then column 10, row 5 from 0


@pytest.mark.parametrize(
    ("options", "raster", "before", "after"),
    [
        # 128 x 128 astronauts in cells of 6 x 13, from column 10: two cells of 34 columns.
        ([], "414x128", AT_CELL, b""),
        # The rows from the cell to the foot, and the columns to the right edge, erased.
        (["--clear"], "414x128",
         b"\x1b7" + b"".join(b"\x1b[%d;11H\x1b[70X" % row for row in range(6, 25))
         + b"\x1b[6;11H\x1b8" + AT_CELL, b""),
        # Titles on the row under the pictures' 11, the cursor put back after them too.
        (["--title"], "414x128", AT_CELL,
         b"\x1b7\x1b[17;11Hastronaut.png\x1b[17;46Hastronaut.png\x1b8"),
        # Inside 30 columns, 29 wide in all, centred in the 70 from the cell on.
        (["--size", "30x", "--center"], "174x84", b"\x1b7\x1b[6;31H", b""),
    ],
    ids=["at", "clear", "titles", "centred-in-size"],
)  # fmt: skip
def test_a_grid_at_a_cell_is_placed_there_asking_nothing(
    options: list[str], raster: str, before: bytes, after: bytes
) -> None:
    args = ["--grid", "2", "--at", "10,5", *options, str(ASTRONAUT), str(ASTRONAUT)]
    run = run_on_pty(FakeTerminal({DA1: DA1_SIXEL}), args, (24, 80, 480, 312))
    assert (run.status, run.stderr) == (0, "")
    assert DA1 not in run.written
    assert sizes(run.written) == [tuple(int(side) for side in raster.split("x"))]
    assert run.written.startswith(before + b"\x1bPq")
    assert run.written.endswith(b"\x1b\\\x1b8" + after)


# --- The cells' pictures and the rows' streams made on threads ---


class FailingPicture(Picture):
    """A picture that cannot be made, found out only as it is decoded."""

    size = (64, 48)

    def still(self, size, background, reducing="LANCZOS") -> bytes:
        raise ImageError("cannot decode: truncated")


def grid_cases(tmp_path: Path) -> dict[str, object]:
    """Grids of several rows, each shown by a call given the output: pictures of sizes
    that take different times to make, a cell that fails in the middle of them."""
    names = []
    for seed in range(5):
        names.append(str(tmp_path / f"{seed}.png"))
        photograph(seed, (64 + 150 * seed, 48 + 100 * seed)).save(names[-1])
    (tmp_path / "broken.png").write_bytes(b"\x89PNG not really")
    files = [*names[:3], str(tmp_path / "broken.png"), *names[3:]]
    pictures = [photograph(seed, (40 + 90 * (seed % 4), 30 + 70 * (seed % 3))) for seed in range(7)]
    opened = [open_picture(picture) for picture in pictures]
    batch = np.stack([np.asarray(photograph(seed, (120, 90))) for seed in range(7)])

    def command(out: io.BufferedIOBase, **options) -> None:
        sys.stdout = io.TextIOWrapper(out, write_through=True)
        command = _command.Command(files=files, grid=(2, None), titles=True, **options)
        assert _command.run(command) == 1

    def at_cell(out: io.BufferedIOBase) -> None:
        # Asked nothing, as a file manager's preview: the size is the driver's (the test's).
        display = Display.open(out, print, ask=False)
        cells = [*opened[:3], FailingPicture(), *opened[3:]]
        _grid.show_grid(display, cells, columns=3, placing=_draw.Layout(at=(4, 2)))

    return {
        "files": command,
        "files-centred": lambda out: command(out, center=True, box=(60, None)),
        "list-with-a-failing-cell": lambda out: _grid.show_grid(
            Display.open(out, print), [*opened[:4], FailingPicture(), *opened[4:]], columns=3
        ),
        "batch": lambda out: tavrine.show(batch, columns=3, titles=list("abcdefg"), file=out),
        "kitty": lambda out: tavrine.show(pictures, columns=2, protocol="kitty", file=out),
        "blocks-centred": lambda out: _grid.show_grid(
            Display.open(out, print, protocol="blocks"),
            opened,
            columns=2,
            placing=_draw.Layout(center=True, box=(50, None)),
        ),
        "at-a-cell": at_cell,
    }


@pytest.mark.parametrize(
    "case",
    ["files", "files-centred", "list-with-a-failing-cell", "batch", "kitty", "blocks-centred",
     "at-a-cell"],
)  # fmt: skip
@pytest.mark.filterwarnings("ignore:the terminal does not say it speaks")
def test_a_grid_s_stream_is_the_same_made_on_one_thread_as_on_several(
    pty: Pty, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, case: str
) -> None:
    from tavrine._ways import kitty

    show = grid_cases(tmp_path)[case]
    streams = []
    monkeypatch.setattr(sys, "stdout", sys.stdout)  # put back after the command's runs
    monkeypatch.setattr(_tty, "controlling_window_size", lambda: (24, 80, 800, 480))
    for threads in (1, 4):
        monkeypatch.setattr(_grid_threads, "GRID_THREADS", threads)
        monkeypatch.setattr(kitty, "_next_ids", itertools.count(1))  # the same ids each run
        shown = Pty()
        try:
            show(shown.file)
            streams.append(shown.output())
        finally:
            shown.close()
    one, several = streams
    assert one == several
    # Several rows of cells, each drawn from a corner of its own.
    assert one.count(b"\x1b7") >= 2
    if "fail" in case or "files" in case or "cell" in case:
        assert b"cannot decode: truncated" in one or b"broken.png: not an image" in one


class Tally:
    """How many of the pixels `CountedPicture` made are alive, and the most at once."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.alive = self.most = self.made = 0


class CountedPixels(bytes):
    tally: Tally

    def __del__(self) -> None:
        with self.tally.lock:
            self.tally.alive -= 1


class CountedPicture(Picture):
    """A picture whose pixels count themselves while they are alive."""

    size = (16, 12)

    def __init__(self, tally: Tally) -> None:
        self.tally = tally

    def still(self, size, background, reducing="LANCZOS") -> bytes:
        pixels = CountedPixels(bytes(background) * (size[0] * size[1]))
        pixels.tally = self.tally
        with self.tally.lock:
            self.tally.alive += 1
            self.tally.made += 1
            self.tally.most = max(self.tally.most, self.tally.alive)
        return pixels


def test_a_grid_of_many_pictures_holds_a_few_rows_of_them_at_once(pty: Pty) -> None:
    tally = Tally()
    across, count = 4, 48
    display = Display.open(pty.file, print)
    _grid.show_grid(display, [CountedPicture(tally) for _ in range(count)], columns=across)
    assert len(DCS.findall(pty.output())) == count // across  # a stream a row
    assert tally.made == count
    assert tally.most <= (_grid.ROWS_AHEAD + 1) * across
    assert tally.alive == 0


class WaitingPicture(Picture):
    """A picture made only once the first row's stream has reached the terminal."""

    size = (64, 48)

    def __init__(self, shown: Pty) -> None:
        self.shown = shown

    def still(self, size, background, reducing="LANCZOS") -> bytes:
        with self.shown.arrived:
            assert self.shown.arrived.wait_for(lambda: b"\x1b\\" in self.shown.collected, 60)
        return bytes(background) * (size[0] * size[1])


def test_the_first_row_is_written_before_the_next_row_s_pictures_are_made(pty: Pty) -> None:
    first_row = [solid((255, 0, 0)), solid((0, 255, 0))]
    cells = [open_picture(picture) for picture in first_row]
    cells += [WaitingPicture(pty), WaitingPicture(pty)]
    _grid.show_grid(Display.open(pty.file, print), cells, columns=2)
    assert len(DCS.findall(pty.output())) == 2


def test_one_image_given_for_several_cells_shows_in_each(pty: Pty, tmp_path: Path) -> None:
    # One lazily opened PIL image in every cell, which the threads must not load and
    # seek at once, against an image of its own for each cell.
    path = tmp_path / "photograph.png"
    photograph(3, (120, 90)).save(path)
    streams = []
    for cells in ([Image.open(path)] * 6, [Image.open(path) for _ in range(6)]):
        shown = Pty()
        try:
            tavrine.show(cells, columns=3, file=shown.file)
            streams.append(shown.output())
        finally:
            shown.close()
    assert streams[0] == streams[1]
    assert len(DCS.findall(streams[0])) == 2
