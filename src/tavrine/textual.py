"""Pictures in Textual: `Picture(image)` is a widget that fills its region with the
picture, its aspect kept.

    from textual.app import App
    from tavrine.textual import Picture

    class Viewer(App):
        def compose(self):
            yield Picture("photo.jpg")

On a terminal that draws pictures (sixel, kitty's graphics protocol, iTerm2's inline
images) Textual paints the widget's cells blank, and the widget draws the picture over
them once the frame is out: whenever Textual repaints any part of its region (a
notification gone, a scroll, a resize, a screen popped), it draws the picture again,
leaving out the cells another widget covers. The pieces are encoded off Textual's loop,
for the size the widget has when they are asked for: sizes a resize went past while an
encode ran are never encoded, and the pieces of the last few sizes are kept. kitty keeps
pictures until told to delete them, so there each drawing deletes the one before, and
the last goes with the widget. Elsewhere it is text cells (half blocks, quadrants,
sextants), which Textual paints itself.

Textual owns the terminal and reads its input while it runs, so the terminal is asked
what it can do when this module is imported, before the app starts; imported while an
app runs, only the terminal driver's pixel size is read, and the picture is drawn in
text cells.
"""

# Textual is an optional extra: without it installed, mypy still checks the package,
# seeing Textual's names as Any.
# mypy: disable-error-code="import-not-found, no-any-return"
# mypy: allow-subclassing-any

from __future__ import annotations

import asyncio
import itertools
import os
from collections import OrderedDict
from typing import TYPE_CHECKING, Any

from rich.segment import Segment
from textual.geometry import Region
from textual.strip import Strip
from textual.widget import Widget

from tavrine.rich import (
    CELLS,
    GRAPHICS,
    Drawing,
    cell_lines,
    drawable,
    drawing_for,
    drawn,
)

if TYPE_CHECKING:
    from textual.worker import Worker

    from tavrine import _terminal

Colour = tuple[int, int, int]
Size = tuple[int, int]
Rectangle = tuple[int, int, int, int]  # left, top, columns, rows
Layout = tuple[int, int, Colour]  # the content's columns and rows, the margins' colour

# Pieces of a picture kept encoded for one layout: the few a notification or a scroll
# uncovers again and again are made once.
PIECES_KEPT = 64
# Layouts whose pieces are kept: going back to one (a panel hidden and shown again, a
# window restored) draws it at once. The canvas they are cut from, as large as the
# widget in pixels, is kept for the layout encoded last only.
LAYOUTS_KEPT = 3
KITTY = "kitty"
# The id a kitty piece is encoded under and kept with; each drawing gives it one of its
# own. No picture has id 0, and only the command's keys have a comma before a key.
KITTY_KEPT_ID = ",i=0,"
# kitty's pictures are numbered by the program; these numbers are this process's own.
_kitty_ids = itertools.count((os.getpid() & 0xFFFF) << 16 | 1)


def kitty_delete(image_id: int) -> str:
    """Deletes a kitty picture and frees its pixels, answering nothing."""
    return f"\x1b_Ga=d,d=I,i={image_id},q=2\x1b\\"


def _app_running() -> bool:
    try:
        from textual._context import active_app
    except ImportError:
        return False
    return active_app.get(None) is not None


def terminal_facts() -> _terminal.Terminal | None:
    """The terminal's facts: asked once per process, unless a Textual app is reading the
    terminal now, when only the driver's pixel size can be had without a reply."""
    from tavrine import _terminal

    if _terminal.asked() or not _app_running():
        return _terminal.terminal()
    from tavrine import _tty

    rows, columns, width, height = _tty.controlling_window_size()
    window = (width, height) if width and height and rows and columns else None
    # Nothing asked, nothing known to draw pictures: text cells, which any terminal shows.
    return _terminal.Terminal(
        sixel=False, rows=rows or None, columns=columns or None, window=window
    )


# Before the app takes the terminal: most programs import this module before they run one.
terminal_facts()


def fitted(size: Size, room: Size) -> tuple[Size, Size]:
    """A picture of `size` scaled up or down to fill `room`, aspect kept, and its offset
    there, centred."""
    scale = min(room[0] / size[0], room[1] / size[1])
    width, height = max(1, round(size[0] * scale)), max(1, round(size[1] * scale))
    width, height = min(width, room[0]), min(height, room[1])
    return (width, height), ((room[0] - width) // 2, (room[1] - height) // 2)


def rectangles(cells: set[tuple[int, int]]) -> list[Rectangle]:
    """The cells as few rectangles as rows of the same spans give, top to bottom."""
    spans_by_row: dict[int, list[tuple[int, int]]] = {}
    for y in sorted({y for _, y in cells}):
        xs = sorted(x for x, row in cells if row == y)
        spans = []
        start = previous = xs[0]
        for x in xs[1:]:
            if x != previous + 1:
                spans.append((start, previous + 1 - start))
                start = x
            previous = x
        spans.append((start, previous + 1 - start))
        spans_by_row[y] = spans
    found: list[Rectangle] = []
    open_spans: dict[tuple[int, int], tuple[int, int]] = {}  # span -> (top, rows)
    last_row = None
    for y, spans in spans_by_row.items():
        for span in list(open_spans):
            if span not in spans or last_row != y - 1:
                top, rows = open_spans.pop(span)
                found.append((span[0], top, span[1], rows))
        for span in spans:
            top, rows = open_spans.get(span, (y, 0))
            open_spans[span] = (top, rows + 1)
        last_row = y
    found += [(span[0], top, span[1], rows) for span, (top, rows) in open_spans.items()]
    return sorted(found, key=lambda rectangle: (rectangle[1], rectangle[0]))


def see_through(widget: Widget) -> bool:
    """Whether a widget shows what is below it: a container without a background or a
    border, which draws nothing of its own."""
    styles = widget.styles
    return (
        widget.is_container
        and styles.background.a == 0
        and not any(
            edge
            for edge, _ in (
                styles.border_top,
                styles.border_right,
                styles.border_bottom,
                styles.border_left,
            )
        )
    )


def tiles(rectangle: Rectangle, columns: int, rows: int) -> list[Rectangle]:
    """A rectangle cut into tiles of at most `columns` x `rows` cells."""
    left, top, width, height = rectangle
    return [
        (x, y, min(columns, left + width - x), min(rows, top + height - y))
        for y in range(top, top + height, rows)
        for x in range(left, left + width, columns)
    ]


class Picture(Widget):
    """A widget that fills its region with a picture, aspect kept: anything
    `tavrine.show` takes (a PIL image, an array, a path to an image file). Transparent
    parts, and the margins beside the picture, show the widget's background, or
    `background` (an (r, g, b) tuple, a colour name or #rrggbb) when given."""

    DEFAULT_CSS = """
    Picture {
        width: 1fr;
        height: 1fr;
    }
    """

    def __init__(
        self,
        image: Any,
        *,
        background: Colour | str | None = None,
        name: str | None = None,
        id: str | None = None,
        classes: str | None = None,
    ) -> None:
        from tavrine._pictures.bounds import check_background
        from tavrine._pictures.open import open_picture

        super().__init__(name=name, id=id, classes=classes)
        self.picture = open_picture(image)
        self.background = None if background is None else check_background(background)
        self.drawing: Drawing = drawing_for(terminal_facts(), self.background, placed=True)
        self._canvas_key: tuple[Any, ...] | None = None
        self._lines: list[list[Segment]] = []
        # Per layout, the newest last: its canvas (None once another's was made) and pieces.
        self._made: OrderedDict[Layout, tuple[bytes | None, dict[Rectangle, str]]] = OrderedDict()
        # The layout drawn last, or asked for while an encode ran; None once unmounted.
        self._asked: Layout | None = None
        self._encoding = False
        self._kitty_shown: list[int] = []
        self._draw_due = False

    # --- What Textual paints ---

    def _fill(self) -> Colour:
        if self.background is not None:
            return self.background
        colour = self.background_colors[1]
        if colour.a == 0:
            return self.drawing.background
        return colour.rgb

    def _ready(self) -> tuple[int, int]:
        """The half-block lines laid out for the content's size, made again when that or
        the background changed. The other ways draw from the canvas their encode makes."""
        columns, rows = self.content_size.width, self.content_size.height
        fill = self._fill()
        key = (columns, rows, fill)
        cell = self.drawing.cell
        if (
            self.drawing.way in GRAPHICS
            and columns > 0
            and rows > 0
            and not drawable((columns * cell[0], rows * cell[1]))
        ):
            # Cells claimed larger than any screen's: half blocks need no such pixels.
            self.drawing = self.drawing._replace(way=CELLS)
        if key != self._canvas_key and columns > 0 and rows > 0 and self.drawing.way == CELLS:
            self._canvas_key = key
            from tavrine._ways.cells import ALL, PER_CELL, Cells

            size = (columns * PER_CELL[0], rows * PER_CELL[1])
            canvas = self._draw_canvas(
                (columns, rows), size, self.drawing.cell, fill, Cells.reducing
            )
            self._lines = cell_lines(canvas, size, columns, rows, ALL)
        return columns, rows

    def _draw_canvas(
        self, content: Size, size: Size, cell: Size, fill: Colour, reducing: str = "LANCZOS"
    ) -> bytes:
        """Packed RGB of `size` pixels for `content` columns and rows, each pixel standing
        for `cell` screen pixels over the width of a cell: the picture fitted as it looks
        on the screen, centred, on `fill`, reduced with the Pillow filter `reducing`.
        Touches nothing of Textual's: encodes call it from a thread of their own."""
        from PIL import Image

        columns, rows = content
        on_screen, _ = fitted(self.picture.size, (columns * cell[0], rows * cell[1]))
        across, down = size[0] / (columns * cell[0]), size[1] / (rows * cell[1])
        picture_size = (max(1, round(on_screen[0] * across)), max(1, round(on_screen[1] * down)))
        picture_size = (min(picture_size[0], size[0]), min(picture_size[1], size[1]))
        pixels = self.picture.still(picture_size, fill, reducing)
        canvas = Image.new("RGB", size, fill)
        offset = ((size[0] - picture_size[0]) // 2, (size[1] - picture_size[1]) // 2)
        canvas.paste(Image.frombytes("RGB", picture_size, pixels), offset)
        return canvas.tobytes()

    def render_line(self, y: int) -> Strip:
        columns, _ = self._ready()
        if self.drawing.way == CELLS and 0 <= y < len(self._lines):
            return Strip(self._lines[y], columns)
        return Strip.blank(columns, self.rich_style)

    def render_lines(self, crop: Region) -> list[Strip]:
        strips = super().render_lines(crop)
        if self.drawing.way in GRAPHICS and not self._draw_due:
            # Textual writes some of these blank cells now, which erases the picture
            # there; it goes over them again once the frame is out. Which cells Textual
            # writes it does not tell (it asks for the whole widget whenever any of it
            # is written), so the whole picture is drawn, less what covers it.
            self._draw_due = True
            self.call_after_refresh(self._draw)
        return strips

    # --- What the widget draws over it ---

    def _visible_cells(self) -> set[tuple[int, int]]:
        """The content's cells, relative to it, that no other widget covers: the cells
        of a container with no background of its own (Textual's rack of notifications
        spans the screen's width) show what is below it."""
        screen = self.screen
        content = self.content_region
        try:
            visible = content.intersection(screen.find_widget(self).visible_region)
        except Exception:  # gone from the screen since
            return set()
        cells = set()
        for y in range(visible.y, visible.bottom):
            for x in range(visible.x, visible.right):
                for widget, _ in screen.get_widgets_at(x, y):
                    if widget is self:
                        cells.add((x - content.x, y - content.y))
                    if not see_through(widget):
                        break
        return cells

    def _piece(self, canvas: bytes, layout: Layout, rectangle: Rectangle) -> str:
        """What draws one rectangle of the content's cells at the cursor, cut from the
        layout's canvas; run off Textual's loop."""
        left, top, columns, rows = rectangle
        cell_width, cell_height = self.drawing.cell
        width = layout[0] * cell_width
        size = (columns * cell_width, rows * cell_height)
        row_bytes = size[0] * 3
        pixels = b"".join(
            canvas[start : start + row_bytes]
            for start in (
                ((top * cell_height + y) * width + left * cell_width) * 3 for y in range(size[1])
            )
        )
        if self.drawing.way == KITTY:
            from tavrine import _ways

            return _ways.named(KITTY).draw(pixels, size, image_id=0).decode("ascii")
        return drawn(self.drawing.way, pixels, size, layout[2]).decode("ascii")

    def _pieces_made(
        self, layout: Layout, canvas: bytes | None, rectangles: list[Rectangle]
    ) -> tuple[bytes, dict[Rectangle, str]]:
        """The layout's canvas and the pieces of `rectangles`, made in a thread of their
        own: they stop before the next piece once the widget asked for another layout,
        whose encode is the one to wait for."""
        columns, rows, fill = layout
        if canvas is None:
            cell_width, cell_height = self.drawing.cell
            size = (columns * cell_width, rows * cell_height)
            canvas = self._draw_canvas((columns, rows), size, self.drawing.cell, fill)
        pieces = {}
        for rectangle in rectangles:
            if self._asked != layout:
                break
            pieces[rectangle] = self._piece(canvas, layout, rectangle)
        return canvas, pieces

    async def _encode(
        self, layout: Layout, canvas: bytes | None, rectangles: list[Rectangle]
    ) -> None:
        """Encodes the pieces off the loop, keeps them, and draws the picture: the layout's,
        or the one asked for meanwhile, whose encode that drawing starts."""
        try:
            canvas, pieces = await asyncio.to_thread(self._pieces_made, layout, canvas, rectangles)
        finally:
            self._encoding = False
        _, kept = self._made.pop(layout, (None, {}))
        if len(kept) + len(pieces) > PIECES_KEPT:
            kept = {}
        kept.update(pieces)
        self._made[layout] = (canvas, kept)
        for other in list(self._made)[:-1]:
            self._made[other] = (None, self._made[other][1])
        while len(self._made) > LAYOUTS_KEPT:
            self._made.popitem(last=False)
        if not self._draw_due:  # else the drawing due is the one to make
            self._draw()

    def _kitty_deletes(self) -> list[str]:
        """What deletes the kitty pictures drawn last."""
        deletes = [kitty_delete(image_id) for image_id in self._kitty_shown]
        self._kitty_shown = []
        return deletes

    def _draw(self) -> None:
        self._draw_due = False
        # On a screen under another, the one on top is what shows.
        if not self.is_mounted or not self.display or not self.screen.is_current:
            return
        columns, rows = self.content_size.width, self.content_size.height
        if columns <= 0 or rows <= 0:
            self._send(self._kitty_deletes())
            return
        layout = (columns, rows, self._fill())
        self._asked = layout
        cells = self._visible_cells()
        # A terminal drops a picture larger than it takes (xterm's 1000 x 1000 silently).
        cell_width, cell_height = self.drawing.cell
        facts = self.drawing.facts
        largest = facts.max_size if facts and facts.max_size and all(facts.max_size) else None
        if self.drawing.way != "sixel":
            largest = None
        most = (largest[0] // cell_width, largest[1] // cell_height) if largest else (1 << 16,) * 2
        content = self.content_region
        # Through tmux, each piece says where it goes in the terminal beyond it.
        origin = (0, 0)
        if facts and facts.pane_origin and self.drawing.through_tmux:
            origin = facts.pane_origin
        wanted = [
            tile
            for rectangle in (rectangles(cells) if cells else [])
            for tile in tiles(rectangle, max(1, most[0]), max(1, most[1]))
        ]
        canvas, pieces = self._made.get(layout, (None, {}))
        missing = [tile for tile in wanted if tile not in pieces]
        if missing:
            # A kitty picture of the layout before would stay over what Textual draws now.
            self._send(self._kitty_deletes())
            if not self._encoding:
                self._encoding = True

                async def encode() -> None:
                    await self._encode(layout, canvas, missing)

                # Annotated: mypy infers Never for the result of an async worker.
                _: Worker[None] = self.run_worker(encode, name="tavrine: encoding pieces")
            return
        if layout in self._made:
            self._made.move_to_end(layout)
        commands = self._kitty_deletes()
        for tile in wanted:
            top = origin[0] + content.y + tile[1] + 1
            left = origin[1] + content.x + tile[0] + 1
            commands.append(f"\x1b7\x1b[{top};{left}H{self._shown(pieces[tile])}\x1b8")
        self._send(commands)

    def _shown(self, piece: str) -> str:
        """A kept piece as drawn now: a kitty piece under an id of its own."""
        if self.drawing.way != KITTY:
            return piece
        image_id = next(_kitty_ids) & 0xFFFFFFFF or 1
        self._kitty_shown.append(image_id)
        return piece.replace(KITTY_KEPT_ID, f",i={image_id},", 1)

    def _send(self, commands: list[str]) -> None:
        if not commands:
            return
        if self.drawing.through_tmux:
            from tavrine._tmux import passthrough

            commands = [
                passthrough(command.encode("ascii")).decode("ascii") for command in commands
            ]
        self._write_to_terminal("".join(commands))

    def on_unmount(self) -> None:
        # An encode under way stops at its next piece; Textual cancels its worker.
        self._asked = None
        self._encoding = False
        # The repaint under a sixel or iTerm2 picture covers it; kitty's stays until deleted.
        self._send(self._kitty_deletes())

    def _write_to_terminal(self, data: str) -> None:
        """Writes to the terminal, after the frame Textual wrote."""
        driver = self.app._driver
        if driver is not None and not self.app.is_headless:
            driver.write(data)
            driver.flush()
