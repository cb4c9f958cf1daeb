"""PIL images, arrays and RGB buffers to sixel streams, through tavrine's band writer
or, where it was not built, tavrine_ext; the palette chosen by name."""

from __future__ import annotations

import copyreg
from collections.abc import Callable

from tavrine._pictures.bounds import Colour, check_encodable

# The band writer gives tavrine_ext's stream byte for byte, in a fraction of the time,
# and the faithful palette beside it, and reads any contiguous buffer where it is. The
# build leaves it out for a libsixel other than the one it is written for: then every
# stream is libsixel's, alpha composited.
_encode_faithful: Callable[[Buffer, int, int, bool, Colour | None], bytes] | None
try:
    from tavrine._bands import sixel_encode_bytes as _encode_pixels
    from tavrine._bands import sixel_encode_faithful as _encode_faithful

    _READS_BUFFERS = True
except ImportError:
    # It takes bytes only, which encode_rgb then gives it.
    from tavrine_ext import sixel_encode_bytes as _encode_pixels  # type: ignore[assignment]

    _READS_BUFFERS = False
    _encode_faithful = None

# The palettes a stream may be drawn with: the picture's own colours (at most 256 of
# them exactly, otherwise libsixel's groups at their pixels' mean), or libsixel's
# palette, its stream byte for byte as tavrine_ext writes it.
PALETTES = ("faithful", "libsixel")
DEFAULT_PALETTE = "faithful"
# Whether the faithful palette, and so transparency, is there.
FAITHFUL = _encode_faithful is not None


def _by_reference(function: Any) -> str:
    """A compiled function pickled as a Python function is: by the name its module holds
    it under, which the unpickling process imports."""
    name: str = function.__qualname__
    return name


# nanobind gives its functions no pickling, so multiprocessing could not hand
# tavrine_ext's or the band writer's to a worker. Both modules' functions share one type,
# registered here, where the package first loads either: `import tavrine` loads neither.
# A function its module does not hold under its name still fails, with pickle's own
# message; a reducer set for the type before is kept.
copyreg.dispatch_table.setdefault(type(_encode_pixels), _by_reference)

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Buffer
    from typing import Any

    from PIL import Image


def check_palette(palette: str) -> str:
    """`palette` when it names one of PALETTES; otherwise ValueError (TypeError for no
    string)."""
    if not isinstance(palette, str):
        raise TypeError(f"palette must be a string, not {type(palette).__name__}")
    if palette not in PALETTES:
        raise ValueError(f"palette={palette!r} is not one of {', '.join(PALETTES)}")
    return palette


def encode_rgb(data: Buffer, width: int, height: int, *, palette: str = DEFAULT_PALETTE) -> bytes:
    """Encode packed 8-bit RGB pixels (3 bytes a pixel, rows top to bottom) as sixel.

    `data` is any object with the buffer protocol, read where it is when contiguous and
    copied once otherwise. Bytes beyond `width * height * 3` are ignored. `palette` is
    "faithful", the picture's own colours (exactly, up to 256 of them), or "libsixel",
    tavrine_ext's stream byte for byte.
    """
    return encode_pixels(data, width, height, palette=palette)


def encode_pixels(
    data: Buffer,
    width: int,
    height: int,
    *,
    alpha: bool = False,
    palette: str = DEFAULT_PALETTE,
    under: Colour | None = None,
) -> bytes:
    """`encode_rgb`, or with `alpha` packed RGBA (4 bytes a pixel), whose pixels of alpha
    below 128 are left unpainted and the others not opaque composited over `under` (the
    terminal's background, when it told it), else drawn as they are; RGBA takes the
    faithful palette, where it is built."""
    for name, side in (("width", width), ("height", height)):
        if not isinstance(side, int) or isinstance(side, bool):
            raise TypeError(f"{name} must be a whole number of pixels, not {type(side).__name__}")
    check_encodable(width, height)
    check_palette(palette)
    pixels: Buffer
    if isinstance(data, bytes):
        pixels = data
        given = len(data)
    else:
        view = memoryview(data)
        given = view.nbytes
        pixels = view if _READS_BUFFERS and view.c_contiguous else view.tobytes()
    needed = max(width, 0) * max(height, 0) * (4 if alpha else 3)
    if given < needed:
        raise ValueError(
            f"pixel data too short: {width} x {height} pixels need {needed} bytes, {given} given"
        )
    if _encode_faithful is not None and (alpha or palette == "faithful"):
        return _encode_faithful(pixels, width, height, alpha, under)
    if alpha:
        raise ValueError("RGBA needs the faithful palette, which this build lacks")
    return _encode_pixels(pixels, width, height)


# What alpha is composited over when no background is given.
DEFAULT_BACKGROUND: Colour = (0, 0, 0)


def encode(
    image: Image.Image | Any,
    *,
    background: Colour | str | None = None,
    palette: str = DEFAULT_PALETTE,
) -> bytes:
    """Encode a PIL image of any mode, or an array, as sixel, its pixels as they are.

    Nothing is resized or turned: EXIF orientation is not applied (`tavrine.show` applies
    it). 16-bit greyscale (`I;16`, `I;16B`, `I`) is scaled from 0..65535 and float (`F`)
    from 0..1 to 8 bits. An array is anything numpy can take (tensors through `__dlpack__`
    or `__array__`): height x width (x 1) greyscale, x 3 RGB or x 4 RGBA, or channels
    first (1, 3 or 4 x height x width, when the last axis is not 1, 3 or 4), of `uint8`,
    `bool` (0 or 255), `uint16` (0..65535), float (0..1; stretched from its own range,
    with a warning, when it runs outside) or other integers holding 0..255, contiguous
    or not. An alpha channel is composited over `background`, (r, g, b) or a colour as
    `show` takes it; with None, as by default, pixels whose alpha is below half are left
    unpainted, so that the terminal's background shows through them, and the others are
    drawn as they are (with `palette="libsixel"`, whose stream has no clear pixels,
    alpha is composited over black). `palette` is as for `encode_rgb`. An empty
    picture, or one larger than the encoder takes, raises ValueError before anything is
    converted. A path or raw bytes raise TypeError: open the file first, or give packed
    RGB to `encode_rgb`.
    """
    # Imported on the first call: a program that gives only packed RGB, to encode_rgb,
    # never loads the decoders.
    from tavrine._pictures.open import rgb_pixels

    check_palette(palette)
    keep_alpha = background is None and palette == "faithful" and FAITHFUL
    under = None if keep_alpha else DEFAULT_BACKGROUND if background is None else background
    data, width, height = rgb_pixels(image, under)
    alpha = len(data) == width * height * 4
    return encode_pixels(data, width, height, alpha=alpha, palette=palette)
