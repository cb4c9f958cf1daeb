"""Pictures in Rich: `Picture(image)` is a renderable that takes whole text cells and draws
the picture in them, in the terminal's way (sixel, kitty's graphics protocol, iTerm2's
inline images), else as text cells: each a symbol (half blocks, quadrants, sextants) in
two colours.

    from rich.console import Console
    from tavrine.rich import Picture

    Console().print(Picture("photo.jpg", width=40))

Rich lays a renderable out as lines of cells, so the picture is blank cells to Rich, as
many as it covers, and what draws it rides on the last of them as a zero-width control
segment: drawn after the blank cells (which would erase it), from the picture's top left
cell, with the cursor put back where Rich expects it.
"""

# Rich is an optional extra: without it installed, mypy still checks the package,
# seeing Rich's names as Any.
# mypy: disable-error-code="import-not-found"

from __future__ import annotations

import math
from collections import OrderedDict
from typing import TYPE_CHECKING, Any, NamedTuple

from rich.color import Color
from rich.measure import Measurement
from rich.segment import ControlType, Segment
from rich.style import Style

if TYPE_CHECKING:
    from rich.console import Console, ConsoleOptions, RenderResult

    from tavrine import _terminal
    from tavrine._pictures import picture

Colour = tuple[int, int, int]
Size = tuple[int, int]

SIXEL = "sixel"
# The ways of drawing that put pixels on the screen. Text cells are Rich's own segments
# instead of the text-cell way's bytes, where Rich's colours are as good as tavrine's:
# Rich can crop them, bring their colours down to what the console shows, and export
# them.
GRAPHICS = frozenset({SIXEL, "kitty", "iterm2"})
CELLS = "cells"

# The cell assumed when the terminal does not tell its own, and off a terminal: about
# the shape of common monospace fonts.
DEFAULT_CELL = (10, 20)
SAVE_CURSOR = "\x1b7"
RESTORE_CURSOR = "\x1b8"
# Streams kept per picture: a Live that alternates between a few sizes (a resized
# terminal, a layout that changes) encodes each once.
STREAMS_KEPT = 4


class Drawing(NamedTuple):
    """How pictures are drawn on one console: the way, the cell's size in pixels, what
    transparent parts go over, the terminal's facts (None off a terminal), and whether
    the bytes go through tmux's passthrough to the terminal beyond it."""

    way: str
    cell: Size
    background: Colour
    facts: _terminal.Terminal | None = None
    through_tmux: bool = False


def terminal_facts(console: Console) -> _terminal.Terminal | None:
    """What the console's terminal says about itself, when the console writes to one."""
    if not console.is_terminal or console.is_jupyter or console.is_dumb_terminal:
        return None
    try:
        if not console.file.isatty():
            return None
    except (AttributeError, ValueError, OSError):
        return None
    from tavrine import _terminal

    return _terminal.terminal()


def cell_size(facts: _terminal.Terminal | None) -> Size:
    """A text cell's width and height in pixels, from what the terminal said."""
    if facts is not None:
        if facts.cell and all(facts.cell):
            return facts.cell
        if facts.window and facts.rows and facts.columns:
            cell = (facts.window[0] // facts.columns, facts.window[1] // facts.rows)
            if all(cell):
                return cell
    return DEFAULT_CELL


def drawing_for(
    facts: _terminal.Terminal | None, background: Colour | None, *, placed: bool = False
) -> Drawing:
    """The way a terminal with these facts draws pictures: the one TAVRINE_PROTOCOL
    names, else the terminal's own (`Terminal.way`); text cells for the text-cell way.

    Inside tmux, a tmux that draws sixel itself takes the stream as it is. Through
    tmux's passthrough the bytes reach the terminal beyond it at once, while tmux moves
    that terminal's cursor only when it next redraws: only a picture `placed` by its
    position on the screen (where the pane is in that terminal being known) lands where
    it should, and any other is drawn in text cells, as it is inside GNU screen."""
    colour = background or (facts.background if facts and facts.background else (0, 0, 0))
    way, through_tmux = CELLS, False
    if facts is not None:
        from tavrine import _ways

        way = _ways.requested(None) or facts.way
        if facts.screen:
            # GNU screen hands graphics on only through its passthrough, which these
            # pictures, written among the console's own text, do not go through.
            way = CELLS
        elif facts.tmux and not (way == SIXEL and facts.tmux_sixel):
            through_tmux = facts.passthrough is not False
            if not (through_tmux and placed and facts.pane_origin is not None):
                way = CELLS
    return Drawing(way if way in GRAPHICS else CELLS, cell_size(facts), colour, facts, through_tmux)


class Placement(NamedTuple):
    """A picture's place: the cells it covers and its size in pixels within them."""

    columns: int
    rows: int
    pixels: Size


def place(
    size: Size,
    cell: Size,
    width: int | None,
    height: int | None,
    room: tuple[int, int | None],
    largest: Size | None = None,
) -> Placement:
    """Where a picture of `size` pixels goes: inside `width` x `height` cells with its
    aspect kept (one of them given, the other follows), else at its own size; in any case
    scaled down, never up, to the room's columns and rows (None: any number) and to the
    `largest` picture the terminal takes."""
    own_width, own_height = size
    cell_width, cell_height = cell
    scales = []
    if width:
        scales.append(width * cell_width / own_width)
    if height:
        scales.append(height * cell_height / own_height)
    scale = min(scales) if scales else 1.0
    columns, rows = room
    limits = [columns * cell_width / own_width]
    if rows is not None:
        limits.append(rows * cell_height / own_height)
    if largest:
        limits += [largest[0] / own_width, largest[1] / own_height]
    scale = min(scale, *limits)
    pixels = (max(1, int(own_width * scale)), max(1, int(own_height * scale)))
    return Placement(math.ceil(pixels[0] / cell_width), math.ceil(pixels[1] / cell_height), pixels)


def drawable(size: Size) -> bool:
    """Whether a picture of `size` pixels may be made and drawn: within what the encoder
    takes and the default pixel limit. A terminal may claim cells so large that a few of
    them hold more pixels than memory; such a picture is drawn in half blocks instead,
    which take one pixel a column whatever the cell's size, since a renderable cannot
    refuse the room a layout gives it."""
    from tavrine._pictures.bounds import DEFAULT_MAX_PIXELS, check_shown_size

    try:
        check_shown_size(size, DEFAULT_MAX_PIXELS)
    except ValueError:
        return False
    return True


def control(drawn: bytes, placement: Placement) -> str:
    """What draws a picture over its cells from the end of its last row: up to its first
    row and back to its first column, the picture, and the cursor put back."""
    up = f"\x1b[{placement.rows - 1}A" if placement.rows > 1 else ""
    return f"{SAVE_CURSOR}{up}\x1b[{placement.columns}D{drawn.decode('ascii')}{RESTORE_CURSOR}"


def drawn(way: str, pixels: bytes, size: Size, background: Colour) -> bytes:
    """The bytes that draw packed RGB pixels at the cursor, in that way. For sixel a
    picture under six pixels high is padded to six with the background: libsixel would
    start it a band lower, below its cells' top."""
    from tavrine import _ways

    width, height = size
    if way == SIXEL and height < 6:
        pixels += bytes(background) * (width * (6 - height))
        height = 6
    return _ways.named(way).draw(pixels, (width, height))


def cell_lines(
    pixels: bytes, size: Size, columns: int, rows: int, symbols: int
) -> list[list[Segment]]:
    """Rows of text cells, each the symbol best matching its pixels in two colours:
    `pixels` (packed RGB of `size`, two pixels across and six down a cell) at the top left
    of `columns` x `rows` cells, the cells beyond it left to the terminal's own
    background."""
    from tavrine import _cells

    across, down = -(-size[0] // _cells.ACROSS), -(-size[1] // _cells.DOWN)
    text, colours = _cells.choose(pixels, *size, symbols)
    styles: dict[bytes, Style] = {}
    lines = []
    for row in range(rows):
        line = []
        for column in range(columns):
            if column >= across or row >= down:
                line.append(Segment(" "))
                continue
            at = row * across + column
            pair = colours[6 * at : 6 * at + 6]
            style = styles.get(pair)
            if style is None:
                style = styles[pair] = Style(
                    color=Color.from_rgb(*pair[:3]), bgcolor=Color.from_rgb(*pair[3:])
                )
            line.append(Segment(text[at], style))
        lines.append(list(Segment.simplify(line)))
    return lines


def own_colours(facts: _terminal.Terminal | None, color_system: str | None) -> bool | None:
    """Whether text cells are drawn in tavrine's own colours rather than as Rich's
    segments, and which: 24-bit (True) where tavrine knows the terminal shows it (it said
    so, or COLORTERM does), else the 256-colour palette (False). That is on a terminal
    whose colours Rich, reading TERM, takes for fewer; None, Rich's segments, elsewhere."""
    if facts is None or color_system == "truecolor":
        return None
    truecolor = facts.truecolor
    return None if color_system == "256" and not truecolor else truecolor


class Picture:
    """A picture as a Rich renderable: anything `tavrine.show` takes (a PIL image, an
    array, a path to an image file).

    `width` and `height` are in text cells: the picture fits inside them with its aspect
    kept; with one of them the other follows. Without either it is drawn at its own size,
    scaled down to the width Rich offers (and on a terminal to the screen's height less a
    row). It draws in the terminal's way (sixel, kitty, iTerm2), otherwise as text cells
    (`symbols` narrows their symbols as the command's --symbols does: "half+quad"), which
    also serve a Console that is not a terminal and exports to HTML and SVG. On a
    terminal they take the colours tavrine knows it shows, 24-bit where it does, whatever
    Rich guessed from TERM.
    Alpha is composited over `background`, an (r, g, b) tuple or a colour name or
    #rrggbb; by default the terminal's background, else black. The drawn picture is kept
    per size, so that a `Live` refreshing it encodes it once.
    """

    def __init__(
        self,
        image: Any,
        width: int | None = None,
        height: int | None = None,
        *,
        background: Colour | str | None = None,
        symbols: str | None = None,
    ) -> None:
        from tavrine._pictures.bounds import MAX_WIDTH, check_background
        from tavrine._pictures.open import open_picture
        from tavrine._ways.cells import ALL, symbol_set

        for name, value in (("width", width), ("height", height)):
            if value is not None and (not isinstance(value, int) or value < 1):
                raise ValueError(
                    f"{name} must be a whole number of cells, 1 or more, not {value!r}"
                )
            if value is not None and value > MAX_WIDTH:
                # More cells than the encoder's widest picture has pixels; a float of a
                # much larger number overflows, and str() of one of thousands of digits
                # is refused.
                shown = str(value) if value < 10**20 else f"about 2**{value.bit_length() - 1}"
                raise ValueError(f"{name} must be at most {MAX_WIDTH:,} cells: {shown}")
        self.width = width
        self.height = height
        self.background = None if background is None else check_background(background)
        self.symbols = ALL if symbols is None else symbol_set(symbols)
        self.picture: picture.Picture = open_picture(image)
        self._drawn: OrderedDict[tuple[Any, ...], list[list[Segment]]] = OrderedDict()
        self._pixels: OrderedDict[tuple[Any, ...], bytes] = OrderedDict()

    def _placement(self, console: Console, options: ConsoleOptions, drawing: Drawing) -> Placement:
        rows = options.height
        if rows is None and drawing.facts is not None:
            # On a terminal, no taller than the screen less a row: a picture whose top
            # scrolled away could not be drawn from its top, and Live crops what is taller.
            rows = max(1, console.height - 1)
        facts = drawing.facts
        largest = (
            facts.max_size
            if drawing.way == SIXEL and facts and facts.max_size and all(facts.max_size)
            else None
        )
        placement = place(
            self.picture.size,
            drawing.cell,
            self.width,
            self.height,
            (max(1, options.max_width), rows),
            largest,
        )
        if drawing.way != CELLS:
            return placement
        # Text cells fill whole cells, the nearest number of them: no row half empty.
        cell_width, cell_height = drawing.cell
        columns = min(placement.columns, max(1, round(placement.pixels[0] / cell_width)))
        rows = min(placement.rows, max(1, round(placement.pixels[1] / cell_height)))
        return Placement(columns, rows, (columns * cell_width, rows * cell_height))

    def __rich_measure__(self, console: Console, options: ConsoleOptions) -> Measurement:
        drawing = drawing_for(terminal_facts(console), self.background)
        columns = self._placement(console, options, drawing).columns
        # A picture of its own size can shrink as far as a layout needs; one of a size
        # asked for keeps it.
        return Measurement(columns if self.width or self.height else 1, columns)

    def __rich_console__(self, console: Console, options: ConsoleOptions) -> RenderResult:
        drawing = drawing_for(terminal_facts(console), self.background)
        placement = self._placement(console, options, drawing)
        if drawing.way in GRAPHICS and not drawable(placement.pixels):
            drawing = drawing._replace(way=CELLS)
        if drawing.way == CELLS and (console.no_color or console.color_system is None):
            # Text cells without colour are nothing but blocks.
            blank = Segment(" " * placement.columns)
            for _ in range(placement.rows):
                yield blank
                yield Segment.line()
            return
        colours = own_colours(drawing.facts, console.color_system)
        for line in self._lines(placement, drawing, colours):
            yield from line
            yield Segment.line()

    def _lines(
        self, placement: Placement, drawing: Drawing, colours: bool | None = None
    ) -> list[list[Segment]]:
        key = (placement, drawing.way, drawing.cell, drawing.background, colours)
        if drawing.way == "kitty":
            # kitty replaces a picture sent again under its id, and one printed before may
            # still be on the screen: each print is a picture of its own, under a new id,
            # drawn from the pixels kept.
            return self._graphics_lines(placement, drawing)
        lines = self._drawn.get(key)
        if lines is not None:
            self._drawn.move_to_end(key)
            return lines
        if drawing.way in GRAPHICS:
            lines = self._graphics_lines(placement, drawing)
        else:
            lines = self._cell_lines(placement, drawing, colours)
        self._drawn[key] = lines
        if len(self._drawn) > STREAMS_KEPT:
            self._drawn.popitem(last=False)
        return lines

    def _graphics_lines(self, placement: Placement, drawing: Drawing) -> list[list[Segment]]:
        key = (placement.pixels, drawing.background)
        pixels = self._pixels.get(key)
        if pixels is None:
            pixels = self.picture.still(placement.pixels, drawing.background)
            self._pixels[key] = pixels
            if len(self._pixels) > STREAMS_KEPT:
                self._pixels.popitem(last=False)
        self._pixels.move_to_end(key)
        data = drawn(drawing.way, pixels, placement.pixels, drawing.background)
        return _riding_on_blank_cells(control(data, placement), placement)

    def _cell_lines(
        self, placement: Placement, drawing: Drawing, colours: bool | None
    ) -> list[list[Segment]]:
        """The picture in text cells: Rich's segments, or with `colours` (`own_colours`)
        tavrine's own bytes riding on the last cell as the graphics ways' do, each line
        drawn from its first cell, kept with the cursor (DECSC)."""
        from tavrine._ways.cells import PER_CELL, Cells

        columns, rows = placement.columns, placement.rows
        size = (columns * PER_CELL[0], rows * PER_CELL[1])
        pixels = self.picture.still(size, drawing.background, Cells.reducing)
        if colours is None:
            return cell_lines(pixels, size, placement.columns, placement.rows, self.symbols)
        between = f"{RESTORE_CURSOR}\x1b[B{SAVE_CURSOR}".encode()
        drawn = Cells(colours, self.symbols).lines(pixels, size, between).decode()
        up = f"\x1b[{rows - 1}A" if rows > 1 else ""
        # Back where Rich left the cursor: after the blank cells of the last row.
        text = f"{up}\x1b[{columns}D{SAVE_CURSOR}{drawn}{RESTORE_CURSOR}\x1b[{columns}C"
        return _riding_on_blank_cells(text, placement)


def _riding_on_blank_cells(text: str, placement: Placement) -> list[list[Segment]]:
    """Blank cells for Rich to lay out, with `text` (what draws the picture over them)
    riding on the last: Rich counts the cursor's moves it declares, not its bytes."""
    segment = Segment(
        text,
        None,
        [
            (ControlType.CURSOR_UP, placement.rows - 1),
            (ControlType.CURSOR_BACKWARD, placement.columns),
        ],
    )
    blank = Segment(" " * placement.columns)
    lines = [[blank] for _ in range(placement.rows)]
    lines[-1].append(segment)
    return lines
