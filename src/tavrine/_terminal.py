"""What the terminal can do, as it said itself when asked once per process.

Its size, the ways of drawing it speaks, its graphics limits and background colour, and
whether tmux stands in between; the questions are put together here, and the cursor's
place is asked again when it is wanted."""

from __future__ import annotations

import contextlib
import os
import threading
import time
from dataclasses import dataclass

from tavrine import _terminals
from tavrine._exchange import exchange
from tavrine._replies import (
    BACKGROUND_QUERY,
    CELL_SIZE_QUERY,
    COLOR_REGISTERS_QUERY,
    CURSOR_QUERY,
    DEVICE_ATTRIBUTES_QUERY,
    DEVICE_ATTRIBUTES_REPLY,
    DIRECT_COLOUR_QUERY,
    GRAPHICS_AREA_QUERY,
    KITTY_QUERY,
    LARGEST_CELL,
    LARGEST_PICTURE_QUERY,
    LARGEST_WINDOW,
    STATUS_QUERY,
    TEXT_AREA_QUERY,
    XTVERSION_QUERY,
    Answers,
    Size,
    parse_replies,
    within,
)
from tavrine._tmux import passthrough as tmux_passthrough
from tavrine._tmux import screen_passthrough
from tavrine._tmux_pane import TmuxPane, tmux_draws_sixel, tmux_pane
from tavrine._tty import in_foreground, open_tty, window_size

# Replies come within milliseconds from a local terminal and within a round trip over
# ssh; a terminal that does not answer at all must not hold the picture up for long.
# This bounds the whole probe, asking tmux included.
REPLY_TIMEOUT = 0.5

# The ways of drawing, in the order taken when a terminal speaks several: sixel first,
# as it is this package's own, libsixel's exact stream; text cells last, as every
# terminal draws them.
WAYS = ("sixel", "kitty", "iterm2", "blocks")


@dataclass(frozen=True)
class Terminal:
    """What the controlling terminal said about itself; None for what it did not say.

    Inside tmux with passthrough on, the answers about graphics (`sixel`, `colors`,
    `max_size`, `area`, `background`) are the outer terminal's, asked through tmux;
    otherwise they are tmux's own, and `sixel` is whether tmux draws sixel itself. The
    size is always the pane's, while the outer terminal's `area` is its whole window.
    Inside GNU screen, likewise, the answers about graphics are the outer terminal's,
    asked through screen's passthrough, and the size is screen's window's.
    """

    sixel: bool | None = None
    """Whether the primary device attributes include 4, sixel graphics."""
    rows: int | None = None
    columns: int | None = None
    window: tuple[int, int] | None = None
    """The text area's width and height in pixels, as the terminal driver gives them
    (xterm counts its border in), else as the terminal answered; inside tmux, the pane's
    cells at the cell size tmux has for its client."""
    cell: tuple[int, int] | None = None
    """A character cell's width and height in pixels, in whole pixels."""
    colors: int | None = None
    """Sixel colour registers."""
    max_size: tuple[int, int] | None = None
    """The largest picture, width and height; larger ones may be dropped."""
    area: tuple[int, int] | None = None
    """The current graphics area, width and height."""
    background: tuple[int, int, int] | None = None
    """The background colour, 8 bits a channel."""
    tmux: bool = False
    passthrough: bool | None = None
    """tmux's allow-passthrough for this pane; None outside tmux or when unknown."""
    tmux_sixel: bool | None = None
    """Whether tmux draws sixel itself for this client: built with it (tmux 3.4 and
    later; its device attributes then say 4 whatever the client) and with `sixel` among
    its client's features (`#{client_termfeatures}`, from the client's own device
    attributes) and the client's cell size in pixels known. Otherwise the stream goes
    through tmux to the outer terminal, if that draws it."""
    tmux_rgb: bool | None = None
    """Whether tmux hands 24-bit colour on to its client as it is (`RGB` among its
    client's features); otherwise it turns it into one of 256. None outside tmux or when
    tmux did not tell its client's features."""
    pane_origin: tuple[int, int] | None = None
    """Inside tmux, the pane's top left cell in the outer terminal: row and column from 0."""
    screen: bool = False
    """Whether GNU screen stands in between, with no tmux inside it: pictures go through
    its passthrough, which needs no setting."""
    kitty: bool | None = None
    """True when the terminal answered kitty's graphics protocol query."""
    name: str | None = None
    """The terminal's name, as XTVERSION gives it (kitty, XTerm, WezTerm, ...)."""
    version: str | None = None
    direct_colour: bool | None = None
    """Whether the terminal keeps a 24-bit colour set, read back; None when it did not
    answer."""

    def _known(self) -> _terminals.Known | None:
        """The terminal as the table of known ones has it: by the name it answered, else
        by its environment (inside tmux or screen, the terminal beyond it)."""
        return _terminals.known(self.name, beyond_multiplexer=self.tmux or self.screen)

    @property
    def iterm2(self) -> bool:
        """Whether the terminal is one known to draw iTerm2's inline images: it has no
        query, so this is by the terminal's name, or the environment's."""
        known = self._known()
        return known is not None and known.way == "iterm2"

    @property
    def placeholders(self) -> bool:
        """Whether the terminal (inside tmux, the one beyond it) draws kitty's Unicode
        placeholders: as the table of known terminals has it for the version it answered,
        or, known by its environment alone, for every version."""
        known = self._known()
        return known is not None and _terminals.draws_placeholders(known, self.version)

    @property
    def truecolor(self) -> bool:
        """Whether text cells may be drawn in 24-bit colour: COLORTERM says so, the
        terminal kept a 24-bit colour set, or tmux stands in between (tmux turns 24-bit
        colour into what the terminal beyond it shows). Inside screen, which draws text
        cells itself, COLORTERM is the outer terminal's: screen 4 shows 256 colours."""
        from tavrine._ways import colorterm_truecolor

        if self.screen:
            return bool(self.direct_colour)
        return colorterm_truecolor() or self.tmux or bool(self.direct_colour)

    @property
    def silent(self) -> bool:
        """Whether nothing it said, nor its name, tells a way of drawing."""
        return self.sixel is None and not self.kitty and not self.iterm2

    @property
    def ways(self) -> tuple[str, ...]:
        """The ways of drawing the terminal speaks, the preferred first; text cells always.
        Inside tmux with passthrough off nothing reaches the terminal beyond it: only
        what tmux draws itself."""
        if self.tmux and self.passthrough is False:
            return ("sixel", "blocks") if self.tmux_sixel else ("blocks",)
        speaks = {
            "sixel": bool(self.sixel or self.tmux_sixel),
            "kitty": bool(self.kitty),
            "iterm2": self.iterm2,
            "blocks": True,
        }
        ways = [way for way in WAYS if speaks[way]]
        known = self._known()
        if known is not None and known.first and known.way in ways:
            ways.remove(known.way)
            ways.insert(0, known.way)
        return tuple(ways)

    @property
    def way(self) -> str:
        """The way chosen for it. A terminal that answered nothing (`sixel` None: no
        device attributes, over a slow link, say) is given the way the table of known
        terminals has for its environment, else sixel, as before there were other ways:
        text cells instead would take a sixel terminal's pictures away."""
        if self.silent and not (self.tmux and self.passthrough is False):
            known = self._known()
            return "sixel" if known is None else known.way
        return self.ways[0]

    def speaks(self, way: str) -> bool | None:
        """Whether the terminal said it draws `way` (iTerm2's images, which have no
        query: whether it is known to); None when it said nothing."""
        return None if self.silent else way in self.ways


_probed: Terminal | None = None
# The cursor's position as the probe saw it, until it is taken: it holds only until
# anything more is written. A terminal that answered nothing is not asked again.
_probe_cursor: tuple[int, int] | None = None
_probe_cursor_fresh = False
_answers = False
_probe_lock = threading.Lock()


def terminal() -> Terminal:
    """What the controlling terminal says about itself, asked once per process.

    Waits at most about half a second; with no controlling terminal, or from the
    background, it asks nothing. Replies are read here and never reach the next program
    reading the terminal.
    """
    global _probed
    with _probe_lock:
        if _probed is None:
            _probed = _probe()
        return _probed


def ask_again() -> Terminal:
    """The controlling terminal asked anew, its facts kept from now on in place of those
    before: once tmux's passthrough is on, the terminal beyond tmux can be asked."""
    global _probed
    with _probe_lock:
        _probed = _probe()
        return _probed


def asked() -> bool:
    """Whether the terminal was asked already in this process, its facts kept."""
    return _probed is not None


def cursor_position() -> tuple[int, int] | None:
    """The cursor's row and column on the controlling terminal now (inside tmux, in its
    pane), 1 for the first; None when it cannot be asked or was not answered. Right
    after the probe, its own answer; later, asked anew, in one round trip bounded as the
    probe's."""
    global _probe_cursor_fresh
    terminal()
    with _probe_lock:
        if _probe_cursor_fresh:
            _probe_cursor_fresh = False
            return _probe_cursor
    if not _answers:
        return None
    fd = open_tty()
    if fd is None:
        return None
    try:
        if not in_foreground(fd):
            return None
        deadline = time.monotonic() + REPLY_TIMEOUT
        with contextlib.suppress(OSError):
            replies = exchange(fd, CURSOR_QUERY + DEVICE_ATTRIBUTES_QUERY, 1, deadline)
            return parse_replies(replies).cursor
        return None
    finally:
        os.close(fd)


def _probe() -> Terminal:
    global _probe_cursor, _probe_cursor_fresh, _answers
    deadline = time.monotonic() + REPLY_TIMEOUT
    in_tmux = bool(os.environ.get("TMUX"))
    in_screen = _terminals.in_screen()
    fd = open_tty()
    if fd is None:
        return Terminal(tmux=in_tmux, screen=in_screen)
    try:
        rows, columns, width, height = window_size(fd)
        window = (width, height) if width and height and columns and rows else None
        pane = TmuxPane()
        own = outer = Answers()
        if in_foreground(fd):
            pane = tmux_pane(deadline) if in_tmux else pane
            if pane.cell and rows and columns:
                # A pane's pixel size can be tmux's default of 16 x 32 a cell, kept from
                # before a client attached; tmux's own idea of the client's cell is right.
                window = (pane.cell[0] * columns, pane.cell[1] * rows)
            through = in_tmux and pane.passthrough is not False and pane.focused is not False
            with contextlib.suppress(OSError):
                if in_screen:
                    own, outer = _ask_through_screen(fd, window is None, deadline)
                    if own.name is not None:
                        # screen answers no XTVERSION: what did only says it is screen
                        # (TERM=screen from a tmux reached over ssh, say), and what it
                        # answered is all that is known of it.
                        in_screen, outer = False, Answers()
                else:
                    own, outer = _ask(fd, window is None, in_tmux, through, deadline)
    finally:
        os.close(fd)
    passthrough = pane.passthrough
    if in_tmux and passthrough is None and outer.sixel is not None:
        # tmux did not say, but the outer terminal's answers came through.
        passthrough = True
    tmux_alone = in_tmux and passthrough is False
    graphics = own if tmux_alone or not (in_tmux or in_screen) else outer
    tmux_sixel = tmux_draws_sixel(own.sixel, pane) if in_tmux else None
    # Inside tmux, tmux's own cursor: the one that tells where in the pane the text is.
    _probe_cursor, _probe_cursor_fresh, _answers = own.cursor, True, own.sixel is not None
    window, cell = _sizes(rows, columns, window, outer.cell or own.cell, own.text_area)
    return Terminal(
        # With passthrough off, tmux is the terminal drawing: its sixel, if it draws it.
        sixel=tmux_sixel if tmux_alone else graphics.sixel,
        rows=rows or None,
        columns=columns or None,
        window=window,
        cell=cell,
        colors=graphics.colors,
        max_size=graphics.max_size,
        area=graphics.area,
        background=graphics.background,
        tmux=in_tmux,
        passthrough=passthrough,
        tmux_sixel=tmux_sixel,
        tmux_rgb=None if pane.features is None else "RGB" in pane.features,
        pane_origin=pane.origin,
        screen=in_screen,
        kitty=graphics.kitty,
        name=graphics.name,
        version=graphics.version,
        direct_colour=graphics.direct_colour,
    )


def _sizes(
    rows: int,
    columns: int,
    window: tuple[int, int] | None,
    cell: tuple[int, int] | None,
    text_area: tuple[int, int] | None,
) -> tuple[Size | None, Size | None]:
    """The window and cell sizes from the driver's pixels, else the cell size answer, else
    the text area answer. Whole cells by floor division: xterm's pixel size counts a
    2-pixel border on each side, which must not widen a cell. A cell or a window made of
    the other that is larger than any terminal has is taken as unknown, as a reply that
    large is."""
    if window is None and text_area is not None:
        window = text_area
    if window is not None and rows and columns:
        cell = cell or within((window[0] // columns, window[1] // rows), LARGEST_CELL)
    elif cell is not None and rows and columns:
        window = within((cell[0] * columns, cell[1] * rows), LARGEST_WINDOW)
        cell = cell if window else None
    return window, cell


def _ask(
    fd: int, need_size: bool, in_tmux: bool, through: bool, deadline: float
) -> tuple[Answers, Answers]:
    """Asks the terminal, or inside tmux tmux itself and, with `through`, the outer
    terminal through tmux's passthrough. Returns the answers of the terminal itself (tmux,
    inside tmux) and those of the outer terminal.

    Every question ends with the device attributes query, which every terminal answers,
    and terminals answer in order, so its reply marks the end. Inside tmux, tmux answers
    the plain query at once, before it even passes the wrapped questions on; the outer
    terminal's answers follow it. Questions only the outer terminal can answer are never
    put to tmux unwrapped: tmux takes kitty's query, a string it does not know, for the
    pane's title.
    """
    questions = (CELL_SIZE_QUERY + TEXT_AREA_QUERY if need_size else b"") + (
        CURSOR_QUERY
        + COLOR_REGISTERS_QUERY
        + LARGEST_PICTURE_QUERY
        + STATUS_QUERY
        + GRAPHICS_AREA_QUERY
        + BACKGROUND_QUERY
        + KITTY_QUERY
        + XTVERSION_QUERY
        + DIRECT_COLOUR_QUERY
        + DEVICE_ATTRIBUTES_QUERY
    )
    if not in_tmux:
        return parse_replies(exchange(fd, questions, 1, deadline)), Answers()
    if not through:
        # tmux answers its sizes, cursor, sixel limits, background and name itself.
        own_questions = questions.replace(KITTY_QUERY, b"").replace(DIRECT_COLOUR_QUERY, b"")
        return parse_replies(exchange(fd, own_questions, 1, deadline)), Answers()
    # The text area through tmux would be the whole outer window, not this pane.
    # So would the cursor, which is where the outer terminal last drew, not this pane's.
    outer_questions = questions.replace(TEXT_AREA_QUERY, b"").replace(CURSOR_QUERY, b"")
    own_questions = (TEXT_AREA_QUERY if need_size else b"") + CURSOR_QUERY + DEVICE_ATTRIBUTES_QUERY
    replies = exchange(fd, own_questions + tmux_passthrough(outer_questions), 2, deadline)
    return _own_then_outer(replies)


def _ask_through_screen(fd: int, need_size: bool, deadline: float) -> tuple[Answers, Answers]:
    """Asks GNU screen its cursor and XTVERSION (which screen does not answer: a reply
    says the terminal is not screen), and its text area when `need_size`; through screen's
    passthrough, the outer terminal the rest. Returns screen's answers and the outer
    terminal's.

    screen answers its device attributes as it reads them, before it hands the wrapped
    questions on, so the first reply ends screen's. Nothing but those goes to screen
    unwrapped: screen hands a device control string's content on as text, and takes an
    application program command (kitty's query) for its status line. Neither the text
    area (the whole outer window) nor the colour read back (screen draws text cells
    itself) is asked of the outer terminal."""
    own_questions = (
        (TEXT_AREA_QUERY if need_size else b"")
        + CURSOR_QUERY
        + XTVERSION_QUERY
        + DEVICE_ATTRIBUTES_QUERY
    )
    outer_questions = (CELL_SIZE_QUERY if need_size else b"") + (
        COLOR_REGISTERS_QUERY
        + LARGEST_PICTURE_QUERY
        + STATUS_QUERY
        + GRAPHICS_AREA_QUERY
        + BACKGROUND_QUERY
        + KITTY_QUERY
        + XTVERSION_QUERY
        + DEVICE_ATTRIBUTES_QUERY
    )
    replies = exchange(fd, own_questions + screen_passthrough(outer_questions), 2, deadline)
    return _own_then_outer(replies)


def _own_then_outer(replies: bytes) -> tuple[Answers, Answers]:
    """The multiplexer's answers, up to its device attributes, and the outer terminal's
    after them."""
    first = DEVICE_ATTRIBUTES_REPLY.search(replies)
    split = first.end() if first else len(replies)
    return parse_replies(replies[:split]), parse_replies(replies[split:])
