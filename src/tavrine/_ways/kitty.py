"""kitty's graphics protocol: the pixels zlib-compressed, in base64, sent in APC G
commands of at most 4096 bytes of payload each; placed at the cursor, or inside tmux
drawn as text, kitty's Unicode placeholders."""

from __future__ import annotations

import base64
import itertools
import secrets
import zlib

from tavrine._sequences import ESC, STRING_TERMINATOR, end_string
from tavrine._tmux import PASSTHROUGH_HEADER, passthrough, passthrough_closer
from tavrine._ways import Colour, Size, Way
from tavrine._ways.kitty_diacritics import DIACRITICS

# The protocol's largest payload in one command.
CHUNK = 4096
# Level 1: a photograph shown 720 wide compresses in a few milliseconds, and the
# stream is still far smaller than a sixel one; higher levels cost several times more
# for a few per cent less.
ZLIB_LEVEL = 1
APC = b"\x1b_"
APC_G = APC + b"G"
# Ends a chunked transfer that an interrupt cut off, quietly: without it the terminal
# would take the next graphics command for more of the cut picture.
END_TRANSFER = b"\x1b_Gm=0,q=2;\x1b\\"
# Image ids are 32 bits, and 0 is none: a terminal may take a picture without one for
# picture 0 and replace it with the next (iTerm2's kitty mode does).
LARGEST_ID = 0xFFFFFFFF
# Ids are the terminal's, shared by every program drawing in it, and a picture sent under
# one already shown replaces that one. This process's pictures take ids one after another
# from a random one: never one another's, and unlikely to be another program's.
_next_ids = itertools.count(secrets.randbelow(LARGEST_ID))


def new_image_id() -> int:
    """An id for a picture of its own."""
    return next(_next_ids) % LARGEST_ID + 1


def transmit(pixels: bytes, size: Size, keys: str) -> list[bytes]:
    """The commands that send and show `pixels` (RGB, or RGBA by their length) with
    `keys` besides (the id, the placement), one command a chunk."""
    width, height = size
    depth = 32 if len(pixels) == width * height * 4 else 24
    payload = base64.standard_b64encode(zlib.compress(pixels, ZLIB_LEVEL))
    # q=2 first: the terminal answers nothing, so no reply reaches the prompt or a
    # program's input, even for a command cut short.
    first = f"q=2,a=T,f={depth},o=z,s={width},v={height},{keys}".encode()
    chunks = [payload[at : at + CHUNK] for at in range(0, len(payload), CHUNK)] or [b""]
    last = len(chunks) - 1
    return [
        APC_G
        + (first + b"," if index == 0 else b"")
        + (b"m=1;" if index < last else b"m=0;")
        + chunk
        + STRING_TERMINATOR
        for index, chunk in enumerate(chunks)
    ]


class Kitty(Way):
    name = "kitty"
    title = "kitty's graphics protocol"
    alpha = True
    numbers_pictures = True

    def draw(
        self, pixels: bytes, size: Size, *, image_id: int | None = None, column: int = 0
    ) -> bytes:
        # Transmitting under an id the terminal already holds replaces that picture where
        # it stands (animation).
        image_id = new_image_id() if image_id is None else image_id
        return b"".join(transmit(pixels, size, f"i={image_id}"))

    def closer(self, sent: bytes) -> bytes:
        # The command under way ended, then the transfer: the picture is dropped.
        opened = sent.rfind(APC)
        inside = opened >= 0 and sent.find(STRING_TERMINATOR, opened) < 0
        inside = inside or sent.endswith(ESC)
        return (end_string(sent) if inside else b"") + END_TRANSFER


# The character a placeholder cell holds, from the Supplementary Private Use Area B.
PLACEHOLDER = "\U0010eeee"
# A picture spans at most as many rows and columns as there are marks to number them.
MOST_CELLS = len(DIACRITICS)
RESET = "\x1b[0m"


class KittyPlaceholders(Kitty):
    """Inside tmux: the picture sent to the terminal beyond tmux through tmux's
    passthrough, as a virtual placement (U=1) of whole cells, then drawn as text, a
    placeholder character on each cell with its row and column in combining marks and
    the image id in its foreground colour. tmux keeps that text as any other, through
    redraws, window switches and scrolling, and the terminal draws the picture over it
    wherever tmux puts it.

    Pixels are padded to whole cells, so that the terminal shows them one to one rather
    than fitting them to the cells. Each chunk goes in a passthrough of its own, far
    below tmux's input buffer however large the picture is. `truecolor` says whether tmux
    hands 24-bit colour on as it is (its client has the RGB feature): then the id's low
    three bytes are the colour, else the colour is one of 256 and the id is made to fit
    it; the highest byte is a third mark either way."""

    own_passthrough = True

    def __init__(self, cell: Size, truecolor: bool) -> None:
        self.cell = cell
        self.truecolor = truecolor

    def box(self, size: Size) -> Size:
        """The columns and rows a picture of `size` covers."""
        width, height = self.cell
        return min(MOST_CELLS, -(-size[0] // width)), min(MOST_CELLS, -(-size[1] // height))

    def rows(self, height: int, cell_height: int | None) -> int | None:
        return self.box((1, height))[1]

    def prepare(self, pixels: bytes, size: Size, background: Colour | None) -> tuple[bytes, Size]:
        if background is None:
            # Nothing to composite over: draw pads as it must (clear, or black for RGB).
            return pixels, size
        rgb = len(pixels) == size[0] * size[1] * 3
        return self._padded(pixels, size, bytes(background) if rgb else bytes(4))

    def draw(
        self, pixels: bytes, size: Size, *, image_id: int | None = None, column: int = 0
    ) -> bytes:
        fill = bytes(4 if len(pixels) == size[0] * size[1] * 4 else 3)  # clear, or black
        pixels, size = self._padded(pixels, size, fill)
        columns, rows = self.box(size)
        image_id = self._placeable(new_image_id() if image_id is None else image_id)
        # C=1: the terminal's cursor stays where tmux last put it.
        keys = f"i={image_id},U=1,c={columns},r={rows},C=1"
        sent = b"".join(passthrough(command) for command in transmit(pixels, size, keys))
        if self.truecolor:
            colour = f"2;{image_id >> 16 & 0xFF};{image_id >> 8 & 0xFF};{image_id & 0xFF}"
        else:
            colour = f"5;{image_id & 0xFF}"
        highest = DIACRITICS[image_id >> 24] if image_id >> 24 else ""
        # Every cell numbered in full: tmux redraws a line from any column (a pane's
        # edge, a change), where a cell left to follow the one before would lose its
        # place.
        after_row = [DIACRITICS[x] + highest for x in range(columns)]
        lines = [
            f"\x1b[38;{colour}m"
            + "".join(PLACEHOLDER + DIACRITICS[row] + marks for marks in after_row)
            + RESET
            for row in range(rows)
        ]
        # Each line starts at the picture's column, as text cells' do.
        next_line = "\r\n" + (f"\x1b[{column}C" if column else "")
        return sent + next_line.join(lines).encode()

    def closer(self, sent: bytes) -> bytes:
        at = _past_passthroughs(sent)
        rest = sent[at:]
        if rest.startswith(b"\x1b["):
            # The picture is whole at the terminal: the text's colour is what to end, and
            # a control sequence it was cut in.
            tail = rest[rest.rfind(ESC) :]
            inside = not any(0x40 <= byte <= 0x7E for byte in tail[2:])
            return (b"m" if inside else b"") + RESET.encode()
        if rest.startswith(PASSTHROUGH_HEADER):
            # Cut inside one chunk's passthrough: the chunk and the passthrough ended,
            # then the transfer, as for a picture placed at the cursor.
            return passthrough_closer(super().closer)(rest)
        # Cut between two chunks, or in the header of the next (an ESC alone is ended
        # as a string terminator, which nothing takes for anything).
        ending = passthrough_closer(super().closer)(rest) if rest else b""
        return ending + passthrough(END_TRANSFER)

    def _padded(self, pixels: bytes, size: Size, fill: bytes) -> tuple[bytes, Size]:
        """The pixels (of `fill`'s length each) padded right and down to whole cells with
        `fill`; as they are when they are whole cells already, or more cells than the
        placement can number (the terminal then fits them to the cells)."""
        width, height = size
        columns, rows = -(-width // self.cell[0]), -(-height // self.cell[1])
        padded = (columns * self.cell[0], rows * self.cell[1])
        if padded == size or max(columns, rows) > MOST_CELLS:
            return pixels, size
        stride, pad = width * len(fill), fill * (padded[0] - width)
        lines = [pixels[at : at + stride] + pad for at in range(0, stride * height, stride)]
        return b"".join(lines) + fill * padded[0] * (padded[1] - height), padded

    def _placeable(self, image_id: int) -> int:
        """An id its colour can carry. In 256 colours that is one byte, with a mark for
        the highest: the id's low two bytes go there, so that ids that follow one another
        (this process's pictures) differ for 65536 pictures; zero, which is no id, is
        taken as the one farthest from its neighbours."""
        if self.truecolor:
            return image_id
        low = image_id & 0xFFFF or 0x8000
        return (low >> 8) << 24 | low & 0xFF


def _past_passthroughs(sent: bytes) -> int:
    """Where the passthroughs `sent` begins with end, those that are closed: each ends
    with an ESC \\ whose ESC is not one of a doubled pair."""
    at = 0
    while sent.startswith(PASSTHROUGH_HEADER, at):
        scan = at + len(PASSTHROUGH_HEADER)
        while True:
            escape = sent.find(ESC, scan)
            if escape < 0 or escape + 1 >= len(sent):
                return at
            if sent[escape + 1 : escape + 2] == b"\\":
                break
            scan = escape + 2
        at = escape + 2
    return at
