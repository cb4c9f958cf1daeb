"""A display: one output, what its terminal said and the way of drawing chosen for it;
the sizes, colours and streams of the pictures drawn there, and the warnings that wait
until they are out."""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING, BinaryIO

# The terminal module, and the dataclasses module it needs, are imported only when the
# output is a terminal: a stream written to a file or a pipe asks nothing.
if TYPE_CHECKING:
    from tavrine import _terminal
    from tavrine._colour import Colour
    from tavrine._pictures.picture import Picture
    from tavrine._ways import Way

from tavrine import _fit, _place
from tavrine._fit import Box, Length, Room, Share, Size
from tavrine._tmux import TMUX_INPUT_BUFFER, passthrough, passthrough_closer
from tavrine._write import Piece, is_terminal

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
        symbols: int | None = None,
    ) -> Display:
        """A display on `out`, drawing in the way `protocol` names (sixel, kitty, iterm2,
        blocks), else the one TAVRINE_PROTOCOL names, else on a terminal the best one it
        speaks, and elsewhere sixel. ValueError for a name that is none of these. With
        `ask` False (a file manager's preview, whose program reads the terminal meanwhile)
        the terminal is asked nothing: only its driver's size is known. Text cells use the
        `symbols` given (`_ways.cells.symbol_set`), by default all."""
        from tavrine import _ways

        asked = _ways.requested(protocol, warn)
        on_terminal = is_terminal(out)
        facts = None
        if on_terminal and ask:
            from tavrine import _terminal

            facts = _terminal.terminal()
        if facts is not None:
            name = asked or facts.way
        else:
            # Not asked (a preview), a terminal is known by its environment alone.
            from tavrine import _terminals

            hint = _terminals.environment_way() if on_terminal else None
            name = asked or hint or "sixel"
        way = _ways.named(name, truecolor=_truecolor(facts), symbols=symbols)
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

    def rows(self, height: int) -> int | None:
        """Rows a picture `height` pixels high covers, when they are known and leave a row
        below free."""
        return _place.rows_for(height, self.room(), self.way)

    def stream(
        self, pixels: bytes, size: Size, colour: Colour | None, image_id: int | None = None
    ) -> Piece:
        """What draws `pixels` at the cursor, in this display's way, wrapped for tmux."""
        # A way that composites alpha itself (no colour) adds no pixels to mend.
        if self.on_terminal and colour is not None:
            pixels, size = self.way.prepare(pixels, size, colour)
        data = self.way.draw(pixels, size, image_id=image_id, column=self.cursor.column)
        if self.wrap_for_tmux:
            data = passthrough(self.cursor.at_outer_corner(data))
            return Piece(data, passthrough_closer(self.way.closer))
        return Piece(data, self.way.closer)

    def warn_if_tmux_drops(self, piece: Piece) -> None:
        """A warning when tmux may drop a picture's stream, too large for its buffer."""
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


def _truecolor(facts: _terminal.Terminal | None) -> bool:
    """Whether text cells may use 24-bit colour; off a terminal, as COLORTERM says."""
    from tavrine._ways import colorterm_truecolor

    return facts.truecolor if facts is not None else colorterm_truecolor()


def warn_python(message: str) -> None:
    """A warning for a Python program, pointed at the caller's line outside this
    package."""
    warnings.warn(message, stacklevel=2, skip_file_prefixes=(os.path.dirname(__file__),))
