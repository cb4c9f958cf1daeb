"""A picture redrawn in place as it changes, while the cursor is still where the last
drawing left it, and no more often than the terminal keeps up with."""

from __future__ import annotations

import itertools
import os
import time
from collections.abc import Callable
from typing import IO, TYPE_CHECKING, Any, NamedTuple

from tavrine import _draw
from tavrine._display import Display, warn_python
from tavrine._place import below
from tavrine._sequences import BEGIN_SYNCHRONIZED, END_SYNCHRONIZED
from tavrine._write import Piece, binary_stream, killable, write_pieces

if TYPE_CHECKING:
    from tavrine._fit import Size
    from tavrine._pictures.picture import Picture


class Spot(NamedTuple):
    """Where a picture shown live was left: the rows it covers, its size, and the
    cursor's row and column under it."""

    rows: int
    size: Size
    cursor: tuple[int, int]
    image_id: int


# Numbers for live pictures, apart from those animations take (their low byte under 128).
_live_ids = (((os.getpid() << 8) | 0x80 | n % 0x80) & 0xFFFFFFFF for n in itertools.count())


# A picture redrawn faster than this share of the time its drawing takes (terminal
# included) waits: a loop asking for more redraws than the terminal can take spends no
# more than this share of its time on them.
REDRAW_SHARE = 0.5


def show_live(display: Display, picture: Picture, spot: Spot | None) -> Spot | None:
    """Shows a picture that replaces the one shown at `spot`: drawn over it when it is the
    same size and the cursor is still where that one left it (so nothing was written
    since); else below, as `_draw.draw` does. Gives where it is now, for the next time;
    None where the terminal cannot tell. The cursor is left below the picture with a row
    free under it, so that any newline written after it moves the cursor, even at the foot
    of the screen; and only once the terminal has drawn it, which keeps a fast loop from
    piling frames up in front of a slow terminal."""
    from tavrine import _terminal

    if not display.on_terminal:
        _draw.draw(display, picture)
        return None
    size = display.size_for(picture, None, None)
    display.check_size(size)
    rows = display.rows(size[1])
    facts = display.facts
    if rows is None or facts is None or not facts.rows or rows + 2 > facts.rows:
        _draw.draw(display, picture)
        return None
    colour = display.composited_over(None)
    cursor = _terminal.cursor_position() if spot is not None else None
    if spot is not None and cursor == spot.cursor and spot.size == size:
        up = BEGIN_SYNCHRONIZED + display.cursor.over(cursor[0], rows)
        with killable(display.killable):
            pixels = picture.still(size, colour, display.way.reducing)
            piece = display.stream(pixels, size, colour, spot.image_id)
        write_pieces(display.out, [Piece(up), piece, Piece(below(rows) + END_SYNCHRONIZED)])
    else:
        _draw.draw(display, picture)
        write_pieces(display.out, [Piece(b"\n\x1b[A")])
    cursor = _terminal.cursor_position()
    if cursor is None:
        return None
    # Ways that keep pictures by number (kitty's) replace the last redraw with the next.
    image_id = spot.image_id if spot is not None else next(_live_ids)
    return Spot(rows, size, cursor, image_id)


class Live:
    """A picture shown again and again as it changes, as a figure in a training loop:
    in place while nothing was written after it, else below (`show_live`)."""

    def __init__(self) -> None:
        self.spot: Spot | None = None
        self.due = 0.0

    def ready(self) -> bool:
        """Whether a redraw now keeps to REDRAW_SHARE; a picture that cannot be drawn in
        place (off a terminal, or one that does not answer) is printed at once."""
        return self.spot is None or time.monotonic() >= self.due

    def show(
        self, make: Callable[[], Any], file: IO[Any] | None = None, palette: str = "faithful"
    ) -> None:
        """Shows the picture `make` gives (anything `show` takes), timing its making too, in
        `palette` where it is drawn in sixel."""
        from tavrine._pictures.open import open_picture

        started = time.monotonic()
        display = Display.open(binary_stream(file), warn_python, palette=palette)
        try:
            self.spot = show_live(display, open_picture(make()), self.spot)
        finally:
            display.flush_warnings()
        self.due = started + (time.monotonic() - started) / REDRAW_SHARE
