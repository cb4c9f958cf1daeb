"""Many pictures at once, drawn: a grid of equal cells (laid out by `_grid_layout`), each
row of cells drawn as one picture, with a text line under it for titles, and a line in
the cell of a picture that could not be read; the cells' pictures made a few rows ahead,
and each row's stream while the row before it is written, on the threads of
`_grid_threads`."""

from __future__ import annotations

import math
import threading
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, NamedTuple

from tavrine import _draw, _place
from tavrine._fit import fit, whole_cells
from tavrine._grid_layout import GAP, Window, cut, layout, own_size_layout
from tavrine._grid_threads import (
    cells_first,
    in_order,
    picture_maker,
    picture_pool,
    stream_pool,
    threads,
)
from tavrine._pictures.picture import Picture
from tavrine._sequences import RESTORE_CURSOR, SAVE_CURSOR
from tavrine._write import Piece, killable, write_pieces

if TYPE_CHECKING:
    from concurrent.futures import Future

    from tavrine._display import Display
    from tavrine._fit import Room

Colour = tuple[int, int, int]
Size = tuple[int, int]

# Off a terminal, where a grid has no text cells, pixels between its pictures.
GAP_PIXELS = 8
# Rows of cells whose pictures are made ahead of the row being written: enough to keep
# those threads busy, few enough that a grid of hundreds of files holds a few rows' pixels.
ROWS_AHEAD = 2


class Sheet(Picture):
    """Pictures side by side on a background, made as one picture."""

    def __init__(self, pixels: bytes, size: Size) -> None:
        self.pixels = pixels
        self.size = size

    def still(self, size: Size, background: Colour | None, reducing: str = "LANCZOS") -> bytes:
        # Laid out at the size it is shown at.
        return self.pixels


def sheet(placed: Iterable[tuple[int, int, bytes, Size]], size: Size, background: Colour) -> Sheet:
    """A sheet of `size` with each picture's packed RGB at its (x, y), each let go of
    once it is pasted when `placed` makes them one at a time."""
    width, height = size
    canvas = bytearray(bytes(background) * (width * height))
    for x, y, pixels, (w, h) in placed:
        for row in range(h):
            start = ((y + row) * width + x) * 3
            canvas[start : start + w * 3] = pixels[row * w * 3 : (row + 1) * w * 3]
    return Sheet(bytes(canvas), size)


def show_grid(
    display: Display,
    cells: Sequence[Picture | str],
    *,
    titles: Sequence[str] | None = None,
    columns: int | None = None,
    rows: int | None = None,
    width: int | None = None,
    height: int | None = None,
    background: Colour | None = None,
    placing: _draw.Layout = _draw.PLAIN,
) -> None:
    """Shows pictures in a grid of equal cells fitted to the window, each row of cells as
    one picture with the titles on a line under it; a cell given as text (why a file could
    not be read) shows that text on its first line. Animations show their first frame.
    Off a terminal, the whole grid is one stream, without titles. `placing` acts on the
    grid as a whole: fitted inside its box of text cells, each picture enlarged to its
    cell or stretched to fill it, centred across the window, its top left corner at a
    cell, the screen (at a cell, the grid's region) erased first."""
    colour = display.background(background)
    try:
        room = window(display, placing)
        if room is None:
            _show_sheet(display, cells, columns, width, height, colour, placing)
        else:
            _show_rows(display, cells, room, titles, columns, rows, width, height, colour, placing)
    finally:
        display.flush_warnings()


def _show_sheet(
    display: Display,
    cells: Sequence[Picture | str],
    columns: int | None,
    width: int | None,
    height: int | None,
    colour: Colour,
    placing: _draw.Layout,
) -> None:
    """The whole grid as one picture, each picture at the size it would be drawn at
    alone, the whole scaled to fit the box when one is asked for: off a terminal, or on
    one that tells nothing of its size."""
    sizes = [
        display.size_for(cell, width, height) if not isinstance(cell, str) else (1, 1)
        for cell in cells
    ]
    across, cell_size = own_size_layout(sizes, columns)
    # The gap in the way's own pixels: a text cell's column, not eight of them.
    gap = max(1, round(GAP_PIXELS / display.way.grid(display.room().cell)[0]))
    down = math.ceil(len(cells) / across)
    if placing.box is not None:
        scale = _sheet_scale(display, placing, (across, down), cell_size, gap)
        sizes = [_scaled(size, scale) for size in sizes]
        cell_size = _scaled(cell_size, scale)
    cell_width, cell_height = cell_size
    whole = (across * (cell_width + gap) - gap, down * (cell_height + gap) - gap)
    # The sheet holds every cell: within the bounds, so is each picture resized for it,
    # and nothing is resized for a sheet that could not be shown.
    display.check_size(whole)
    pairs = enumerate(zip(cells, sizes, strict=True))
    shown = [(index, cell, size) for index, (cell, size) in pairs if not isinstance(cell, str)]
    pool = picture_pool()
    try:
        locks: dict[int, threading.Lock] = {}
        reducing = display.way.reducing
        makers = [picture_maker(cell, size, colour, reducing, locks) for _, cell, size in shown]
        made = in_order(makers, pool, 2 * threads())

        def placed() -> Iterator[tuple[int, int, bytes, Size]]:
            for (index, _, size), making in zip(shown, made, strict=True):
                x = index % across * (cell_width + gap)
                y = index // across * (cell_height + gap)
                with killable(display.killable):
                    pixels = making.result()
                yield x, y, pixels, size

        whole_sheet = sheet(placed(), whole, colour)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    _draw.draw_sized(display, whole_sheet, whole, colour, layout=placing)


def _sheet_scale(
    display: Display, placing: _draw.Layout, shape: Size, cell: Size, gap: int
) -> tuple[float, float]:
    """How much a sheet of `shape` cells across and down, each of `cell` pixels and `gap`
    apart, is scaled across and down to fit the box of text cells `placing` asks for:
    the aspect kept, never enlarged but with `upscale`, and with `stretch` filling it."""
    from tavrine._fit import CELL_UNKNOWN, NoRoomError, box_area

    assert placing.box is not None
    where = display.sizing_room(in_cells=True)
    if where.cell is None:
        raise NoRoomError(CELL_UNKNOWN)
    across, down = display.way.grid(where.cell)
    box = box_area(placing.box, where.cell, where.area, display.way.band)
    scales = [
        None if side is None else (side / grid - gap * (count - 1)) / (count * own)
        for side, grid, count, own in zip(box, (across, down), shape, cell, strict=True)
    ]
    known = [scale for scale in scales if scale is not None]
    if not known:
        return 1.0, 1.0
    if placing.stretch and len(known) == 2:
        return known[0], known[1]
    scale = min(known) if placing.upscale or placing.stretch else min(1.0, *known)
    return scale, scale


def _scaled(size: Size, scale: tuple[float, float]) -> Size:
    return max(1, int(size[0] * scale[0])), max(1, int(size[1] * scale[1]))


def _own_way_size(
    size: Size, width: int | None, height: int | None, grid: tuple[float, float]
) -> Size:
    """A picture's size in the way's own pixels, each covering `grid` screen pixels,
    before it is fitted to its cell: as `width` and `height` (screen pixels) ask, else one
    of its pixels across each of the way's, the finest the way shows it (text cells: a
    column), the aspect kept on the screen."""
    across, down = grid
    if width or height:
        asked = fit(size, width, height, None)
        return max(1, round(asked[0] / across)), max(1, round(asked[1] / down))
    return size[0], max(1, round(size[1] * across / down))


def _show_rows(
    display: Display,
    cells: Sequence[Picture | str],
    room: Window,
    titles: Sequence[str] | None,
    columns: int | None,
    rows: int | None,
    width: int | None,
    height: int | None,
    colour: Colour,
    placing: _draw.Layout,
) -> None:
    """Each row of cells drawn as one picture fitted to the window, in the way's own
    pixels (`room`), the titles on a line under it: below the cursor, or from the cell
    `placing` puts the grid at, the cursor put back. The cells' pictures are made on
    threads up to ROWS_AHEAD rows ahead of the row written, and each row's stream as soon
    as its pictures are, while the rows before it are written: what it draws is the same
    bytes, in the same order, as one row after another."""
    from tavrine._pictures.bounds import ImageError

    where = _room(display)
    assert where is not None and where.cell is not None and where.columns is not None
    grid_of = display.way.grid(where.cell)
    sizes = [
        _own_way_size(cell.size, width, height, grid_of) if not isinstance(cell, str) else (1, 1)
        for cell in cells
    ]
    grid = layout(
        sizes,
        room,
        columns=columns,
        rows=rows,
        titled=titles is not None,
        upscale=placing.upscale,
        stretch=placing.stretch,
    )
    step = grid.cell_columns + GAP
    cell_width = grid.cell_columns * room.cell[0]
    widest = (min(grid.columns, len(cells)) - 1) * step * room.cell[0] + cell_width
    starts = range(0, len(cells), grid.columns)
    # Every row within the bounds before any is made: a terminal's sizes can ask for
    # rows that memory could not hold.
    for start in starts:
        row = range(start, min(start + grid.columns, len(cells)))
        tallest = max([grid.sizes[i][1] for i in row if not isinstance(cells[i], str)] or [1])
        display.check_size((widest, tallest))
    indent = 0
    if placing.center:
        # Across the window, or from the cell the grid is put at to the window's edge.
        across_from = (
            where if placing.at is None else where._replace(columns=where.columns - placing.at[0])
        )
        indent = _place.indent(widest, across_from, display.way)
    shown = [whole_cells(size, display.way) for size in grid.sizes]
    rows_of = [range(start, min(start + grid.columns, len(cells))) for start in starts]
    pictures, encoder = picture_pool(), stream_pool(display.way.numbers_pictures)
    locks: dict[int, threading.Lock] = {}
    making: dict[int, Future[bytes]] = {}  # the cells' pictures asked for, not yet placed
    asked = 0  # rows whose cells' pictures are asked for

    def ask_until(end: int) -> None:
        nonlocal asked
        while asked < min(end, len(rows_of)):
            for index in rows_of[asked]:
                cell = cells[index]
                if not isinstance(cell, str):
                    maker = picture_maker(cell, shown[index], colour, display.way.reducing, locks)
                    making[index] = pictures.submit(maker)
            asked += 1

    def row_made(number: int) -> _Row:
        """Row `number` laid out from its cells' pictures (waiting for them), and its
        stream handed to the encoding threads."""
        row = rows_of[number]
        placed, lines = [], []
        for column, index in enumerate(row):
            # Text cells in whole cells, the nearest number, within the grid's cell.
            cell, (w, h) = cells[index], shown[index]
            if not isinstance(cell, str):
                try:
                    with killable(display.killable):
                        pixels = making.pop(index).result()
                except ImageError as failure:
                    cell = str(failure)
                else:
                    x = column * step * room.cell[0] + (cell_width - w) // 2
                    placed.append((x, 0, pixels, (w, h)))
            if isinstance(cell, str):
                lines.append((column * step, cell))
        row_height = max([size[1] for *_, size in placed] or [room.cell[1]])
        # Centred rows are all as wide as the widest, so that their cells stay in line.
        row_width = (len(row) - 1) * step * room.cell[0] + cell_width
        row_width = widest if placing.center else row_width
        size = (row_width, row_height)
        # The text column the row starts in, as `_draw.draw_made` puts it there.
        if placing.at is not None:
            column = placing.at[0] + indent
        elif placing.center:
            column = _place.indent(row_width, display.room(), display.way)
        else:
            column = 0
        pixels = sheet(placed, size, colour).pixels
        stream = encoder.submit(display.encoded, pixels, size, colour, None, column)
        return _Row(size, lines, column, stream)

    top = 0  # text rows drawn below the grid's top, for a grid put at a cell
    ahead: dict[int, _Row] = {}
    try:
        for number, row in enumerate(rows_of):
            ask_until(number + 1 + ROWS_AHEAD)
            made = ahead.pop(number) if number in ahead else row_made(number)
            # The next rows whose pictures are made before this row's stream is are laid
            # out, and their streams made, while this one is written.
            following = number + 1 + len(ahead)
            while following < asked:
                with killable(display.killable):
                    pictures_of = [making[i] for i in rows_of[following] if i in making]
                    if not cells_first(made.stream, pictures_of):
                        break
                ahead[following] = row_made(following)
                following += 1
            size, lines = made.size, made.lines
            covered = display.way.rows(size[1], where.cell_height) or 1
            named = []
            if titles is not None:
                named = [
                    (column * step, cut(titles[i], grid.cell_columns))
                    for column, i in enumerate(row)
                ]
            if placing.at is None:
                row_placing = _draw.Layout(
                    center=placing.center, clear=placing.clear and not number
                )
                _draw.draw_made(display, made.stream_at, size, layout=row_placing)
                text = _text_below(lines, named, covered, indent, grid.cell_columns)
            else:
                corner = (placing.at[0] + indent, placing.at[1] + top)
                if placing.clear and not number:
                    erase = _place.region(placing.at, placing.box, where, None)
                    before, after = _place.at_cell(placing.at, erase)
                    write_pieces(display.out, [Piece(before + after)])
                _draw.draw_made(display, made.stream_at, size, layout=_draw.Layout(at=corner))
                text = _text_at(lines, named, corner, covered, grid.cell_columns)
                top += covered + (1 if titles is not None else 0)
            if text:
                write_pieces(display.out, [Piece(text)])
    finally:
        for pool in (pictures, encoder):
            pool.shutdown(wait=True, cancel_futures=True)


class _Row(NamedTuple):
    """A row of cells laid out: its size, the lines of the cells whose picture could not
    be made, the text column it starts in, and its stream on the way."""

    size: Size
    lines: list[tuple[int, str]]
    column: int
    stream: Future[bytes]

    def stream_at(self, column: int) -> bytes:
        """The row's stream, made for the column the cursor is now in."""
        assert column == self.column, (column, self.column)
        return self.stream.result()


def _text_below(
    lines: Sequence[tuple[int, str]],
    named: Sequence[tuple[int, str]],
    covered: int,
    indent: int,
    width: int,
) -> bytes:
    """A row of cells' text, the cursor below the row `covered` rows high: each unread
    cell's line over its cell's first row, and the titles on the line below, the cursor
    left under them."""
    text = b""
    if lines:
        text += f"\x1b[{covered}A".encode()
        for at, line in lines:
            text += f"\x1b[{indent + at + 1}G{cut(line, width)}".encode()
        text += f"\r\x1b[{covered}B".encode()
    if named:
        for at, title in named:
            text += f"\x1b[{indent + at + 1}G{title}".encode()
        text += b"\r\n"
    return text


def _text_at(
    lines: Sequence[tuple[int, str]],
    named: Sequence[tuple[int, str]],
    corner: Size,
    covered: int,
    width: int,
) -> bytes:
    """The same for a row of cells put at a cell (`corner`, column and row from 0): each
    piece at its own cell, the cursor put back."""
    placed = [(corner[1], at, cut(line, width)) for at, line in lines]
    placed += [(corner[1] + covered, at, title) for at, title in named]
    if not placed:
        return b""
    moves = b"".join(
        f"\x1b[{row + 1};{corner[0] + at + 1}H{text}".encode() for row, at, text in placed
    )
    return SAVE_CURSOR + moves + RESTORE_CURSOR


def _room(display: Display) -> Room | None:
    """Where the grid goes: the terminal's room, or for a grid put at a cell, which asks
    the terminal nothing, the size its driver gives (in cells assumed of a usual size
    when nothing tells theirs). None off a terminal."""
    if not display.on_terminal:
        return None
    if display.facts is None:
        return display.sizing_room(in_cells=True)
    return display.room()


def window(display: Display, placing: _draw.Layout) -> Window | None:
    """What a grid may fill on the display's terminal, in the way's own pixels (text
    cells: one a column, two a row): the window, from the cell the grid is put at, within
    the box asked for; None off a terminal or when the terminal tells nothing of its size
    in pixels."""
    where = _room(display)
    if where is None or where.area is None or where.rows is None or where.cell is None:
        return None
    columns = where.area[0] // where.cell[0]
    usable = where.area[1] // where.cell[1]  # rows, the prompt's left out
    if placing.at is not None and where.columns is not None:
        # At a cell nothing scrolls: from its column and row to the window's edges.
        columns = min(columns, where.columns - placing.at[0])
        usable = min(usable + 1, where.rows - placing.at[1])
    if placing.box is not None:
        box_columns, box_rows = placing.box
        columns = min(columns, box_columns or columns)
        usable = min(usable, box_rows or usable)
    across, down = display.way.grid(where.cell)
    cell = (max(1, round(where.cell[0] / across)), max(1, round(where.cell[1] / down)))
    found = Window(columns, usable + 1, cell, display.way.band)
    return found if columns > 0 and usable > 0 else None
