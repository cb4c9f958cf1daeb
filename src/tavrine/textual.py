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
leaving out the cells another widget covers. kitty keeps pictures until told to delete
them, so there each drawing deletes the one before, and the last goes with the widget.
Elsewhere it is text cells (half blocks, quadrants, sextants), which Textual paints
itself.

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

import itertools
import os
from typing import TYPE_CHECKING, Any

from rich.segment import Segment
from textual.geometry import Region
from textual.strip import Strip
from textual.widget import Widget

from tavrine.rich import CELLS, GRAPHICS, Drawing, cell_lines, drawing_for, drawn

if TYPE_CHECKING:
    from tavrine import _terminal

Colour = tuple[int, int, int]
Size = tuple[int, int]
Rectangle = tuple[int, int, int, int]  # left, top, columns, rows

# Pieces of a picture kept encoded: the few a notification or a scroll uncovers again
# and again are made once.
PIECES_KEPT = 64
KITTY = "kitty"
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
        self._canvas = b""
        self._lines: list[list[Segment]] = []
        self._pieces: dict[Rectangle, str] = {}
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
        """The picture laid out for the content's size, made again when that or the
        background changed."""
        columns, rows = self.content_size.width, self.content_size.height
        fill = self._fill()
        key = (columns, rows, fill)
        if key != self._canvas_key and columns > 0 and rows > 0:
            self._canvas_key = key
            self._pieces.clear()
            cell = self.drawing.cell
            if self.drawing.way in GRAPHICS:
                self._canvas = self._draw_canvas((columns * cell[0], rows * cell[1]), cell, fill)
            else:
                from tavrine._ways.cells import ALL, PER_CELL

                size = (columns * PER_CELL[0], rows * PER_CELL[1])
                canvas = self._draw_canvas(size, cell, fill)
                self._lines = cell_lines(canvas, size, columns, rows, ALL)
        return columns, rows

    def _draw_canvas(self, size: Size, cell: Size, fill: Colour) -> bytes:
        """Packed RGB of `size` pixels, each standing for `cell` screen pixels over the
        width of a cell: the picture fitted as it looks on the screen, centred, on `fill`."""
        from PIL import Image

        columns, rows = self.content_size.width, self.content_size.height
        on_screen, _ = fitted(self.picture.size, (columns * cell[0], rows * cell[1]))
        across, down = size[0] / (columns * cell[0]), size[1] / (rows * cell[1])
        picture_size = (max(1, round(on_screen[0] * across)), max(1, round(on_screen[1] * down)))
        picture_size = (min(picture_size[0], size[0]), min(picture_size[1], size[1]))
        pixels = self.picture.still(picture_size, fill)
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

    def _piece(self, rectangle: Rectangle) -> str:
        """What draws one rectangle of the content's cells at the cursor."""
        kitty = self.drawing.way == KITTY
        data = None if kitty else self._pieces.get(rectangle)
        if data is None:
            left, top, columns, rows = rectangle
            cell_width, cell_height = self.drawing.cell
            width = self.content_size.width * cell_width
            size = (columns * cell_width, rows * cell_height)
            row_bytes = size[0] * 3
            pixels = b"".join(
                self._canvas[start : start + row_bytes]
                for start in (
                    ((top * cell_height + y) * width + left * cell_width) * 3
                    for y in range(size[1])
                )
            )
            if kitty:
                from tavrine import _ways

                image_id = next(_kitty_ids) & 0xFFFFFFFF or 1
                self._kitty_shown.append(image_id)
                return _ways.named(KITTY).draw(pixels, size, image_id=image_id).decode("ascii")
            data = drawn(self.drawing.way, pixels, size, self._fill()).decode("ascii")
            if len(self._pieces) >= PIECES_KEPT:
                self._pieces.clear()
            self._pieces[rectangle] = data
        return data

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
        self._ready()
        commands = self._kitty_deletes()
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
        for rectangle in rectangles(cells) if cells else []:
            for tile in tiles(rectangle, max(1, most[0]), max(1, most[1])):
                top = origin[0] + content.y + tile[1] + 1
                left = origin[1] + content.x + tile[0] + 1
                commands.append(f"\x1b7\x1b[{top};{left}H{self._piece(tile)}\x1b8")
        self._send(commands)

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
        # The repaint under a sixel or iTerm2 picture covers it; kitty's stays until deleted.
        self._send(self._kitty_deletes())

    def _write_to_terminal(self, data: str) -> None:
        """Writes to the terminal, after the frame Textual wrote."""
        driver = self.app._driver
        if driver is not None and not self.app.is_headless:
            driver.write(data)
            driver.flush()
