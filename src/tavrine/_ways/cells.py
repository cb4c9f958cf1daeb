"""Text cells: each cell one symbol in two colours, its foreground and its background,
the symbol and the colours chosen per cell to match the cell's pixels best (in the
compiled `tavrine._cells`). The symbols are half blocks, quadrants and sextants, the
full block and the space, or those of them `--symbols` allows. Colours are 24-bit where
the terminal shows them, else the nearest of the 256-colour palette's cube and greys.

A way's pixel is a sixth of a cell's height and half its width: the finest grid every
symbol is whole on (a half block is three of its rows, a sextant two)."""

from __future__ import annotations

import re

from tavrine import _cells
from tavrine._ways import Size, Way

RESET = "\x1b[0m"
# A cell's size when the terminal does not tell it: the usual 1:2 of a monospaced font.
USUAL_CELL = (8, 16)
# The way's pixels a cell holds, across and down.
PER_CELL = (_cells.ACROSS, _cells.DOWN)

# The classes of symbols `--symbols` names, as chafa's `--symbols` names them.
CLASSES = {
    "space": _cells.SPACE,
    "solid": _cells.SOLID,  # the full block
    "vhalf": _cells.VERTICAL_HALVES,  # the upper and lower half blocks
    "hhalf": _cells.HORIZONTAL_HALVES,  # the left and right half blocks
    "half": _cells.VERTICAL_HALVES | _cells.HORIZONTAL_HALVES,
    "quad": _cells.QUADRANTS,  # U+2596 to U+259F
    "sextant": _cells.SEXTANTS,  # U+1FB00 to U+1FB3B, and the left and right halves
}
ALL = CLASSES["space"] | CLASSES["solid"] | CLASSES["half"] | CLASSES["quad"] | CLASSES["sextant"]
CLASSES["all"] = ALL
CLASSES["none"] = 0
_SELECTOR = re.compile(r"([+,-]?)([^+,-]*)")


def symbol_set(text: str) -> int:
    """The symbols a `--symbols` text allows, as chafa reads its own: class names joined
    by `+` (add) or `-` (take away), read from left to right, starting from all of them
    when the text starts with a sign and from none otherwise; `half+quad`, `all-sextant`.
    ValueError for an unknown name or a text that leaves no symbol."""
    chosen = ALL if text[:1] in ("+", "-") else 0
    for sign, name in _SELECTOR.findall(text.strip()):
        if not sign and not name:
            continue
        bits = CLASSES.get(name.strip().lower())
        if bits is None:
            raise ValueError(
                f"no such class of symbols: {name!r} (one of {', '.join(CLASSES)}, "
                "joined by + or -)"
            )
        chosen = chosen & ~bits if sign == "-" else chosen | bits
    if not chosen:
        raise ValueError(f"symbols {text!r} leave none to draw with")
    return chosen


class Cells(Way):
    name = "blocks"
    title = "text cells"
    usual_cell = USUAL_CELL
    per_cell = PER_CELL
    reducing = "BOX"

    def __init__(self, truecolor: bool = True, symbols: int = ALL) -> None:
        self.truecolor = truecolor
        self.symbols = symbols

    def draw(
        self, pixels: bytes, size: Size, *, image_id: int | None = None, column: int = 0
    ) -> bytes:
        # Each line starts at the picture's column: from the line's start, as a
        # relative move back would land a column short after a cell drawn in the last
        # column (the terminal keeps the cursor there, its wrap pending).
        next_line = b"\r\n" + (f"\x1b[{column}C".encode() if column else b"")
        return self.lines(pixels, size, next_line)

    def lines(self, pixels: bytes, size: Size, between: bytes) -> bytes:
        """The cells' lines, each ending with its colours reset, `between` between them.
        Pixels past the last whole cell repeat the picture's last row or column."""
        return _cells.draw(bytes(pixels), *size, self.symbols, self.truecolor, between)

    def closer(self, sent: bytes) -> bytes:
        # Text: a cut between cells leaves only colours to reset, and a cut inside an
        # SGR sequence or a character is ended by one more SGR.
        return b"m" + RESET.encode() if _in_sequence(sent) else RESET.encode()

    def grid(self, cell: Size | None) -> tuple[float, float]:
        width, height = cell or USUAL_CELL
        return (width / PER_CELL[0], height / PER_CELL[1])

    def rows(self, height: int, cell_height: int | None) -> int | None:
        return -(-height // PER_CELL[1])


def _in_sequence(sent: bytes) -> bool:
    """Whether `sent` ends inside an SGR sequence (ESC [ digits ;)."""
    opened = sent.rfind(b"\x1b")
    return opened >= 0 and b"m" not in sent[opened:]
