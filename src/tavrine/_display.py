"""Pictures on a terminal: fitted in whole cells, written in full, wrapped for tmux, the
cursor left on the line below; animations played in place. The command and `show` both
come through here."""

from __future__ import annotations

import itertools
import math
import numbers
import os
import sys
import time
import warnings
from collections.abc import Callable, Sequence
from typing import IO, TYPE_CHECKING, Any, BinaryIO, NamedTuple

# The terminal module, and the dataclasses module it needs, are imported only when the
# output is a terminal: a stream written to a file or a pipe asks nothing.
if TYPE_CHECKING:
    from tavrine import _terminal
    from tavrine._image import Picture
    from tavrine._ways import Way

from tavrine import _draw, _fit, _place
from tavrine._colour import Colour
from tavrine._fit import Box, Length, NoRoomError, Room, Share, Size, fit
from tavrine._place import below
from tavrine._sequences import (
    BEGIN_SYNCHRONIZED,
    END_SYNCHRONIZED,
)
from tavrine._tmux import TMUX_INPUT_BUFFER, passthrough, passthrough_closer
from tavrine._write import Piece, binary_stream, is_terminal, killable, write_pieces

# Off a terminal, where a grid has no text cells, pixels between its pictures.
GRID_GAP_PIXELS = 8


def _colour(background: Colour | str | None) -> Colour | None:
    """`show`'s background: a name or #rrggbb, or three integers checked now, before
    anything is decoded."""
    from tavrine._image import check_background

    return None if background is None else check_background(background)


# --- Showing ---


class Display:
    """One output and what is known of it; shows pictures there one after another."""

    def __init__(
        self,
        out: BinaryIO,
        on_terminal: bool,
        facts: _terminal.Terminal | None,
        warn: Callable[[str], None],
        wrap_for_tmux: bool = False,
        killable: bool = False,
        cell: Size | None = None,
        way: Way | None = None,
    ) -> None:
        from tavrine import _ways

        self.out = out
        self.way = way or _ways.named("sixel")
        self.animations = 0  # played here, each under an id of its own
        self.on_terminal = on_terminal
        self.facts = facts
        self.warn = warn
        self.wrap_for_tmux = wrap_for_tmux
        self.killable = killable
        self.cell = cell  # the cell size given (--cell), over the terminal's
        # The most pixels a picture may be shown at (0: no limit; None: Pillow's own).
        self.max_pixels: int | None = None
        # Warnings wait until the picture is out, so that it cannot scroll them away.
        self.pending: list[str] = []
        self.cursor = _place.Cursor(facts, wrap_for_tmux)

    @classmethod
    def open(
        cls,
        out: BinaryIO,
        warn: Callable[[str], None],
        *,
        passthrough: bool = True,
        killable: bool = False,
        cell: Size | None = None,
        ask: bool = True,
        protocol: str | None = None,
    ) -> Display:
        """A display on `out`, drawing in the way `protocol` names (sixel, kitty, iterm2,
        blocks), else the one TAVRINE_PROTOCOL names, else on a terminal the best one it
        speaks, and elsewhere sixel. ValueError for a name that is none of these. With
        `ask` False (a file manager's preview, whose program reads the terminal meanwhile)
        the terminal is asked nothing: only its driver's size is known."""
        from tavrine import _ways

        asked = _ways.requested(protocol)
        on_terminal = is_terminal(out)
        facts = None
        if on_terminal and ask:
            from tavrine import _terminal

            facts = _terminal.terminal()
        if facts is not None:
            name = asked or facts.way
        else:
            # Not asked (a preview), a terminal is known by its environment alone.
            hint = _ways.environment_hint() if on_terminal else None
            name = asked or hint or "sixel"
        way = _ways.named(name, truecolor=_truecolor(facts))
        # Text cells are text, which tmux draws itself; a tmux that draws sixel itself
        # takes a sixel stream as it is.
        wrap = bool(
            facts
            and facts.tmux
            and passthrough
            and name != "blocks"
            and not (name == "sixel" and facts.tmux_sixel)
        )
        display = cls(out, on_terminal, facts, warn, wrap, killable, cell, way)
        if facts is not None:
            display.check(facts, asked is not None)
        return display

    @property
    def dropped(self) -> bool:
        """Whether tmux drops what is written for the outer terminal: then nothing is."""
        return self.wrap_for_tmux and self.facts is not None and self.facts.passthrough is False

    def check(self, facts: _terminal.Terminal, asked: bool = False) -> None:
        # Text cells chosen for a tmux whose passthrough is off are drawn, but the
        # terminal beyond it may well draw better.
        fell_back = not asked and self.way.name == "blocks" and facts.tmux
        if self.dropped or (fell_back and facts.passthrough is False):
            # One line on an 80-column screen.
            self.pending.append("tmux passthrough is off: tmux set -g allow-passthrough on")
            return
        if self.way.name != "sixel":
            return
        # Inside tmux, unwrapped, tmux itself is the one drawing.
        speaks_sixel = facts.tmux_sixel if facts.tmux and not self.wrap_for_tmux else facts.sixel
        if speaks_sixel is False:
            self.pending.append(
                "the terminal does not say it speaks sixel; the picture may not show"
            )

    def flush_warnings(self) -> None:
        pending, self.pending = self.pending, []
        for message in pending:
            self.warn(message)

    def background(self, asked: Colour | None) -> Colour:
        if asked is not None:
            return asked
        if self.facts is not None and self.facts.background is not None:
            return self.facts.background
        return (0, 0, 0)

    def composited_over(self, asked: Colour | None) -> Colour | None:
        """What a picture's alpha is composited over before it is drawn: the background
        asked for, else the terminal's; None, alpha kept, for a way whose terminal
        composites it (kitty's, iTerm2's) when none was asked for, so that a translucent
        or pictured window shows through a picture's clear parts as through text's."""
        if asked is None and self.way.alpha:
            return None
        return self.background(asked)

    def room(self) -> Room:
        return (
            _fit.room(self.facts, self.cell, self.way)
            if self.facts is not None
            else Room(None, None, None, None)
        )

    def sizing_room(self) -> Room:
        """The room sizes in cells or shares are taken from: the terminal's; off one, the
        size its driver gives for the controlling terminal, asking it nothing."""
        if self.facts is not None:
            return self.room()
        return _fit.driver_room(self.cell, self.way)

    def size_for(
        self,
        picture: Picture,
        width: Length | None,
        height: Length | None,
        *,
        box: Box | None = None,
        stretch: bool = False,
        upscale: bool = False,
    ) -> Size:
        """The size to draw at. Sizes in cells (`box`) or shares of the window need its
        size; without it they raise NoRoomError."""
        needs_room = box is not None or isinstance(width, Share) or isinstance(height, Share)
        where = None
        if needs_room:
            where = self.sizing_room()
        elif self.on_terminal and self.facts is not None:
            where = self.room()
        size, warning = _fit.drawn_size(
            picture.size, width, height, where, self.way, box=box, stretch=stretch, upscale=upscale
        )
        if warning is not None:
            self.pending.append(warning)
        return size

    def rows(self, height: int) -> int | None:
        """Rows the picture covers, when they are known and leave a row below free."""
        return _place.rows_for(height, self.room(), self.way)

    def stream(
        self, pixels: bytes, size: Size, colour: Colour | None, image_id: int | None = None
    ) -> Piece:
        # A way that composites alpha itself (no colour) adds no pixels to mend.
        if self.on_terminal and colour is not None:
            pixels, size = self.way.prepare(pixels, size, colour)
        data = self.way.draw(pixels, size, image_id=image_id, column=self.cursor.column)
        if self.wrap_for_tmux:
            data = passthrough(self.cursor.at_outer_corner(data))
            return Piece(data, passthrough_closer(self.way.closer))
        return Piece(data, self.way.closer)

    def warn_if_tmux_drops(self, piece: Piece) -> None:
        if (
            self.facts is not None
            and self.facts.tmux
            and self.way.name != "blocks"
            and len(piece.data) > TMUX_INPUT_BUFFER
        ):
            megabytes = len(piece.data) / (1 << 20)
            self.pending.append(
                f"tmux may drop this {megabytes:.1f} MiB picture: its input buffer holds 1 MiB"
            )

    def show_live(self, picture: Picture, spot: Spot | None) -> Spot | None:
        """Shows a picture that replaces the one shown at `spot`: drawn over it when it is
        the same size and the cursor is still where that one left it (so nothing was
        written since); else below, as `show` does. Gives where it is now, for the next
        time; None where the terminal cannot tell. The cursor is left below the picture
        with a row free under it, so that any newline written after it moves the cursor,
        even at the foot of the screen; and only once the terminal has drawn it, which
        keeps a fast loop from piling frames up in front of a slow terminal."""
        from tavrine import _terminal

        if not self.on_terminal:
            _draw.draw(self, picture)
            return None
        size = self.size_for(picture, None, None)
        rows = self.rows(size[1])
        if rows is None or self.facts is None or not self.facts.rows or rows + 2 > self.facts.rows:
            _draw.draw(self, picture)
            return None
        colour = self.composited_over(None)
        cursor = _terminal.cursor_position() if spot is not None else None
        if spot is not None and cursor == spot.cursor and spot.size == size:
            up = BEGIN_SYNCHRONIZED + self.cursor.over(cursor[0], rows)
            with killable(self.killable):
                piece = self.stream(picture.still(size, colour), size, colour, spot.image_id)
            write_pieces(self.out, [Piece(up), piece, Piece(below(rows) + END_SYNCHRONIZED)])
        else:
            _draw.draw(self, picture)
            write_pieces(self.out, [Piece(b"\n\x1b[A")])
        cursor = _terminal.cursor_position()
        if cursor is None:
            return None
        # Ways that keep pictures by number (kitty's) replace the last redraw with the next.
        image_id = spot.image_id if spot is not None else next(_live_ids)
        return Spot(rows, size, cursor, image_id)

    def show_grid(
        self,
        cells: Sequence[Picture | str],
        *,
        titles: Sequence[str] | None = None,
        columns: int | None = None,
        rows: int | None = None,
        width: int | None = None,
        height: int | None = None,
        background: Colour | None = None,
    ) -> None:
        """Shows pictures in a grid of equal cells fitted to the window, each row of cells
        as one picture with the titles on a line under it; a cell given as text (why a
        file could not be read) shows that text on its first line. Animations show their
        first frame. Off a terminal, the whole grid is one stream, without titles."""
        from tavrine import _grid
        from tavrine._image import DEFAULT_MAX_PIXELS, ImageError, check_shown_size

        colour = self.background(background)
        sizes = [
            fit(cell.size, width, height, None) if not isinstance(cell, str) else (1, 1)
            for cell in cells
        ]
        window = self._window()
        if window is None:
            across, (cell_width, cell_height) = _grid.own_size_layout(sizes, columns)
            down = math.ceil(len(cells) / across)
            whole = (
                across * (cell_width + GRID_GAP_PIXELS) - GRID_GAP_PIXELS,
                down * (cell_height + GRID_GAP_PIXELS) - GRID_GAP_PIXELS,
            )
            # The sheet holds every cell: within the bounds, so is each picture resized
            # for it, and nothing is resized for a sheet that could not be shown.
            limit = DEFAULT_MAX_PIXELS if self.max_pixels is None else self.max_pixels
            check_shown_size(whole, limit)
            placed = []
            for index, (cell, size) in enumerate(zip(cells, sizes, strict=True)):
                if not isinstance(cell, str):
                    x = index % across * (cell_width + GRID_GAP_PIXELS)
                    y = index // across * (cell_height + GRID_GAP_PIXELS)
                    placed.append((x, y, cell.still(size, colour), size))
            _draw.draw(self, _grid.sheet(placed, whole, colour))
            return

        grid = _grid.layout(sizes, window, columns=columns, rows=rows, titled=titles is not None)
        step = grid.cell_columns + _grid.GAP
        cell_width = grid.cell_columns * window.cell[0]
        for start in range(0, len(cells), grid.columns):
            row = range(start, min(start + grid.columns, len(cells)))
            placed, lines = [], []
            for column, index in enumerate(row):
                cell, (w, h) = cells[index], grid.sizes[index]
                if not isinstance(cell, str):
                    try:
                        pixels = cell.still((w, h), colour)
                    except ImageError as failure:
                        cell = str(failure)
                    else:
                        x = column * step * window.cell[0] + (cell_width - w) // 2
                        placed.append((x, 0, pixels, (w, h)))
                if isinstance(cell, str):
                    lines.append((column * step, cell))
            row_height = max([size[1] for *_, size in placed] or [window.cell[1]])
            row_width = (len(row) - 1) * step * window.cell[0] + cell_width
            _draw.draw(self, _grid.sheet(placed, (row_width, row_height), colour))
            text = b""
            if lines:
                covered = self.way.rows(row_height, window.cell[1]) or 1
                text += f"\x1b[{covered}A".encode()
                for at, line in lines:
                    text += f"\x1b[{at + 1}G{_grid.cut(line, grid.cell_columns)}".encode()
                text += f"\r\x1b[{covered}B".encode()
            if titles is not None:
                for column, index in enumerate(row):
                    title = _grid.cut(titles[index], grid.cell_columns)
                    text += f"\x1b[{column * step + 1}G{title}".encode()
                text += b"\r\n"
            if text:
                write_pieces(self.out, [Piece(text)])

    def _window(self) -> Any:
        """What a grid may fill on the terminal (a `_grid.Window`), or None off one or when
        the terminal tells nothing of its size in pixels."""
        if not self.on_terminal or self.facts is None:
            return None
        from tavrine import _grid

        where = self.room()
        if where.area is None or where.rows is None or where.cell is None:
            return None
        columns = where.area[0] // where.cell[0]
        rows = min(where.rows, where.area[1] // where.cell[1] + 1)
        window = _grid.Window(columns, rows, where.cell, self.way.band)
        return window if columns and rows > 1 else None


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


class Live:
    """A picture shown again and again as it changes, as a figure in a training loop:
    in place while nothing was written after it, else below (`Display.show_live`)."""

    def __init__(self) -> None:
        self.spot: Spot | None = None
        self.due = 0.0

    def ready(self) -> bool:
        """Whether a redraw now keeps to REDRAW_SHARE; a picture that cannot be drawn in
        place (off a terminal, or one that does not answer) is printed at once."""
        return self.spot is None or time.monotonic() >= self.due

    def show(self, make: Callable[[], Any], file: IO[Any] | None = None) -> None:
        """Shows the picture `make` gives (anything `show` takes), timing its making too."""
        from tavrine._image import open_picture

        started = time.monotonic()
        display = Display.open(binary_stream(file), _warn_python)
        try:
            self.spot = display.show_live(open_picture(make()), self.spot)
        finally:
            display.flush_warnings()
        self.due = started + (time.monotonic() - started) / REDRAW_SHARE


def _truecolor(facts: _terminal.Terminal | None) -> bool:
    """Whether text cells may use 24-bit colour; off a terminal, as COLORTERM says."""
    from tavrine._ways import colorterm_truecolor

    return facts.truecolor if facts is not None else colorterm_truecolor()


def _warn_python(message: str) -> None:
    # Pointed at the caller's line, outside this package.
    warnings.warn(message, stacklevel=2, skip_file_prefixes=(os.path.dirname(__file__),))


def show(
    image: Any,
    *,
    width: int | None = None,
    height: int | None = None,
    background: Colour | str | None = None,
    file: IO[Any] | None = None,
    loops: int | None = 1,
    max_pixels: int | None = None,
    channels: str | None = None,
    protocol: str | None = None,
    columns: int | None = None,
    titles: Sequence[str] | None = None,
) -> None:
    """Shows a picture: a PIL image, an array (a tensor too), or a path to an image file;
    or many in a grid: a list or tuple of them, or an array of N pictures.

    It goes to `file`, a binary stream or a text stream with a `buffer`, standard output
    by default. On a terminal it is scaled down to fit (never up unless `width` or
    `height` asks), wrapped for tmux when needed, and the cursor is left on the line below
    it; an animation plays `loops` times (None: as often as the file says, 0: for ever).
    Elsewhere the stream is written at the picture's own size or the one asked for, and
    nothing else. Alpha is composited over `background`: an (r, g, b) tuple or a colour
    name or #rrggbb; by default the terminal's own background, else black. A file of
    more than `max_pixels` pixels is refused with ImageError before it is decoded: by
    default Pillow's own limit, 0 for none.

    An array with three axes whose first is 1, 3 or 4 and whose last is not is channels
    first (channels x height x width, as PyTorch has them); `channels` "first" or "last"
    settles a shape that fits both. Floats outside 0..1 are stretched from their own range,
    with a warning.

    `protocol` names the way to draw: "sixel", "kitty" (kitty's graphics protocol),
    "iterm2" (iTerm2's inline images), "blocks" (text cells) or "auto"; by default the
    one the environment's TAVRINE_PROTOCOL names, else on a terminal the best it speaks,
    and elsewhere sixel.

    A grid fits the window in equal cells, aspect kept, `columns` across (by default as
    many as show the pictures largest), each with its title under it when `titles` are
    given; `width` and `height` then size each picture. The cursor is left below it.
    """
    from tavrine import _ways
    from tavrine._image import DEFAULT_MAX_PIXELS, check_max_pixels, open_picture

    _ways.requested(protocol)  # a wrong name refused before anything is decoded
    width, height = _side("width", width), _side("height", height)
    max_pixels = check_max_pixels(max_pixels)
    if loops is not None and (not isinstance(loops, int) or isinstance(loops, bool) or loops < 0):
        raise ValueError(f"loops must be a whole number, 0 for ever, or None, not {loops!r}")
    colour = _colour(background)
    figure_module = sys.modules.get("matplotlib.figure")
    if figure_module is not None and isinstance(image, figure_module.Figure):
        from tavrine import matplotlib as backend

        if width is None and height is None and colour is None and protocol is None:
            backend.show_figure(image, file=file)  # sized for the terminal, as plt.show()
            return
        image = backend.figure_rgba(image)
    limit = DEFAULT_MAX_PIXELS if max_pixels is None else max_pixels
    pictures = _many(image, channels, limit)
    if pictures is None:
        picture = open_picture(image, max_pixels=limit, channels=channels)
    else:
        if not pictures:
            raise ValueError("show() was given no pictures")
        if titles is not None and len(titles) != len(pictures):
            raise ValueError(f"{len(titles)} titles for {len(pictures)} pictures")
        if columns is not None and (not isinstance(columns, int) or columns < 1):
            raise ValueError(f"columns must be a whole number from 1, not {columns!r}")
    display = Display.open(binary_stream(file), _warn_python, protocol=protocol)
    display.max_pixels = max_pixels
    if pictures is not None:
        display.show_grid(
            pictures,
            titles=None if titles is None else [str(title) for title in titles],
            columns=columns,
            width=width,
            height=height,
            background=colour,
        )
        return
    _draw.draw(display, picture, width=width, height=height, background=colour, loops=loops)


def _side(name: str, value: object) -> int | None:
    """`show`'s width or height, checked as the command checks --width and --height."""
    if value is None:
        return None
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be a whole number of pixels or None, not {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be 1 or more: {value}")
    return value


def _many(image: Any, channels: str | None, limit: int) -> list[Picture] | None:
    """The pictures of a grid: those of a list or tuple of pictures, or of an array of N;
    None for one picture. A list of numbers or of lists is one array."""
    from tavrine._image import ArrayPicture, array_batch, batch_pixels, open_picture

    if isinstance(image, list | tuple):
        if image and isinstance(image[0], numbers.Number | list | tuple):
            return None
        return [open_picture(item, max_pixels=limit, channels=channels) for item in image]
    if not hasattr(image, "__array__") and not hasattr(image, "__dlpack__"):
        return None
    pixels, batch = array_batch(image, channels)
    if not batch:
        return None
    return [ArrayPicture(one) for one in batch_pixels(pixels)]


# --- The command ---


class Command(NamedTuple):
    """What the command line asked for."""

    files: list[str]
    width: int | None = None
    height: int | None = None
    output: str | None = None
    passthrough: bool = True
    background: Colour | None = None
    max_pixels: int | None = None
    loops: int | None = None
    box: Box | None = None
    stretch: bool = False
    upscale: bool = False
    center: bool = False
    duration: float | None = None
    cell: Size | None = None
    at: Size | None = None
    clear: bool = False
    protocol: str | None = None
    grid: tuple[int, int | None] | None = None  # columns, and rows when given
    titles: bool = False


def detect(protocol: str | None = None) -> int:
    """`--detect`: what the terminal says about itself, and the way chosen for it (the
    one `protocol` names, when it names one)."""
    from tavrine import _output, _terminal

    try:
        out = _output.standard_output()
        out.write(_terminal.describe(_terminal.terminal(), protocol) + "\n")
        out.flush()
    except OSError as failure:
        return _output.failed(failure, "standard output")
    return 0


def run(command: Command) -> int:
    """The command: every file shown in turn; 1 if any could not be, 130 on Ctrl-C."""
    from tavrine import _output

    try:
        return _run(command)
    except KeyboardInterrupt:
        return 130
    except OSError as failure:
        # Reading the pictures fails as ImageError; what is left is the output.
        return _output.failed(failure, command.output or "standard output")


def _run(command: Command) -> int:
    from tavrine import _messages, _output
    from tavrine._image import ImageError, TooManyPixelsError, open_picture

    output = None
    if command.output is not None:
        same = _output.same_file(command.output, [n for n in command.files if n != "-"])
        if same is not None:
            _messages.error(f"-o {command.output} is the input {same}; nothing written")
            return 1
        output = _output.FileOutput(command.output)
    status = 0
    try:
        out = output.stream if output else _output.standard_output().buffer
        try:
            display = Display.open(
                out,
                _messages.warn,
                passthrough=command.passthrough,
                killable=True,
                cell=command.cell,
                ask=command.at is None,
                protocol=command.protocol,
            )
        except ValueError as failure:  # TAVRINE_PROTOCOL names no way of drawing
            _messages.error(str(failure))
            return 2
        layout = _draw.Layout(
            command.box,
            command.stretch,
            command.upscale,
            command.center,
            command.at,
            command.clear,
        )
        display.max_pixels = command.max_pixels
        if command.grid is not None:
            return _run_grid(command, display)
        names: list[str | None] = [*command.files] or [None]
        for name in names:
            label = "standard input" if name == "-" else name
            if name == "-" and sys.stdin.isatty():
                # Nobody types a picture: most likely the pipe was forgotten.
                _messages.error(
                    "reading a picture from standard input (pipe one in: tavrine - < FILE)"
                )
            try:
                with killable(True):
                    source = sys.stdin.buffer if name == "-" else name
                    if command.max_pixels is None:
                        picture = open_picture(source)
                    else:
                        picture = open_picture(source, max_pixels=command.max_pixels)
                loops = command.loops
                if loops is None and len(names) > 1 and picture.loops == 0:
                    # An animation that asks to play for ever would hold up the files
                    # after it: among several, each plays once, as chafa does.
                    loops = 1
                _draw.draw(
                    display,
                    picture,
                    width=command.width,
                    height=command.height,
                    background=command.background,
                    loops=loops,
                    layout=layout,
                    duration=command.duration,
                )
            except NoRoomError as failure:
                _messages.error(str(failure))
                return 2
            except FileNotFoundError:
                _messages.error(f"{label}: no such file")
                status = 1
            except TooManyPixelsError as failure:
                _messages.error(f"{label}: {failure}; --max-pixels N allows more")
                status = 1
            except ImageError as failure:
                _messages.error(f"{label}: {failure}")
                status = 1
        if output is not None and status == 0:
            # Only a whole stream replaces the file; after any failure it stays as it was.
            output.commit()
    finally:
        if output is not None:
            output.discard()
    return status


def grid_files(names: Sequence[str]) -> list[str]:
    """The files of a grid: a directory stands for the pictures in it (by the endings
    Pillow knows, hidden ones left out), sorted by name."""
    files = []
    for name in names:
        if name != "-" and os.path.isdir(name):
            from PIL import Image

            endings = set(Image.registered_extensions())
            try:
                inside = sorted(os.listdir(name))
            except OSError:
                files.append(name)  # refused when opened, in its cell
                continue
            files += [
                os.path.join(name, entry)
                for entry in inside
                if not entry.startswith(".")
                and os.path.splitext(entry)[1].lower() in endings
                and os.path.isfile(os.path.join(name, entry))
            ]
        else:
            files.append(name)
    return files


def _run_grid(command: Command, display: Display) -> int:
    """`--grid`: the files in one grid; one that cannot be read becomes a line in its cell,
    and its one-line error comes after the grid, so that the grid stays whole."""
    from tavrine import _messages
    from tavrine._image import DEFAULT_MAX_PIXELS, ImageError, TooManyPixelsError, open_picture

    assert command.grid is not None
    names = grid_files(command.files or [])
    if not names:
        _messages.error("--grid: no pictures to show")
        return 1
    cells: list[Picture | str] = []
    errors = []
    limit = DEFAULT_MAX_PIXELS if command.max_pixels is None else command.max_pixels
    for name in names:
        label = "standard input" if name == "-" else _messages.printable(name)
        try:
            with killable(True):
                source = sys.stdin.buffer if name == "-" else name
                cells.append(open_picture(source, max_pixels=limit))
        except FileNotFoundError:
            cells.append(f"{os.path.basename(label)}: no such file")
            errors.append(f"{label}: no such file")
        except ImageError as failure:
            hint = "; --max-pixels N allows more" if isinstance(failure, TooManyPixelsError) else ""
            cells.append(f"{os.path.basename(label)}: {failure}")
            errors.append(f"{label}: {failure}{hint}")
    columns, rows = command.grid
    if isinstance(command.width, Share) or isinstance(command.height, Share):
        _messages.error("--grid takes --width and --height in pixels, each picture's")
        return 2
    try:
        display.show_grid(
            cells,
            titles=[os.path.basename(name) for name in names] if command.titles else None,
            columns=columns,
            rows=rows,
            width=command.width,
            height=command.height,
            background=command.background,
        )
    except TooManyPixelsError as failure:
        _messages.error(f"--grid: {failure}; --max-pixels N allows more")
        return 1
    except ImageError as failure:
        _messages.error(f"--grid: {failure}")
        return 1
    for error in errors:
        _messages.error(error)
    return 1 if errors else 0
