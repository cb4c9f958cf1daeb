"""Sizes: the room a terminal has for a picture, in whole cells, and the size a picture
is drawn at, asked in pixels, in text cells or in shares of the window."""

from __future__ import annotations

from collections import namedtuple

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any

    from tavrine import _terminal
    from tavrine._ways import Way

Size = tuple[int, int]


class Share(namedtuple("Share", "fraction")):
    """A share of the window's room, as `--width 50%` asks for."""

    __slots__ = ()
    fraction: float


class NoRoomError(ValueError):
    """A size asked in cells or shares of the window, which is of unknown size."""


CELL_UNKNOWN = "--size needs the cell size, which the terminal did not tell: give --cell WxH"


# A side in pixels, or a share of the window's.
Length = int | Share
# A box in text cells, columns and rows, either left to the window (`--size 40x`).
Box = tuple[int | None, int | None]


class Room(
    namedtuple("Room", "area cell_height rows max_size cell columns", defaults=(None, None))
):
    """Where a picture goes on a terminal; its cell size and columns None by default."""

    __slots__ = ()
    area: Size | None  # the pixels it may fill, in whole cells with one row left
    cell_height: int | None
    rows: int | None
    max_size: Size | None
    cell: Size | None
    columns: int | None


def room(facts: _terminal.Terminal, cell: Size | None = None, way: Way | None = None) -> Room:
    """Where a picture goes, from what the terminal said; `cell`, when given, instead of
    the cell size it said; for a way of drawing (sixel by default) that draws pixel rows
    in whole multiples of its band."""
    return room_in(facts.rows, facts.columns, facts.window, cell or facts.cell, facts.max_size, way)


def room_in(
    rows: int | None,
    columns: int | None,
    window: Size | None,
    cell: Size | None,
    max_size: Size | None = None,
    way: Way | None = None,
) -> Room:
    """Where a picture goes in a window of that many rows and columns and `window` pixels,
    in cells of `cell` pixels (else the window's share of them), for a way of drawing
    (sixel by default): its pixel rows in whole multiples of the way's band; within
    `max_size`, the terminal's largest graphics, for sixel, the window for the others."""
    band = 6 if way is None else way.band
    graphics_limits = True if way is None else way.graphics_limits
    if cell is None and window and rows and columns:
        cell = (window[0] // columns, window[1] // rows)
    if not (cell and cell[0] > 0 and cell[1] > 0) and way is not None:
        cell = way.usual_cell
    area: Size | None = None
    if cell and cell[0] > 0 and cell[1] > 0 and rows and columns and rows > 1:
        # A picture drawn in whole bands, its last band no lower than the row above the
        # last, so that the newline after it scrolls nothing away.
        area = (columns * cell[0], (rows - 1) * cell[1] // band * band)
    max_size = max_size if max_size and all(max_size) else None
    if not graphics_limits:
        # The terminal's largest graphics are sixel's; the other ways' limit is the window.
        max_size = area
    elif max_size:
        area = (min(area[0], max_size[0]), min(area[1], max_size[1])) if area else max_size
    cell_height = cell[1] if cell and cell[1] > 0 else None
    cell = cell if cell and cell[0] > 0 and cell[1] > 0 else None
    return Room(area if area and all(area) else None, cell_height, rows, max_size, cell, columns)


def driver_room(cell: Size | None, way: Way) -> Room:
    """Where a picture goes by the size the terminal's driver gives for the controlling
    terminal, the terminal itself asked nothing; in cells of `cell` pixels when given."""
    from tavrine import _tty

    rows, columns, width, height = _tty.controlling_window_size()
    window = (width, height) if width and height and rows and columns else None
    return room_in(rows or None, columns or None, window, cell, way=way)


def picture_area(file: IO[Any] | None = None, *, live: bool = False) -> Size | None:
    """The pixels a picture may fill on `file`'s terminal (standard output by default):
    whole cells, one text row kept for the prompt (two for a picture shown `live`, see
    `_live.show_live`), within the largest picture the way of drawing chosen for the
    terminal takes there. None when `file` is not a terminal or the terminal tells nothing
    of its size."""
    from tavrine._write import binary_stream, is_terminal

    if not is_terminal(binary_stream(file)):
        return None
    from tavrine import _terminal, _ways

    facts = _terminal.terminal()
    where = room(facts, way=_ways.named(_ways.requested(None) or facts.way))
    if not live or where.area is None or where.cell_height is None or where.rows is None:
        return where.area
    # The area is the rows less one, in the way's own pixels: one row less again.
    band = _ways.named(_ways.requested(None) or facts.way).band
    height = where.area[1] * (where.rows - 2) // (where.rows - 1) // band * band
    return (where.area[0], height) if height > 0 else None


def fit(
    size: Size,
    width: int | None,
    height: int | None,
    area: tuple[int | None, int | None] | None,
    *,
    upscale: bool = False,
    stretch: bool = False,
) -> Size:
    """The size to draw at: the one asked for, a missing side following the aspect ratio;
    else scaled down to fit the area (a side None is not bounded), and up only with
    `upscale`. With `stretch` the area's sides stand in for those not asked for."""
    own_width, own_height = size
    if stretch and area is not None:
        width, height = width or area[0], height or area[1]
    if width and height:
        return width, height
    if width:
        return width, max(1, round(own_height * width / own_width))
    if height:
        return max(1, round(own_width * height / own_height)), height
    scales = (
        []
        if area is None
        else [side / own for side, own in zip(area, size, strict=True) if side is not None]
    )
    if not scales:
        return size
    scale = min(scales) if upscale else min(1.0, *scales)
    return max(1, int(own_width * scale)), max(1, int(own_height * scale))


def _pixels(side: Length | None, whole: int | None) -> int | None:
    """A side in pixels: itself, or its share of `whole`."""
    if not isinstance(side, Share):
        return side
    if whole is None:
        raise NoRoomError("a size in % needs the window's size, which is unknown")
    return max(1, int(whole * side.fraction))


def box_area(
    box: Box, cell: Size, area: Size | None, band: int = 6
) -> tuple[int | None, int | None]:
    """The pixels a box of text cells holds, whole bands high (six pixels for sixel); a
    side left out is the window's (`area`), or unbounded when that is unknown."""
    columns, rows = box
    width = columns * cell[0] if columns else (area[0] if area else None)
    height = rows * cell[1] // band * band if rows else (area[1] if area else None)
    return width, max(band, height) if height is not None else None


def drawn_size(
    size: Size,
    width: Length | None,
    height: Length | None,
    where: Room | None,
    way: Way,
    *,
    box: Box | None = None,
    stretch: bool = False,
    upscale: bool = False,
) -> tuple[Size, str | None]:
    """The size, in the way's own pixels, to draw a picture of `size` at in `where` (None
    off a terminal, where only pixels are asked), and the warning to give when it is over
    the terminal's limit, or None. Sizes in cells (`box`) or shares of the window need
    the window's size; without it they raise NoRoomError."""
    if where is None:
        own = fit(size, _pixels(width, None), _pixels(height, None), None)
        return _in_way_pixels(own, way), None
    area: tuple[int | None, int | None] | None = where.area
    if box is not None:
        if where.cell is None:
            raise NoRoomError(CELL_UNKNOWN)
        box_width, box_height = box_area(box, where.cell, where.area, way.band)
        if where.max_size:
            box_width = min(box_width or where.max_size[0], where.max_size[0])
            box_height = min(box_height or where.max_size[1], where.max_size[1])
        area = (box_width, box_height)
    whole = where.area or (None, None)
    drawn = fit(
        size,
        _pixels(width, whole[0]),
        _pixels(height, whole[1]),
        area,
        upscale=upscale,
        stretch=stretch,
    )
    warning = None
    largest = where.max_size
    if largest and (drawn[0] > largest[0] or drawn[1] > largest[1]):
        scale = min(largest[0] / drawn[0], largest[1] / drawn[1])
        clamped = (max(1, int(drawn[0] * scale)), max(1, int(drawn[1] * scale)))
        limit = "the terminal's limit" if way.graphics_limits else "the window"
        warning = f"{drawn[0]} x {drawn[1]} is over {limit}; shown at {clamped[0]} x {clamped[1]}"
        drawn = clamped
    return _in_way_pixels(drawn, way, where.cell), warning


def _in_way_pixels(size: Size, way: Way, cell: Size | None = None) -> Size:
    """A size in screen pixels as the way's own pixels (text cells: a sixth of a cell
    down, half across), in whole cells for a way that draws cells: the nearest number of
    them, so that the last row is not left half empty."""
    across, down = way.grid(cell)
    if (across, down) == (1.0, 1.0):
        return size
    return whole_cells((size[0] / across, size[1] / down), way)


def whole_cells(size: tuple[float, float], way: Way) -> Size:
    """A size in the way's own pixels as whole multiples of its `per_cell`, the nearest,
    one at least: text cells fill whole cells."""
    step_across, step_down = way.per_cell
    return (
        max(1, round(size[0] / step_across)) * step_across,
        max(1, round(size[1] / step_down)) * step_down,
    )
