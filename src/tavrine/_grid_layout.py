"""How many pictures share the window: the cells across and down that show them largest,
each picture's size in its cell, and titles cut to a cell's width."""

from __future__ import annotations

import math
import unicodedata
from collections.abc import Sequence
from typing import NamedTuple

from tavrine._messages import printable

Size = tuple[int, int]

# Text columns left empty between two cells.
GAP = 1
# When no grid of the whole count fits the window, cells are made this many text columns
# wide at least, and the rows scroll.
SCROLLING_CELL_COLUMNS = 12


class GridError(ValueError):
    """A grid that cannot be laid out as asked: more cells across than the window's text
    columns hold."""


class Window(NamedTuple):
    """What the grid may fill: text columns and rows (the last row kept for the prompt),
    and a text cell's size in the way's own pixels."""

    columns: int
    rows: int
    cell: Size
    band: int = 6  # the way of drawing draws pixel rows in whole multiples of this


class Layout(NamedTuple):
    """Cells across, each `cell_columns` text columns wide; the pictures' sizes in pixels."""

    columns: int
    cell_columns: int
    sizes: list[Size]


def _fitted(size: Size, box: Size, upscale: bool = False) -> tuple[Size, float]:
    """`size` scaled down (up too with `upscale`) to fit `box`, and the scale."""
    scale = min(box[0] / size[0], box[1] / size[1])
    scale = scale if upscale else min(1.0, scale)
    return (max(1, int(size[0] * scale)), max(1, int(size[1] * scale))), scale


def layout(
    sizes: Sequence[Size],
    window: Window,
    *,
    columns: int | None = None,
    rows: int | None = None,
    titled: bool = False,
    upscale: bool = False,
    stretch: bool = False,
) -> Layout:
    """The grid for pictures of `sizes` in `window`. Without `columns`, the count of cells
    across that shows the pictures largest, and of those the one with most across; with
    `rows`, a cell is the window's height divided into that many rows and the grid may
    scroll. Pictures are scaled down to their cell, and up only with `upscale`; with
    `stretch` each fills its cell. GridError for more `columns` than cells of one text
    column each, a column apart, fill."""
    count = len(sizes)
    title_rows = 1 if titled else 0
    most = (window.columns + GAP) // (1 + GAP)
    if columns and columns > most:
        raise GridError(
            f"{columns} cells across do not fit in {window.columns} text columns ({most} at most)"
        )

    def cell_box(across: int, down: int) -> Size | None:
        cell_columns = (window.columns - GAP * (across - 1)) // across
        cell_rows = (window.rows - 1) // down - title_rows
        if cell_columns < 1 or cell_rows < 1:
            return None
        # Whole bands, so that the picture ends within its rows.
        return cell_columns * window.cell[0], cell_rows * window.cell[
            1
        ] // window.band * window.band

    def made(across: int, box: Size) -> Layout:
        fitted = [box if stretch else _fitted(size, box, upscale)[0] for size in sizes]
        cell_columns = (window.columns - GAP * (across - 1)) // across
        return Layout(across, cell_columns, fitted)

    choices = [columns] if columns else range(1, count + 1)
    best: tuple[float, int, Size] | None = None
    for across in choices:
        box = cell_box(across, rows or math.ceil(count / across))
        if box is None or not all(box):
            continue
        scale = min(_fitted(size, box, upscale)[1] for size in sizes)
        if best is None or (scale, across) >= best[:2]:
            best = (scale, across, box)
    if best is not None:
        return made(best[1], best[2])
    # The whole grid cannot fit: cells of a width that still shows something, a window's
    # height at most, and rows that scroll.
    across = columns or max(1, (window.columns + GAP) // (SCROLLING_CELL_COLUMNS + GAP))
    cell_columns = max(1, (window.columns - GAP * (across - 1)) // across)
    height = (window.rows - 1 - title_rows) * window.cell[1] // window.band * window.band
    height = max(window.band, height)
    return made(across, (cell_columns * window.cell[0], height))


def own_size_layout(sizes: Sequence[Size], columns: int | None) -> tuple[int, Size]:
    """Off a terminal: cells across (as asked, else a square grid) and a cell the size of
    the largest picture."""
    across = columns or math.ceil(math.sqrt(len(sizes)))
    return across, (max(w for w, _ in sizes), max(h for _, h in sizes))


def _columns(character: str) -> int:
    """The text columns a terminal gives `character`: two for East Asian wide and full
    width ones, none for marks that combine with the one before."""
    if unicodedata.combining(character) or unicodedata.category(character) in ("Mn", "Me"):
        return 0
    return 2 if unicodedata.east_asian_width(character) in ("W", "F") else 1


def cut(text: str, width: int) -> str:
    """`text`, its control characters escaped, in at most `width` text columns, an
    ellipsis marking a cut: a title never runs into the next cell's."""
    shown = printable(text)
    if sum(map(_columns, shown)) <= width:
        return shown
    kept, used = [], 0
    for character in shown:
        used += _columns(character)
        if used > width - 1:
            break
        kept.append(character)
    return "".join(kept) + "…" if width > 0 else ""
