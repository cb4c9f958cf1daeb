"""Ways of drawing a picture in a terminal, one module each, behind one interface.

A way turns pixels already fitted to their place into the bytes that draw them at the
cursor, and knows how to end those bytes when an interrupt cuts them off. Placing them
(fitting, making room, the cursor below, tmux, animation) is the display's work (`_fit`,
`_place`, `_display`, `_draw`, `_play`), and choosing one is `_terminal`'s (with
`_terminals`' table of known terminals); a way imports none of those, nor another way.

    way = tavrine._ways.named("kitty")
    data = way.draw(pixels, (width, height))   # packed RGB, or RGBA when way.alpha
    ending = way.closer(data[:cut])             # ends data cut off after `cut` bytes

What a way tells about itself, for placing what it draws:
- `title`: what a message calls it.
- `alpha`: whether it takes RGBA (4 bytes a pixel) and leaves compositing to the
  terminal (sixel: its clear pixels left unpainted, with the faithful palette);
  otherwise it takes packed RGB, alpha already composited.
- `band`: pixel rows are drawn in whole multiples of this many (six for sixel), so the
  room for a picture is rounded down to it.
- `grid(cell)`: the screen pixels one of its pixels covers, for a cell of `cell` pixels
  (or None when the terminal did not say): 1 x 1 for the graphics protocols; half a cell's
  width by a sixth of its height for text cells.
- `rows(height, cell_height)`: the text rows a picture `height` of its pixels high
  covers, None when that cannot be known (the cell's height unknown).
- `per_cell`: a size drawn is whole multiples of this many of its pixels, across and
  down: a text cell's (two by six), so that no row or column of cells is drawn half
  full; 1 x 1 for the graphics protocols.
- `usual_cell`: the cell size to fit by when the terminal does not tell it, for a way
  that draws in cells whatever their size (text cells); None for the others.
- `reducing`: the Pillow filter a picture is reduced to its pixels with: LANCZOS for
  the graphics protocols, sharp; BOX (the area mean) for text cells, whose chooser
  matches each cell's pixels as they average over it, which LANCZOS's ringing beside
  an edge throws off. Enlarging is LANCZOS for all.
- `graphics_limits`: whether the terminal's largest graphics size (XTSMGRAPHICS)
  bounds it: it is sixel's. The other ways are bounded by the window.
- `own_passthrough`: whether, inside tmux, it wraps in tmux's passthrough itself what
  only the terminal beyond tmux must see, and leaves the rest for tmux to draw (kitty's
  Unicode placeholders); the display then wraps nothing more.
- `numbers_pictures`: whether a drawing without an `image_id` takes the process's next
  picture number (kitty's): drawings made at once on several threads would take them in
  any order, so a grid makes its rows' one after another. The others' bytes depend on
  their arguments alone.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import ClassVar

Size = tuple[int, int]
Colour = tuple[int, int, int]

NAMES = ("sixel", "kitty", "iterm2", "blocks")
# For programs whose code the user does not own (the matplotlib backend, IPython).
ENVIRONMENT_VARIABLE = "TAVRINE_PROTOCOL"


class Way:
    """One way of drawing; see the module's docstring."""

    name: ClassVar[str]
    title: ClassVar[str]
    """What it is called in a message: "kitty's graphics protocol"."""
    alpha: bool = False
    band: ClassVar[int] = 1
    graphics_limits: ClassVar[bool] = False
    own_passthrough: ClassVar[bool] = False
    numbers_pictures: ClassVar[bool] = False
    usual_cell: ClassVar[Size | None] = None
    per_cell: ClassVar[Size] = (1, 1)
    reducing: ClassVar[str] = "LANCZOS"

    def draw(
        self, pixels: bytes, size: Size, *, image_id: int | None = None, column: int = 0
    ) -> bytes:
        """The bytes that draw `pixels` (`size` of them) with the picture's top left
        corner at the cursor. `image_id`, for the ways that keep pictures by number,
        makes each drawing under the same id replace the one before (animation); without
        one they take a new number, so that the picture replaces none still shown;
        `column`, the cursor's column (from 0), is where the ways that draw line by line
        (text cells) start each line."""
        raise NotImplementedError

    def closer(self, sent: bytes) -> bytes:
        """What ends the bytes cut off after `sent`, leaving the terminal as it was."""
        raise NotImplementedError

    def prepare(self, pixels: bytes, size: Size, background: Colour | None) -> tuple[bytes, Size]:
        """The pixels to draw on a terminal, and their size: as they are, unless this way
        must mend what terminals make of them (`background` fills what it adds; None for
        RGBA, where what it adds is clear)."""
        return pixels, size

    def grid(self, cell: Size | None) -> tuple[float, float]:
        return (1.0, 1.0)

    def rows(self, height: int, cell_height: int | None) -> int | None:
        return None if cell_height is None else -(-height // cell_height)


def named(
    name: str,
    *,
    truecolor: bool = True,
    palette: str = "faithful",
    symbols: int | None = None,
    background: Colour | None = None,
    placeholder_cell: Size | None = None,
) -> Way:
    """The way of that name; `truecolor` says whether text cells may use 24-bit colour,
    `palette` which palette sixel streams take ("faithful" or "libsixel"), `background`
    the terminal's, when it told it, for sixel's pixels partly clear, `symbols` which
    symbols text cells may use (`cells.symbol_set`; by default all). With
    `placeholder_cell`, kitty's draws in Unicode placeholders (inside tmux) for cells of
    that size, `truecolor` saying whether the image id may be a 24-bit colour. Each
    module is imported only when its way is used."""
    if name == "sixel":
        from tavrine._ways.sixel import Sixel

        return Sixel(palette, background)
    if name == "kitty":
        from tavrine._ways.kitty import Kitty, KittyPlaceholders

        if placeholder_cell is not None:
            return KittyPlaceholders(placeholder_cell, truecolor)
        return Kitty()
    if name == "iterm2":
        from tavrine._ways.iterm2 import ITerm2

        return ITerm2()
    if name == "blocks":
        from tavrine._ways.cells import ALL, Cells

        return Cells(truecolor, ALL if symbols is None else symbols)
    raise ValueError(f"no such way of drawing: {name!r} (one of {', '.join(NAMES)})")


def environment_mistake() -> str | None:
    """What is wrong with TAVRINE_PROTOCOL, when it is set to a name of no way of drawing;
    None when it names one (in any case), "auto", or nothing."""
    value = os.environ.get(ENVIRONMENT_VARIABLE, "")
    if value.strip().lower() in ("", "auto", *NAMES):
        return None
    return f"{ENVIRONMENT_VARIABLE}={value!r} is not a way of drawing: auto, {', '.join(NAMES)}"


def requested(asked: str | None, warn: Callable[[str], None] | None = None) -> str | None:
    """The way asked for by name: `asked`, else (when it is None) the environment's
    TAVRINE_PROTOCOL, in any case; None for "auto" or nothing asked. ValueError for
    another name asked. A variable set for every program must stop none: one that names
    no way is as if unset, said once a process through `warn` (by default a Python
    warning)."""
    if asked is None:
        mistake = environment_mistake()
        if mistake is not None:
            if mistake not in _warned:
                _warned.add(mistake)
                (warn or _warn_python)(f"{mistake}; ignored")
            return None
        name = os.environ.get(ENVIRONMENT_VARIABLE, "").strip().lower()
        return None if name in ("", "auto") else name
    if asked == "auto":
        return None
    if asked not in NAMES:
        raise ValueError(f"protocol={asked!r} is not one of auto, {', '.join(NAMES)}")
    return asked


# The mistakes in TAVRINE_PROTOCOL warned of already.
_warned: set[str] = set()


def _warn_python(message: str) -> None:
    """A warning pointed at the caller's line outside this package."""
    package = os.path.dirname(os.path.dirname(__file__))
    warnings.warn(message, stacklevel=2, skip_file_prefixes=(package,))


def colorterm_truecolor() -> bool:
    """Whether COLORTERM says the terminal shows 24-bit colour, as terminals that do set
    it (and ssh may pass on)."""
    return os.environ.get("COLORTERM", "").lower() in ("truecolor", "24bit")
