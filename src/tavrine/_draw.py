"""One picture drawn on a display: fitted, then at a cell, or at the cursor on a line of
its own with the cursor left below (an animation played there), or off a terminal as its
stream alone."""

from __future__ import annotations

from collections import namedtuple

from tavrine import _place
from tavrine._sequences import ERASE_BELOW, RESTORE_CURSOR
from tavrine._write import Piece, killable, write_pieces

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

    from tavrine._colour import Colour
    from tavrine._display import Display
    from tavrine._fit import Box, Length, Size
    from tavrine._pictures.picture import Picture


class Layout(
    namedtuple(
        "Layout",
        "box stretch upscale center at clear",
        defaults=(None, False, False, False, None, False),
    )
):
    """How a picture is sized and placed beyond its width and height; by default none of
    it: plain."""

    __slots__ = ()
    box: Box | None  # fit inside this many text cells
    stretch: bool  # fill the box (or the window) exactly
    upscale: bool  # enlarge a smaller picture to fit
    center: bool  # centred across the window
    at: Size | None  # the top left corner at this cell, column and row from 0
    clear: bool  # the screen (or with `at`, the picture's region) erased first


PLAIN = Layout()


def draw(
    display: Display,
    picture: Picture,
    *,
    width: Length | None = None,
    height: Length | None = None,
    background: Colour | None = None,
    loops: int | None = None,
    layout: Layout = PLAIN,
    duration: float | None = None,
) -> None:
    """Draws a picture: on a terminal fitted, with the cursor left below it, and an
    animation played `loops` times (None: as often as the file says), for at most
    `duration` seconds."""
    try:
        _draw(display, picture, width, height, background, loops, layout, duration)
    finally:
        display.flush_warnings()


def _draw(
    display: Display,
    picture: Picture,
    width: Length | None,
    height: Length | None,
    background: Colour | None,
    loops: int | None,
    layout: Layout,
    duration: float | None,
) -> None:
    if display.dropped:
        return
    size = display.size_for(
        picture,
        width,
        height,
        box=layout.box,
        stretch=layout.stretch,
        upscale=layout.upscale,
    )
    # Before any resize: a size the encoder cannot take, or beyond the pixel limit,
    # would only fill memory. An animation's frames are all of this size.
    display.check_size(size)
    draw_sized(display, picture, size, display.composited_over(background), loops, layout, duration)


def draw_sized(
    display: Display,
    picture: Picture,
    size: Size,
    colour: Colour | None,
    loops: int | None = None,
    layout: Layout = PLAIN,
    duration: float | None = None,
) -> None:
    """Draws a picture at `size`, in the way's own pixels, as it is: a grid's row of
    cells, laid out for the window already, is fitted to it no further."""

    def made(column: int) -> bytes:
        pixels = picture.still(size, colour, display.way.reducing)
        return display.encoded(pixels, size, colour, column=column)

    if picture.animated and layout.at is None and display.on_terminal:
        # Imported for an animation only: a file manager's preview draws stills.
        from tavrine import _play

        indent = _place.indent(size[0], display.room(), display.way) if layout.center else 0
        rows = display.rows(size[1])
        start = display.cursor.start(clear=layout.clear, indent=indent, rows=rows)
        _play.play(display, picture, size, colour, loops, start, duration)
        display.cursor.moved_down(rows)
        return
    draw_made(display, made, size, layout)


def draw_made(
    display: Display, made: Callable[[int], bytes], size: Size, layout: Layout = PLAIN
) -> None:
    """Draws a still picture of `size` from the way's bytes `made` gives for the text
    column its top left corner is in (`Display.encoded`): called once the cursor is in
    place, it may also hand over bytes made ahead on another thread (a grid's rows)."""
    if layout.at is not None:
        _at_cell(display, made, size, layout)
        return
    if not display.on_terminal:
        with killable(display.killable):
            piece = display.wrapped(made(display.cursor.column))
        write_pieces(display.out, [piece])
        return
    indent = _place.indent(size[0], display.room(), display.way) if layout.center else 0
    rows = display.rows(size[1])
    start = display.cursor.start(clear=layout.clear, indent=indent, rows=rows)
    with killable(display.killable):
        piece = display.wrapped(made(display.cursor.column))
    display.warn_if_tmux_drops(piece)
    lead, skip = start
    if rows is None:
        write_pieces(display.out, [Piece(lead + skip), piece, Piece(b"\n")])
    else:
        # A picture cut off (Ctrl-C) would leave part of it, or xterm's block of the
        # raster area's colour: its rows are erased, and the cursor left where it
        # began.
        cut = RESTORE_CURSOR + ERASE_BELOW + b"\r"
        write_pieces(
            display.out,
            [
                Piece(lead + _place.make_room(rows, skip)),
                piece,
                Piece(_place.below(rows), when_cut=cut),
            ],
        )
    display.cursor.moved_down(rows)


def _at_cell(display: Display, made: Callable[[int], bytes], size: Size, layout: Layout) -> None:
    """A picture (an animation's first frame) with its top left corner at a cell, the
    cursor saved and put back: the caller's screen is left as it was around it."""
    assert layout.at is not None
    display.cursor.column = layout.at[0]
    with killable(display.killable):
        piece = display.wrapped(made(display.cursor.column))
    erase = b""
    if layout.clear:
        where = display.sizing_room(in_cells=layout.box is not None)
        covered = _place.covered_cells(size, where, display.way)
        erase = _place.region(layout.at, layout.box, where, covered)
    before, after = _place.at_cell(layout.at, erase)
    write_pieces(display.out, [Piece(before), piece, Piece(after)])
