"""The questions put to a terminal as they are sent, and its replies read back: the
patterns of the answers, and `Answers`, what one terminal said."""

from __future__ import annotations

import re
from dataclasses import dataclass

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

# The most a terminal may claim: a cell over LARGEST_CELL pixels a side, or a window or
# graphics area over LARGEST_WINDOW (the most the terminal driver's window size can
# hold), is taken as no reply. No screen has them, and a picture fitted to them would
# only fill memory.
LARGEST_CELL = 1000
LARGEST_WINDOW = 65535

Size = tuple[int, int]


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
        cell=within(sizes.get(b"6"), LARGEST_CELL),
        text_area=within(sizes.get(b"4"), LARGEST_WINDOW),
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
    return positive((int(reply[1]), int(reply[2]))) if reply else None


def _name_and_version(replies: bytes) -> dict[str, str | None]:
    reply = XTVERSION_REPLY.search(replies)
    found = TERMINAL_NAME.match(reply[1].decode("ascii")) if reply else None
    if found is None:
        return {"name": None, "version": None}
    return {"name": found[1], "version": found[2] or None}


def _direct_colour(replies: bytes) -> bool | None:
    reply = DIRECT_COLOUR_REPLY.search(replies)
    return None if reply is None else bool(DIRECT_COLOUR_READ_BACK.search(reply[1]))


def positive(size: tuple[int, int] | None) -> tuple[int, int] | None:
    """`size` when both its sides are above 0, else None."""
    return size if size and size[0] > 0 and size[1] > 0 else None


def within(size: tuple[int, int] | None, largest: int) -> tuple[int, int] | None:
    """`size` when both its sides are above 0 and at most `largest`, else None."""
    return size if size and 0 < size[0] <= largest and 0 < size[1] <= largest else None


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
            sizes.append((reply.start(), within(size, LARGEST_WINDOW)))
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
