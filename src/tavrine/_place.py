"""Where the cursor is and where a picture goes: on a line of its own after text, indented
when centred, at a cell, at its corner in the terminal beyond tmux; the rows it covers
made room for first, and the cursor left below it, its row kept for the next picture."""

from __future__ import annotations

import math

from tavrine._sequences import RESTORE_CURSOR, SAVE_CURSOR

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from tavrine import _terminal
    from tavrine._fit import Box, Room, Size
    from tavrine._ways import Way

CLEAR_SCREEN = b"\x1b[H\x1b[2J"


class Cursor:
    """What a display knows of the cursor on its terminal (`facts`; None: nothing is
    known), between one picture and the next; `wrapped` when its pictures go through
    tmux to the terminal beyond it."""

    def __init__(self, facts: _terminal.Terminal | None, wrapped: bool) -> None:
        self.facts = facts
        self.wrapped = wrapped
        # Whether the cursor is known to be at the start of a line: where this display
        # left it after a picture.
        self.at_line_start = False
        # The cursor's row (from 1; inside tmux, in the pane), while it is known.
        self.row: int | None = None
        # The column (from 0) the picture being drawn starts at, for the ways that draw
        # line by line.
        self.column = 0
        # The picture's top left corner in the terminal beyond tmux, when it is known.
        self.outer_corner: Size | None = None

    def start(self, *, clear: bool, indent: int, rows: int | None) -> tuple[bytes, bytes]:
        """Where a picture drawn at the cursor begins, `rows` high when that is known:
        what comes first (the screen cleared, or a new line after text) and what moves
        the cursor `indent` columns across."""
        if clear:
            lead = CLEAR_SCREEN
            self.at_line_start, self.row = True, 1
        else:
            lead = self._new_line()
        self.column = indent
        self.find_outer_corner(indent, rows)
        return lead, b"\r" + f"\x1b[{indent}C".encode() if indent else b""

    def _new_line(self) -> bytes:
        """A new line when the cursor is not at the start of one (`print("x: ", end="")`),
        so that the picture does not cover the text before it. Notes the cursor's row."""
        if self.at_line_start:
            return b""
        from tavrine import _terminal

        position = _terminal.cursor_position()
        if position is None:
            self.row = None
            return b""
        row, column = position
        if column == 1:
            self.row = row
            return b""
        self.row = min(row + 1, self.facts.rows) if self.facts and self.facts.rows else None
        return b"\n"

    def find_outer_corner(self, indent: int, rows: int | None) -> None:
        """Where the picture's top left corner is in the terminal beyond tmux, row and
        column from 1, when that can be known: tmux passes the stream on at once, while
        it moves the outer terminal's cursor only when it next redraws, so the stream
        itself has to say where it goes."""
        self.outer_corner = None
        facts = self.facts
        if not self.wrapped or facts is None or facts.pane_origin is None:
            return
        if self.row is None or rows is None or not facts.rows:
            return
        # Making room scrolls the pane when the picture would not fit below the cursor.
        top = max(1, min(self.row + rows, facts.rows) - rows)
        self.outer_corner = (facts.pane_origin[0] + top, facts.pane_origin[1] + indent + 1)

    def at_outer_corner(self, data: bytes) -> bytes:
        """`data` drawn at the picture's corner in the terminal beyond tmux, when that is
        known, and that terminal's cursor put back where tmux thinks it is."""
        if self.outer_corner is None:
            return data
        row, column = self.outer_corner
        return SAVE_CURSOR + f"\x1b[{row};{column}H".encode() + data + RESTORE_CURSOR

    def over(self, row: int, rows: int) -> bytes:
        """Back to the top left corner of the picture `rows` high above the cursor, which
        is on `row`: a picture redrawn in place."""
        # Inside tmux the stream says where it goes, from the top row.
        self.row = row - rows
        self.find_outer_corner(0, rows)
        return f"\x1b[{rows}A\r".encode() + SAVE_CURSOR

    def moved_down(self, rows: int | None) -> None:
        """The cursor left at the start of the line below a picture `rows` high."""
        self.at_line_start = True
        if self.row is not None and rows is not None and self.facts and self.facts.rows:
            self.row = min(self.row + rows, self.facts.rows)
        else:
            self.row = None


def rows_for(height: int, where: Room, way: Way) -> int | None:
    """Rows a picture `height` of the way's pixels high covers in `where`, when they are
    known and leave a row below free."""
    if where.rows is None:
        return None
    rows = way.rows(height, where.cell_height)
    return rows if rows is not None and rows < where.rows else None


def indent(width: int, where: Room, way: Way) -> int:
    """Columns from the start of the line to where a picture `width` pixels wide is
    centred."""
    if where.cell is None or where.columns is None:
        return 0
    covered = math.ceil(width * way.grid(where.cell)[0] / where.cell[0])
    return max(0, (where.columns - covered) // 2)


def make_room(rows: int, indent: bytes = b"") -> bytes:
    """Scrolls now, if need be, so that the picture and the row below it fit on the screen
    (the picture then scrolls nothing), and marks the picture's top left corner, `indent`
    across the line."""
    return b"\r" + b"\n" * rows + f"\x1b[{rows}A".encode() + indent + SAVE_CURSOR


def below(rows: int) -> bytes:
    """From wherever the terminal left the cursor after the picture (terminals differ) to
    the start of the row below it."""
    return RESTORE_CURSOR + f"\x1b[{rows}B".encode() + b"\r"


def at_cell(at: Size, erase: bytes = b"") -> tuple[bytes, bytes]:
    """What goes before and after a picture with its top left corner at a cell, column
    and row from 0: the cursor saved (`erase` then written) and put back, so that the
    caller's screen is left as it was around it."""
    column, row = at
    return SAVE_CURSOR + erase + f"\x1b[{row + 1};{column + 1}H".encode(), RESTORE_CURSOR


def region(at: Size, box: Box | None, where: Room, covered: Size | None) -> bytes:
    """Erases the cells from `at` on: `box` of them, else to the edges of `where`, and
    never past those edges; where the window's size is unknown, no more than the
    `covered` cells the picture takes. Each row erased is a sequence of its own, so a
    box asked far larger than any screen must not make one for each of its rows."""
    asked_columns, asked_rows = box or (None, None)
    room_columns = where.columns - at[0] if where.columns else None
    room_rows = where.rows - at[1] if where.rows else None
    own_columns, own_rows = covered or (None, None)
    columns = _bounded(asked_columns, room_columns, own_columns)
    rows = _bounded(asked_rows, room_rows, own_rows)
    if not columns or not rows or columns < 1 or rows < 1:
        return b""
    return b"".join(
        f"\x1b[{at[1] + 1 + line};{at[0] + 1}H\x1b[{columns}X".encode() for line in range(rows)
    )


def _bounded(asked: int | None, room: int | None, own: int | None) -> int | None:
    """A side of the region erased: as asked, else the room's; within the room when it is
    known, else within the picture's own cells."""
    if room is not None:
        return min(asked or room, room)
    return min(asked, own) if asked and own else None


def covered_cells(size: Size, where: Room, way: Way) -> Size | None:
    """The text columns and rows a picture of `size` in the way's pixels covers in
    `where`, when its cells are known."""
    if where.cell is None:
        return None
    rows = way.rows(size[1], where.cell_height)
    if rows is None:
        return None
    return math.ceil(size[0] * way.grid(where.cell)[0] / where.cell[0]), rows
