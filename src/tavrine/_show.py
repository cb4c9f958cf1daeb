"""`tavrine.show`: any picture, or many, from whatever the caller has (a path, a PIL
image, an array, a tensor, a matplotlib figure) to pictures drawn on a display."""

from __future__ import annotations

import numbers
import sys
from collections.abc import Sequence
from typing import IO, TYPE_CHECKING, Any

from tavrine import _draw
from tavrine._display import Display, warn_python
from tavrine._write import binary_stream

if TYPE_CHECKING:
    from tavrine._colour import Colour
    from tavrine._pictures.picture import Picture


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
    symbols: str | None = None,
    columns: int | None = None,
    titles: Sequence[str] | None = None,
    palette: str = "faithful",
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
    and elsewhere sixel. Text cells are drawn with the `symbols` named as the command's
    --symbols names them ("half+quad", "all-sextant"), by default all: half blocks,
    quadrants, sextants, the full block and the space.

    `palette` is the one a sixel stream takes: "faithful" (the default), the picture's
    own colours, exactly for one of at most 256, with the pixels whose alpha is below
    half left unpainted when no `background` is given; or "libsixel", libsixel's palette
    and stream byte for byte, alpha composited.

    A grid fits the window in equal cells, aspect kept, `columns` across (by default as
    many as show the pictures largest), each with its title under it when `titles` are
    given; `width` and `height` then size each picture. The cursor is left below it.

    In a Jupyter kernel each picture goes to the cell's output as a PNG instead.
    """
    from tavrine import _notebook, _ways
    from tavrine._encode import check_palette
    from tavrine._pictures.bounds import DEFAULT_MAX_PIXELS, check_background, check_max_pixels
    from tavrine._pictures.open import open_picture

    _ways.requested(protocol)  # a wrong name refused before anything is decoded
    check_palette(palette)
    symbol_set = None
    if symbols is not None:
        from tavrine._ways.cells import symbol_set as read_symbols

        symbol_set = read_symbols(symbols)
    width, height = _side("width", width), _side("height", height)
    max_pixels = check_max_pixels(max_pixels)
    if loops is not None and (not isinstance(loops, int) or isinstance(loops, bool) or loops < 0):
        raise ValueError(f"loops must be a whole number, 0 for ever, or None, not {loops!r}")
    # Checked now, before anything is decoded.
    colour = None if background is None else check_background(background)
    in_kernel = file is None and _notebook.in_kernel()
    # A closed output is said before anything is decoded; a kernel's has no bytes.
    out = None if in_kernel else binary_stream(file)
    figure_module = sys.modules.get("matplotlib.figure")
    limit = DEFAULT_MAX_PIXELS if max_pixels is None else max_pixels
    if figure_module is not None and isinstance(image, figure_module.Figure):
        from tavrine import _figure

        # In a kernel, at its own size: a notebook has no window to fit.
        fitted = not in_kernel and width is None and height is None
        if fitted and colour is None and protocol is None:
            # Sized for the terminal, as plt.show() sizes it.
            rgba = _figure.for_terminal(image, file, max_pixels=limit)
            show(
                rgba,
                background=None,
                file=file,
                max_pixels=max_pixels,
                palette=palette,
                symbols=symbols,
            )
            _figure.mark_printed(image)
            return
        image = _figure.figure_rgba(image, _figure.scale_to(image, width, height), limit)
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
    if out is None:
        shown = [picture] if pictures is None else pictures
        _notebook.show_pngs(shown, width, height, colour, max_pixels)
        return
    display = Display.open(out, warn_python, protocol=protocol, palette=palette, symbols=symbol_set)
    display.max_pixels = max_pixels
    if pictures is not None:
        from tavrine import _grid

        _grid.show_grid(
            display,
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
    """`show`'s width or height, checked as the command checks --width and --height: no
    side is larger than the encoder's widest picture, so that no float of it overflows."""
    from tavrine._pictures.bounds import MAX_WIDTH

    if value is None:
        return None
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be a whole number of pixels or None, not {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be 1 or more: {value}")
    if value > MAX_WIDTH:
        # str() of an int of thousands of digits is refused.
        shown = str(value) if value < 10**20 else f"about 2**{value.bit_length() - 1}"
        raise ValueError(f"{name} must be at most {MAX_WIDTH:,} pixels: {shown}")
    return value


def _many(image: Any, channels: str | None, limit: int) -> list[Picture] | None:
    """The pictures of a grid: those of a list or tuple of pictures, or of an array of N;
    None for one picture. A list of numbers or of lists is one array."""
    from tavrine._pictures.arrays import array_batch, batch_pixels
    from tavrine._pictures.open import open_picture
    from tavrine._pictures.picture import ArrayPicture

    if isinstance(image, list | tuple):
        if image and isinstance(image[0], numbers.Number | list | tuple):
            return None
        # One picture for an object given more than once, which the grid then makes in
        # one cell at a time: a PIL image is loaded and seeked in place.
        opened: dict[int, Picture] = {}
        for item in image:
            if id(item) not in opened:
                opened[id(item)] = open_picture(item, max_pixels=limit, channels=channels)
        return [opened[id(item)] for item in image]
    if not hasattr(image, "__array__") and not hasattr(image, "__dlpack__"):
        return None
    pixels, batch = array_batch(image, channels)
    if not batch:
        return None
    return [ArrayPicture(one) for one in batch_pixels(pixels)]


def demo(
    *,
    width: int | None = None,
    height: int | None = None,
    file: IO[Any] | None = None,
    protocol: str | None = None,
) -> None:
    """Shows the built-in demo picture, as the command does when given no file: fitted to
    the terminal, or at `width` and `height`, drawn on `file` (standard output by default)
    in the way `protocol` names, as `show` draws."""
    from tavrine import _ways
    from tavrine._pictures.picture import DemoPicture

    _ways.requested(protocol)
    width, height = _side("width", width), _side("height", height)
    display = Display.open(binary_stream(file), warn_python, protocol=protocol)
    _draw.draw(display, DemoPicture(), width=width, height=height)
