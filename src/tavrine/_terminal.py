"""What the terminal says about itself: its size, whether it speaks sixel, its graphics
limits and background colour, and whether tmux stands in between."""

from __future__ import annotations

import atexit
import contextlib
import os
import re
import select
import signal
import termios
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass

from tavrine import _signals, _terminals
from tavrine._messages import printable
from tavrine._tmux import passthrough as tmux_passthrough
from tavrine._tty import open_tty as _open_tty
from tavrine._tty import type_back as _type_back
from tavrine._tty import window_size as _window_size

# Replies come within milliseconds from a local terminal and within a round trip over
# ssh; a terminal that does not answer at all must not hold the picture up for long.
# This bounds the whole probe, asking tmux included.
REPLY_TIMEOUT = 0.5
# While it waits, the probe looks this often for a signal that came (Python's handlers only
# note them, and select() goes on waiting).
SIGNAL_CHECK = 0.05
# Signals after which the tty is given back before they take their course.
PROBE_SIGNALS = (*_signals.ENDING, signal.SIGQUIT)
CTRL_C = b"\x03"
# `tmux display` answers in a few milliseconds; a server that hangs must not eat the probe.
TMUX_TIMEOUT = 0.2

DEVICE_ATTRIBUTES_QUERY = b"\x1b[c"  # reply: CSI ? attr ; attr ... c, sixel is attribute 4
STATUS_QUERY = b"\x1b[5n"  # reply: CSI 0 n; only marks a place in the replies
CELL_SIZE_QUERY = b"\x1b[16t"  # reply: CSI 6 ; height ; width t
TEXT_AREA_QUERY = b"\x1b[14t"  # reply: CSI 4 ; height ; width t
# XTSMGRAPHICS: CSI ? item ; action ; value S, action 1 reads the current value and 4 the
# largest; xterm ignores the forms without the third parameter.
# Reply: CSI ? item ; status ; value ... S, status 0 for success.
COLOR_REGISTERS_QUERY = b"\x1b[?1;1;0S"
LARGEST_PICTURE_QUERY = b"\x1b[?2;4;0S"
GRAPHICS_AREA_QUERY = b"\x1b[?2;1;0S"
BACKGROUND_QUERY = b"\x1b]11;?\x1b\\"  # reply: OSC 11 ; rgb:RRRR/GGGG/BBBB, BEL or ST
CURSOR_QUERY = b"\x1b[6n"  # reply: CSI row ; column R, both counted from 1
# kitty's graphics protocol: a 1 x 1 picture to check, not keep (a=q). A terminal that
# speaks the protocol answers APC G i=31 ; OK ST, before its answer to DA1.
KITTY_QUERY = b"\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\"
XTVERSION_QUERY = b"\x1b[>q"  # reply: DCS > | name version ST
# Direct colour: a 24-bit foreground set, read back (DECRQSS for SGR), and reset. A
# terminal that keeps 24-bit colours reads back 38:2:1:2:3 or 38;2;1;2;3; one that
# keeps 256 answers the nearest palette entry.
DIRECT_COLOUR_QUERY = b"\x1b[38;2;1;2;3m\x1bP$qm\x1b\\\x1b[m"

# Numbers in replies have at most six digits: a reply with a longer one is no answer, as
# no terminal has a million pixels or colour registers, and Python refuses to read a
# number of more than 4300 digits at all.
DEVICE_ATTRIBUTES_REPLY = re.compile(rb"\x1b\[\?([\d;]*)c")
STATUS_REPLY = re.compile(rb"\x1b\[\d+n")
SIZE_REPLY = re.compile(rb"\x1b\[([46]);(\d{1,6});(\d{1,6})t")
CURSOR_REPLY = re.compile(rb"\x1b\[(\d{1,6});(\d{1,6})R")
GRAPHICS_REPLY = re.compile(rb"\x1b\[\?(\d{1,6});(\d{1,6})((?:;\d{1,6})*)S")
BACKGROUND_REPLY = re.compile(
    rb"\x1b\]11;rgba?:([0-9a-fA-F]{1,4})/([0-9a-fA-F]{1,4})/([0-9a-fA-F]{1,4})"
    rb"(?:/[0-9a-fA-F]{1,4})?(?:\x07|\x1b\\)"
)

KITTY_REPLY = re.compile(rb"\x1b_Gi=31;OK\x1b\\")
XTVERSION_REPLY = re.compile(rb"\x1bP>\|([ -~]*)\x1b\\")
DIRECT_COLOUR_REPLY = re.compile(rb"\x1bP1\$r([\d;:]*)m\x1b\\")
DIRECT_COLOUR_READ_BACK = re.compile(rb"(?:^|[;:])38[;:]2[;:](?:\d*[;:])?1[;:]2[;:]3(?:$|[;:])")
# Whatever a terminal sends in answer: a control string (DCS, OSC, APC) to its end or to
# where it stops, a control sequence that ends as the replies asked for end, or one cut
# off. The rest of what comes with the replies was typed.
ANY_REPLY = re.compile(rb"\x1b[P\]_][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b\[[\d;:?>]*(?:[tRSnc]|\Z)")
# XTVERSION's text: "kitty(0.26.5)", "XTerm(379)", "WezTerm 20240203-110809-5046fc22",
# "iTerm2 3.5.0", "tmux 3.4".
TERMINAL_NAME = re.compile(r"([^\s(]+)[\s(]*([^\s)]*)")

SIXEL_ATTRIBUTE = b"4"

# The ways of drawing, in the order taken when a terminal speaks several: sixel first,
# as it is this package's own, libsixel's exact stream; text cells last, as every
# terminal draws them.
WAYS = ("sixel", "kitty", "iterm2", "blocks")

Size = tuple[int, int]


@dataclass(frozen=True)
class Terminal:
    """What the controlling terminal said about itself; None for what it did not say.

    Inside tmux with passthrough on, the answers about graphics (`sixel`, `colors`,
    `max_size`, `area`, `background`) are the outer terminal's, asked through tmux;
    otherwise they are tmux's own, and `sixel` is whether tmux draws sixel itself. The
    size is always the pane's, while the outer terminal's `area` is its whole window.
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
    pane_origin: tuple[int, int] | None = None
    """Inside tmux, the pane's top left cell in the outer terminal: row and column from 0."""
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
        by its environment (inside tmux, the terminal beyond it)."""
        return _terminals.known(self.name, beyond_tmux=self.tmux)

    @property
    def iterm2(self) -> bool:
        """Whether the terminal is one known to draw iTerm2's inline images: it has no
        query, so this is by the terminal's name, or the environment's."""
        known = self._known()
        return known is not None and known.way == "iterm2"

    @property
    def truecolor(self) -> bool:
        """Whether text cells may be drawn in 24-bit colour: COLORTERM says so, the
        terminal kept a 24-bit colour set, or tmux stands in between (tmux turns 24-bit
        colour into what the terminal beyond it shows)."""
        from tavrine._ways import colorterm_truecolor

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


@dataclass(frozen=True)
class Answers:
    """What one terminal (tmux, or the terminal beyond it) answered."""

    sixel: bool | None = None
    cell: tuple[int, int] | None = None
    text_area: tuple[int, int] | None = None
    colors: int | None = None
    max_size: tuple[int, int] | None = None
    area: tuple[int, int] | None = None
    background: tuple[int, int, int] | None = None
    cursor: tuple[int, int] | None = None
    """The cursor's row and column, 1 for the first, when it was asked."""
    kitty: bool | None = None
    name: str | None = None
    version: str | None = None
    direct_colour: bool | None = None


def parse_replies(replies: bytes) -> Answers:
    """Reads the answers out of what a terminal sent back, ignoring whatever else came."""
    attributes = DEVICE_ATTRIBUTES_REPLY.search(replies)
    sizes = {kind: (int(w), int(h)) for kind, h, w in SIZE_REPLY.findall(replies)}
    colors, max_size, area = _graphics(replies)
    return Answers(
        sixel=None if attributes is None else SIXEL_ATTRIBUTE in attributes[1].split(b";"),
        cell=_positive(sizes.get(b"6")),
        text_area=_positive(sizes.get(b"4")),
        colors=colors,
        max_size=max_size,
        area=area,
        background=_background(replies),
        cursor=_cursor(replies),
        kitty=True if KITTY_REPLY.search(replies) else None,
        **_name_and_version(replies),
        direct_colour=_direct_colour(replies),
    )


def _cursor(replies: bytes) -> tuple[int, int] | None:
    reply = CURSOR_REPLY.search(replies)
    return _positive((int(reply[1]), int(reply[2]))) if reply else None


def _name_and_version(replies: bytes) -> dict[str, str | None]:
    reply = XTVERSION_REPLY.search(replies)
    found = TERMINAL_NAME.match(reply[1].decode("ascii")) if reply else None
    if found is None:
        return {"name": None, "version": None}
    return {"name": found[1], "version": found[2] or None}


def _direct_colour(replies: bytes) -> bool | None:
    reply = DIRECT_COLOUR_REPLY.search(replies)
    return None if reply is None else bool(DIRECT_COLOUR_READ_BACK.search(reply[1]))


def _positive(size: tuple[int, int] | None) -> tuple[int, int] | None:
    return size if size and size[0] > 0 and size[1] > 0 else None


def _graphics(replies: bytes) -> tuple[int | None, Size | None, Size | None]:
    """XTSMGRAPHICS answers: the colour registers, the largest picture and the current
    area. Both sizes come back as item 2; the status report asked between them tells
    which is which."""
    registers: list[int | None] = []
    sizes: list[tuple[int, tuple[int, int] | None]] = []
    for reply in GRAPHICS_REPLY.finditer(replies):
        item, status = int(reply[1]), int(reply[2])
        values = [int(v) for v in reply[3].split(b";")[1:]]
        if item == 1:
            # mlterm 3.9 answers the picture size questions as item 1, status 3 (failure),
            # after its answer to the colour registers question.
            registers.append(values[0] if status == 0 and len(values) == 1 else None)
        elif item == 2:
            size = (values[0], values[1]) if status == 0 and len(values) == 2 else None
            sizes.append((reply.start(), _positive(size)))
    marker = STATUS_REPLY.search(replies)
    if marker is not None:
        largest = [size for at, size in sizes if at < marker.start()]
        current = [size for at, size in sizes if at > marker.start()]
    elif len(sizes) == 2:
        largest, current = [sizes[0][1]], [sizes[1][1]]
    else:
        largest = current = []
    return (
        registers[0] if registers and registers[0] else None,
        largest[0] if largest else None,
        current[0] if current else None,
    )


def _background(replies: bytes) -> tuple[int, int, int] | None:
    reply = BACKGROUND_REPLY.search(replies)
    if reply is None:
        return None
    red, green, blue = (_eight_bits(channel) for channel in reply.groups())
    return red, green, blue


def _eight_bits(hex_digits: bytes) -> int:
    """One channel of 1 to 4 hex digits, scaled to 0..255 and rounded."""
    full = (1 << 4 * len(hex_digits)) - 1
    return (int(hex_digits, 16) * 255 * 2 + full) // (2 * full)


_probed: Terminal | None = None
# The cursor's position as the probe saw it, until it is taken: it holds only until
# anything more is written. A terminal that answered nothing is not asked again.
_probe_cursor: tuple[int, int] | None = None
_probe_cursor_fresh = False
_answers = False
_probe_lock = threading.Lock()
_late_replies_discarded_at_exit = False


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
    fd = _open_tty()
    if fd is None:
        return None
    try:
        if not _in_foreground(fd):
            return None
        deadline = time.monotonic() + REPLY_TIMEOUT
        with contextlib.suppress(OSError):
            return _cursor(_exchange(fd, CURSOR_QUERY + DEVICE_ATTRIBUTES_QUERY, 1, deadline))
        return None
    finally:
        os.close(fd)


def _probe() -> Terminal:
    global _probe_cursor, _probe_cursor_fresh, _answers
    deadline = time.monotonic() + REPLY_TIMEOUT
    in_tmux = bool(os.environ.get("TMUX"))
    fd = _open_tty()
    if fd is None:
        return Terminal(tmux=in_tmux)
    try:
        rows, columns, width, height = _window_size(fd)
        window = (width, height) if width and height and columns and rows else None
        pane = TmuxPane()
        own = outer = Answers()
        if _in_foreground(fd):
            pane = _tmux_pane(deadline) if in_tmux else pane
            if pane.cell and rows and columns:
                # A pane's pixel size can be tmux's default of 16 x 32 a cell, kept from
                # before a client attached; tmux's own idea of the client's cell is right.
                window = (pane.cell[0] * columns, pane.cell[1] * rows)
            through = in_tmux and pane.passthrough is not False and pane.focused is not False
            with contextlib.suppress(OSError):
                own, outer = _ask(fd, window is None, in_tmux, through, deadline)
    finally:
        os.close(fd)
    passthrough = pane.passthrough
    if in_tmux and passthrough is None and outer.sixel is not None:
        # tmux did not say, but the outer terminal's answers came through.
        passthrough = True
    tmux_alone = in_tmux and passthrough is False
    graphics = own if tmux_alone or not in_tmux else outer
    tmux_sixel = _tmux_draws_sixel(own.sixel, pane) if in_tmux else None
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
        pane_origin=pane.origin,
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
    2-pixel border on each side, which must not widen a cell."""
    if window is None and text_area is not None:
        window = text_area
    if window is not None and rows and columns:
        cell = cell or _positive((window[0] // columns, window[1] // rows))
    elif cell is not None and rows and columns:
        window = (cell[0] * columns, cell[1] * rows)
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
        return parse_replies(_exchange(fd, questions, 1, deadline)), Answers()
    if not through:
        # tmux answers its sizes, cursor, sixel limits, background and name itself.
        own_questions = questions.replace(KITTY_QUERY, b"").replace(DIRECT_COLOUR_QUERY, b"")
        return parse_replies(_exchange(fd, own_questions, 1, deadline)), Answers()
    # The text area through tmux would be the whole outer window, not this pane.
    # So would the cursor, which is where the outer terminal last drew, not this pane's.
    outer_questions = questions.replace(TEXT_AREA_QUERY, b"").replace(CURSOR_QUERY, b"")
    own_questions = (TEXT_AREA_QUERY if need_size else b"") + CURSOR_QUERY + DEVICE_ATTRIBUTES_QUERY
    replies = _exchange(fd, own_questions + tmux_passthrough(outer_questions), 2, deadline)
    first = DEVICE_ATTRIBUTES_REPLY.search(replies)
    split = first.end() if first else len(replies)
    return parse_replies(replies[:split]), parse_replies(replies[split:])


def _exchange(fd: int, questions: bytes, sentinels: int, deadline: float) -> bytes:
    """Writes the questions and reads until `sentinels` device attribute replies came or
    the deadline passed."""
    replies = b""
    # The tty is given back before any signal takes its course.
    with _signals.held(PROBE_SIGNALS) as interrupted, _raw(fd):
        _write_all(fd, questions)
        while len(DEVICE_ATTRIBUTES_REPLY.findall(replies)) < sentinels:
            if interrupted():
                break
            chunk = _read(fd, deadline)
            if chunk is None:
                continue
            if CTRL_C in chunk:
                # Raw input makes Ctrl-C a byte; typed now, it still means stop, and what
                # was typed before it goes, as the driver drops it on Ctrl-C.
                signal.raise_signal(signal.SIGINT)
                return replies
            if not chunk:
                # A slow terminal may still answer; whatever arrives while this process
                # runs is discarded when it ends.
                _discard_late_replies_at_exit()
                break
            replies += chunk
        # Keys typed while the replies came are the next program's.
        _type_back(fd, ANY_REPLY.sub(b"", replies))
    return replies


def _in_foreground(fd: int) -> bool:
    """Whether this process may set the terminal's modes and read it: from the background
    (`tavrine x.png &`) either would stop the process."""
    try:
        return os.tcgetpgrp(fd) == os.getpgrp()
    except OSError:
        return False


@dataclass(frozen=True)
class TmuxPane:
    """What tmux says about the pane this program runs in; None for what it did not say."""

    passthrough: bool | None = None
    """allow-passthrough as it holds for this pane: its own, its window's or the global."""
    focused: bool | None = None
    """Whether the outer terminal's replies come to this pane: tmux hands what the outer
    terminal sends to the active pane of an attached session's current window. From any
    other pane, questions through tmux would have their answers typed into another one."""
    cell: Size | None = None
    """The cell size of the terminal tmux runs in."""
    origin: Size | None = None
    """The pane's top row and left column in the window, from 0."""
    features: frozenset[str] | None = None
    """The features tmux uses on its client's terminal (`sixel` when the client's device
    attributes said 4)."""


TMUX_PANE_FORMAT = (
    "#{allow-passthrough} #{pane_active} #{window_active} #{session_attached} "
    "#{client_cell_width} #{client_cell_height} #{pane_top} #{pane_left} "
    "#{client_termfeatures}"
)


def _tmux_pane(deadline: float) -> TmuxPane:
    """Asks tmux, in one command that answers in a few milliseconds, bounded all the same."""
    import subprocess

    pane = os.environ.get("TMUX_PANE")
    command = ["tmux", "display", "-p", *(["-t", pane] if pane else []), TMUX_PANE_FORMAT]
    try:
        shown = subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=max(0.0, min(TMUX_TIMEOUT, deadline - time.monotonic())),
            check=True,
        ).stdout
    except (OSError, subprocess.SubprocessError):
        return TmuxPane()
    fields = shown.rstrip("\n").split(" ")
    if len(fields) != 9:
        return TmuxPane()
    passthrough, pane_active, window_active, attached, cell_width, cell_height = fields[:6]
    cell = origin = None
    if cell_width.isdigit() and cell_height.isdigit() and len(cell_width + cell_height) <= 12:
        cell = _positive((int(cell_width), int(cell_height)))
    if fields[6].isdigit() and fields[7].isdigit() and len(fields[6] + fields[7]) <= 12:
        origin = (int(fields[6]), int(fields[7]))
    return TmuxPane(
        # A flag in tmux 3.3 (1 or 0); "on", "all" (invisible panes too) or "off" in 3.4.
        passthrough={"1": True, "on": True, "all": True, "0": False, "off": False}.get(passthrough),
        focused=pane_active == window_active == "1" and attached not in ("", "0"),
        cell=cell,
        origin=origin,
        # A list such as 256,RGB,clipboard,sixel; empty from a tmux older than 3.2.
        features=frozenset(fields[8].split(",")) if fields[8] else None,
    )


def _tmux_draws_sixel(built_with: bool | None, pane: TmuxPane) -> bool | None:
    """Whether tmux draws sixel itself for this client. Its device attributes say 4
    whenever it was built with sixel; it draws it only for a client whose terminal has
    the `sixel` feature, at a known cell size. None when tmux did not tell its client's
    features."""
    if not built_with:
        return built_with
    if pane.features is None:
        return None
    return "sixel" in pane.features and pane.cell is not None


@contextlib.contextmanager
def _raw(fd: int) -> Iterator[None]:
    """Raw input, as cfmakeraw sets it, so that replies are neither shown, line-buffered
    nor acted on: no reply byte may raise a signal (0x03, 0x1c), stop the output (0x13,
    XOFF) or be translated. Output is left as it was. Input is never discarded, neither
    on the way in nor out: what is pending then was typed, and is the next program's."""
    saved = termios.tcgetattr(fd)
    raw = termios.tcgetattr(fd)
    raw[0] &= ~(
        termios.IGNBRK
        | termios.BRKINT
        | termios.PARMRK
        | termios.ISTRIP
        | termios.INLCR
        | termios.IGNCR
        | termios.ICRNL
        | termios.IXON
    )
    raw[3] &= ~(termios.ICANON | termios.ECHO | termios.ECHONL | termios.ISIG | termios.IEXTEN)
    raw[6][termios.VMIN] = 0
    raw[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSADRAIN, raw)
    try:
        yield
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


def _read(fd: int, deadline: float) -> bytes | None:
    """What the terminal sent; None when it sent nothing for a short while, so that the
    caller can look for signals that came; b"" once the deadline has passed."""
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        return b""
    if not select.select([fd], [], [], min(remaining, SIGNAL_CHECK))[0]:
        return None
    return os.read(fd, 4096)


def _write_all(fd: int, data: bytes) -> None:
    while data:
        data = data[os.write(fd, data) :]


def _discard_late_replies_at_exit() -> None:
    global _late_replies_discarded_at_exit
    if not _late_replies_discarded_at_exit:
        _late_replies_discarded_at_exit = True
        atexit.register(_discard_pending_input)


def _discard_pending_input() -> None:
    fd = _open_tty()
    if fd is None:
        return
    try:
        if _in_foreground(fd):
            termios.tcflush(fd, termios.TCIFLUSH)
    except OSError:
        pass
    finally:
        os.close(fd)


def describe(t: Terminal, protocol: str | None = None) -> str:
    """What was learnt, one fact a line, as `tavrine --detect` prints it."""
    lines = [
        f"sixel: {_yes_no(t.sixel)}",
        f"size: {_known(t.columns)} columns, {_known(t.rows)} rows",
        f"window: {_pixels(t.window)}",
        f"cell: {_pixels(t.cell)}",
        f"colour registers: {_known(t.colors)}",
        f"largest picture: {_pixels(t.max_size)}",
        f"graphics area: {_pixels(t.area)}",
        "background: "
        + ("unknown" if t.background is None else "#{:02x}{:02x}{:02x}".format(*t.background)),
        f"tmux: {_yes_no(t.tmux)}",
    ]
    if t.tmux:
        passthrough = {True: "on", False: "off", None: "unknown"}[t.passthrough]
        hint = " (turn it on with: tmux set -g allow-passthrough on)" if not t.passthrough else ""
        lines += [
            f"tmux passthrough: {passthrough}{hint}",
            f"tmux draws sixel itself: {_yes_no(t.tmux_sixel)}",
        ]
    from tavrine._ways import environment_mistake, requested

    name = "unknown" if t.name is None else " ".join(filter(None, (t.name, t.version)))
    # No answer to kitty's query from a terminal that answered the rest is a no; a tmux
    # without passthrough is not asked it.
    unasked = t.sixel is None or (t.tmux and t.passthrough is False)
    kitty = t.kitty or (None if unasked else False)
    # The way asked for is reported as chosen, by the option that asked it.
    source = "--protocol" if protocol not in (None, "auto") else "TAVRINE_PROTOCOL"
    mistake = environment_mistake() if protocol is None else None
    if mistake is not None:
        lines.append(f"TAVRINE_PROTOCOL ignored: {mistake}")
    asked = None if mistake is not None else requested(protocol)
    lines += [
        f"terminal: {name}",
        f"kitty graphics: {_yes_no(kitty)}",
        f"24-bit colour: {_yes_no(t.truecolor or t.direct_colour)}",
        f"ways: {'unknown' if t.silent else ', '.join(t.ways)}",
        f"chosen: {asked} ({source})"
        if asked
        else f"chosen: {t.way}" + (" (the terminal said nothing)" if t.silent else ""),
    ]
    # Whatever a terminal said (its name and version too) is shown with its control
    # characters escaped.
    return "\n".join(printable(line) for line in lines)


def _yes_no(value: bool | None) -> str:
    return "unknown" if value is None else "yes" if value else "no"


def _known(value: int | None) -> str:
    return "unknown" if value is None else str(value)


def _pixels(size: tuple[int, int] | None) -> str:
    return "unknown" if size is None else f"{size[0]} x {size[1]} pixels"
