"""A display: one output, what its terminal said and the way of drawing chosen for it;
the sizes, colours and streams of the pictures drawn there, and the warnings that wait
until they are out."""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable

from tavrine import _fit, _place
from tavrine._fit import Box, Length, Room, Share, Size
from tavrine._sequences import RESTORE_CURSOR, SAVE_CURSOR
from tavrine._tmux import (
    TMUX_INPUT_BUFFER,
    passthrough,
    passthrough_closer,
    screen_passthrough,
    screen_passthrough_closer,
)
from tavrine._write import Piece, is_terminal

# typing is for the checker alone: importing it would slow every start of the command.
# The terminal module, and the dataclasses module it needs, are imported only when the
# output is a terminal: a stream written to a file or a pipe asks nothing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO

    from tavrine import _terminal
    from tavrine._colour import Colour
    from tavrine._pictures.picture import Picture
    from tavrine._ways import Way

# Said once a picture has gone through a passthrough turned on for it (`_tmux_setting`).
KEPT_ON = "tmux allow-passthrough turned on for this pane, and left on"

# The cell sizes in cells are taken in off a terminal, when nothing tells it: the shape of
# common monospace fonts, about, as chafa assumes one.
USUAL_CELL = (10, 20)


class Display:
    """One output and what is known of it, for the pictures drawn there one after another
    (`_draw`, `_play`, `_live`, `_grid`)."""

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
        wrap_for_screen: bool = False,
    ) -> None:
        from tavrine import _ways

        self.out = out
        self.way = way or _ways.named("sixel")
        self.animations = 0  # played here, each under an id of its own
        self.on_terminal = on_terminal
        self.facts = facts
        self.warn = warn
        self.wrap_for_tmux = wrap_for_tmux
        self.wrap_for_screen = wrap_for_screen
        # Whether tmux's passthrough was turned on for this display's pictures.
        self.turned_on_passthrough = False
        self.killable = killable
        self.cell = cell  # the cell size given (--cell), over the terminal's
        # The most pixels a picture may be shown at (0: no limit; None: Pillow's own).
        self.max_pixels: int | None = None
        # Warnings wait until the picture is out, so that it cannot scroll them away.
        self.pending: list[str] = []
        self.cell_assumed = False  # whether sizes in cells were taken in USUAL_CELL's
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
        set_tmux_passthrough: bool = True,
        palette: str = "faithful",
        symbols: int | None = None,
    ) -> Display:
        """A display on `out`, drawing in the way `protocol` names (sixel, kitty, iterm2,
        blocks), else the one TAVRINE_PROTOCOL names, else on a terminal the best one it
        speaks, and elsewhere sixel. ValueError for a name that is none of these. With
        `ask` False (a file manager's preview, whose program reads the terminal meanwhile)
        the terminal is asked nothing: only its driver's size is known. Inside a tmux
        whose passthrough is off, it is turned on for the pane (`_tmux_setting`), unless
        `set_tmux_passthrough` is False or nothing needs it.
        `palette` is the one sixel streams take ("faithful" or "libsixel"). Text cells use
        the `symbols` given (`_ways.cells.symbol_set`), by default all."""
        from tavrine import _ways

        asked = _ways.requested(protocol, warn)
        on_terminal = is_terminal(out)
        facts = None
        turned_on = False
        if on_terminal and ask:
            from tavrine import _terminal

            facts = _terminal.terminal()
            if set_tmux_passthrough and passthrough and _needs_passthrough(facts, asked):
                from tavrine import _tmux_setting

                turned_on = _tmux_setting.turn_on()
                if turned_on:
                    # The terminal beyond tmux can be asked now.
                    facts = _terminal.ask_again()
        if facts is not None:
            name = asked or facts.way
            in_screen = facts.screen
        else:
            # Not asked (a preview), a terminal is known by its environment alone; inside
            # screen, the one beyond it.
            from tavrine import _terminals

            in_screen = on_terminal and _terminals.in_screen()
            hint = _terminals.environment_way(beyond_multiplexer=in_screen) if on_terminal else None
            name = asked or hint or "sixel"
        # Text cells are text, which tmux draws itself; a tmux that draws sixel itself
        # takes a sixel stream as it is.
        wrap = bool(
            facts
            and facts.tmux
            and passthrough
            and name != "blocks"
            and not (name == "sixel" and facts.tmux_sixel)
        )
        in_cells = cell or (facts.cell if facts else None)
        if facts is not None and wrap and name == "kitty" and _placeholders(facts) and in_cells:
            # A picture placed through tmux is gone at tmux's next redraw: one drawn in
            # placeholders is text, which tmux keeps. The way wraps its pixels itself.
            way = _ways.named(name, truecolor=bool(facts.tmux_rgb), placeholder_cell=in_cells)
            wrap = False
        else:
            way = _ways.named(
                name,
                truecolor=_truecolor(facts),
                palette=palette,
                background=None if facts is None else facts.background,
                symbols=symbols,
            )
        # screen hands what is not text on only through its passthrough.
        wrap_for_screen = in_screen and passthrough and name != "blocks"
        display = cls(out, on_terminal, facts, warn, wrap, killable, cell, way, wrap_for_screen)
        display.turned_on_passthrough = turned_on
        if facts is not None:
            display.check(facts, asked is not None)
        return display

    @property
    def dropped(self) -> bool:
        """Whether tmux drops what is written for the outer terminal: then nothing is."""
        return self.wrap_for_tmux and self.facts is not None and self.facts.passthrough is False

    def check(self, facts: _terminal.Terminal, asked: bool = False) -> None:
        """Warnings, for after the picture, of what the terminal said it cannot do; `asked`
        when the way of drawing was asked for rather than chosen for the terminal."""
        # Text cells chosen for a tmux whose passthrough is off are drawn, but the
        # terminal beyond it may well draw better.
        fell_back = not asked and self.way.name == "blocks" and facts.tmux
        if self.dropped or (fell_back and facts.passthrough is False):
            # One line on an 80-column screen.
            self.pending.append("tmux passthrough is off: tmux set -g allow-passthrough on")
            return
        if self.way.name == "blocks":
            return
        # Inside tmux, unwrapped, tmux itself is the one drawing.
        if self.way.name == "sixel" and facts.tmux and not self.wrap_for_tmux:
            speaks = facts.tmux_sixel
        else:
            speaks = facts.speaks(self.way.name)
        if speaks is False:
            self.pending.append(
                f"the terminal does not say it speaks {self.way.title}; the picture may not show"
            )

    def flush_warnings(self) -> None:
        """The warnings given, once the picture is out."""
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
        """Where a picture goes on the terminal; off one, nothing is known."""
        if self.facts is None:
            return Room(None, None, None, None)
        return _fit.room(self.facts, self.cell, self.way)

    def sizing_room(self, in_cells: bool = False) -> Room:
        """The room sizes in cells or shares are taken from: the terminal's; off one, the
        size its driver gives for the controlling terminal, asking it nothing. For a size
        `in_cells`, cells of USUAL_CELL's size when neither it nor --cell tells theirs
        (said once)."""
        if self.facts is not None:
            return self.room()
        where = _fit.driver_room(self.cell, self.way)
        if in_cells and where.cell is None:
            where = _fit.driver_room(USUAL_CELL, self.way)
            if not self.cell_assumed:
                self.cell_assumed = True
                self.pending.append(
                    "no terminal tells the cell size: taken as {} x {} pixels;"
                    " --cell WxH gives another".format(*USUAL_CELL)
                )
        return where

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
            where = self.sizing_room(in_cells=box is not None)
        elif self.on_terminal and self.facts is not None:
            where = self.room()
        size, warning = _fit.drawn_size(
            picture.size, width, height, where, self.way, box=box, stretch=stretch, upscale=upscale
        )
        if warning is not None:
            self.pending.append(warning)
        return size

    def check_size(self, size: Size) -> None:
        """Refuses, before anything is made at `size` (resized, laid out, encoded), a size
        the encoder could not take or of more pixels than this display's limit: a
        terminal's sizes can ask for more than memory holds."""
        from tavrine._pictures.bounds import DEFAULT_MAX_PIXELS, check_shown_size

        check_shown_size(size, DEFAULT_MAX_PIXELS if self.max_pixels is None else self.max_pixels)

    def rows(self, height: int) -> int | None:
        """Rows a picture `height` pixels high covers, when they are known and leave a row
        below free."""
        return _place.rows_for(height, self.room(), self.way)

    def stream(
        self, pixels: bytes, size: Size, colour: Colour | None, image_id: int | None = None
    ) -> Piece:
        """What draws `pixels` at the cursor, in this display's way, wrapped for tmux."""
        return self.wrapped(self.encoded(pixels, size, colour, image_id, self.cursor.column))

    def encoded(
        self,
        pixels: bytes,
        size: Size,
        colour: Colour | None,
        image_id: int | None = None,
        column: int = 0,
    ) -> bytes:
        """The way's bytes that draw `pixels` with their top left corner at the cursor, in
        text column `column`: what depends on the pixels alone and not on where the
        cursor is, so that a grid's next row can be made on another thread while this
        one is written."""
        if self.on_terminal:
            pixels, size = self.way.prepare(pixels, size, colour)
        return self.way.draw(pixels, size, image_id=image_id, column=column)

    def wrapped(self, data: bytes) -> Piece:
        """The way's bytes `encoded` made, wrapped for tmux or screen where the cursor is
        now, with what ends them when an interrupt cuts them off."""
        if self.wrap_for_tmux:
            if self.turned_on_passthrough:
                from tavrine import _tmux_setting

                if _tmux_setting.keep_on():
                    self.pending.append(KEPT_ON)
            data = passthrough(self.cursor.at_outer_corner(data))
            return Piece(data, passthrough_closer(self.way.closer))
        if self.wrap_for_screen:
            # screen moves the outer terminal's cursor to its own before it hands a string
            # on, and takes it to be there still afterwards: the outer terminal puts it
            # back, where the picture moved it or where a cut left it.
            data = screen_passthrough(SAVE_CURSOR + data + RESTORE_CURSOR)
            return Piece(data, screen_passthrough_closer(self._closer_putting_cursor_back))
        return Piece(data, self.way.closer)

    def _closer_putting_cursor_back(self, sent: bytes) -> bytes:
        ending = self.way.closer(sent)
        return ending + RESTORE_CURSOR if sent.startswith(SAVE_CURSOR) else ending

    def warn_if_tmux_drops(self, piece: Piece) -> None:
        """A warning when tmux may drop a picture's stream, too large for its buffer."""
        # Placeholders go through a chunk at a time.
        if (
            self.facts is not None
            and self.facts.tmux
            and self.way.name != "blocks"
            and not self.way.own_passthrough
            and len(piece.data) > TMUX_INPUT_BUFFER
        ):
            megabytes = len(piece.data) / (1 << 20)
            self.pending.append(
                f"tmux may drop this {megabytes:.1f} MiB picture: its input buffer holds 1 MiB"
            )


def _placeholders(facts: _terminal.Terminal) -> bool:
    """Whether kitty's pictures are drawn in Unicode placeholders: inside tmux with its
    passthrough not off, in a terminal that draws them."""
    return facts.tmux and facts.passthrough is not False and facts.placeholders


def _needs_passthrough(facts: _terminal.Terminal, asked: str | None) -> bool:
    """Whether tmux's passthrough, off, is what keeps the terminal beyond tmux from being
    asked and drawn on: not for text cells, nor for sixel that tmux draws itself."""
    if not facts.tmux or facts.passthrough is not False or asked == "blocks":
        return False
    return not (facts.tmux_sixel and asked in (None, "sixel"))


def _truecolor(facts: _terminal.Terminal | None) -> bool:
    """Whether text cells may use 24-bit colour; off a terminal, as COLORTERM says."""
    from tavrine._ways import colorterm_truecolor

    return facts.truecolor if facts is not None else colorterm_truecolor()


def warn_python(message: str) -> None:
    """A warning for a Python program, pointed at the caller's line outside this
    package."""
    warnings.warn(message, stacklevel=2, skip_file_prefixes=(os.path.dirname(__file__),))
