"""Text cells: two pixels a cell, one above the other, drawn as the upper half block with
the top pixel as its foreground colour and the bottom one as its background. Every
terminal draws these; colours are 24-bit where the terminal shows them, else the
nearest of the 256-colour palette's cube and greys."""

from __future__ import annotations

from tavrine._ways import Size, Way

UPPER_HALF_BLOCK = "\u2580"
RESET = "\x1b[0m"
# A cell's size when the terminal does not tell it: the usual 1:2 of a monospaced font.
USUAL_CELL = (8, 16)
# The 256-colour palette's cube: six levels a channel, from colour 16 on; then 24 greys
# from 8 to 238, from colour 232 on.
CUBE_LEVELS = (0, 95, 135, 175, 215, 255)
# Colours already written out, kept across frames up to this many.
COLOUR_CACHE = 1 << 16


def _nearest_level(value: int) -> int:
    return min(range(6), key=lambda index: abs(CUBE_LEVELS[index] - value))


_LEVEL_OF = [_nearest_level(value) for value in range(256)]


def palette_index(red: int, green: int, blue: int) -> int:
    """The 256-colour palette entry nearest to a colour: in the cube, or among the greys
    when one of them is nearer."""
    r, g, b = _LEVEL_OF[red], _LEVEL_OF[green], _LEVEL_OF[blue]
    cube = (CUBE_LEVELS[r], CUBE_LEVELS[g], CUBE_LEVELS[b])
    grey_index = min(23, max(0, (red + green + blue) // 3 - 3) // 10)
    grey = 8 + 10 * grey_index

    def distance(colour: tuple[int, int, int]) -> int:
        return (colour[0] - red) ** 2 + (colour[1] - green) ** 2 + (colour[2] - blue) ** 2

    if distance((grey, grey, grey)) < distance(cube):
        return 232 + grey_index
    return 16 + 36 * r + 6 * g + b


class Cells(Way):
    name = "blocks"
    title = "text cells"
    usual_cell = USUAL_CELL

    def __init__(self, truecolor: bool = True) -> None:
        self.truecolor = truecolor
        self._colours: dict[bytes, str] = {}

    def draw(
        self, pixels: bytes, size: Size, *, image_id: int | None = None, column: int = 0
    ) -> bytes:
        width, height = size
        stride = width * 3
        lines = []
        for top in range(0, height * stride, 2 * stride):
            upper = pixels[top : top + stride]
            lower = pixels[top + stride : top + 2 * stride]
            cells = []
            last = ""
            for x in range(0, stride, 3):
                fg = self._colour(upper[x : x + 3])
                # An odd row left at the bottom: its cells' lower half stays the
                # terminal's own background.
                bg = self._colour(lower[x : x + 3]) if lower else "9"
                sgr = f"\x1b[3{fg};4{bg}m"
                cells.append(UPPER_HALF_BLOCK if sgr == last else sgr + UPPER_HALF_BLOCK)
                last = sgr
            # Attributes reset at each line's end, so that nothing spills past the
            # picture, even if the terminal is cut off here.
            lines.append("".join(cells) + RESET)
        # Each line starts at the picture's column: from the line's start, as a
        # relative move back would land a column short after a cell drawn in the last
        # column (the terminal keeps the cursor there, its wrap pending).
        next_line = "\r\n" + (f"\x1b[{column}C" if column else "")
        return next_line.join(lines).encode()

    def _colour(self, pixel: bytes) -> str:
        """The SGR colour after its 3 (foreground) or 4 (background): 8;2;r;g;b or
        8;5;n."""
        colour = self._colours.get(pixel)
        if colour is None:
            if self.truecolor:
                colour = "8;2;{};{};{}".format(*pixel)
            else:
                colour = f"8;5;{palette_index(*pixel)}"
            if len(self._colours) >= COLOUR_CACHE:
                self._colours.clear()
            self._colours[pixel] = colour
        return colour

    def closer(self, sent: bytes) -> bytes:
        # Text: a cut between cells leaves only colours to reset, and a cut inside an
        # SGR sequence or a character is ended by one more SGR.
        return b"m" + RESET.encode() if _in_sequence(sent) else RESET.encode()

    def grid(self, cell: Size | None) -> tuple[float, float]:
        width, height = cell or USUAL_CELL
        return (float(width), height / 2)

    def rows(self, height: int, cell_height: int | None) -> int | None:
        return -(-height // 2)


def _in_sequence(sent: bytes) -> bool:
    """Whether `sent` ends inside an SGR sequence (ESC [ digits ;)."""
    opened = sent.rfind(b"\x1b")
    return opened >= 0 and b"m" not in sent[opened:]
