"""Arrays to pixels: numpy arrays and tensors (through `__dlpack__` or `__array__`), one
picture or a batch, channels first or last, any dtype to 8 bits, floats stretched when
they run outside 0..1."""

from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING, Any, NamedTuple

from tavrine._pictures.bounds import Colour, check_background

if TYPE_CHECKING:
    import numpy as np


def not_an_image(value: object, what: str | None = None) -> TypeError:
    """`value` refused, named by `what` when its type alone would not say why."""
    hint = ""
    if isinstance(value, str | os.PathLike):
        hint = "; to show a file, open it first: encode(Image.open(path)), or tavrine.show(path)"
    elif isinstance(value, bytes | bytearray | memoryview):
        hint = "; packed RGB bytes go to encode_rgb(data, width, height)"
    return TypeError(
        "encode() takes a PIL image or an array (height x width, or height x width x 1, 3"
        f" or 4), not {what or type(value).__name__}{hint}"
    )


def _what_array(pixels: np.ndarray) -> str:
    """What an array that is no picture holds (no numbers, or a single one), said so that
    its user sees why."""
    names = pixels.dtype.names
    if names:
        return (
            f"a structured array (fields {', '.join(names)}): take one field, as"
            f" array[{names[0]!r}], or numpy.lib.recfunctions.structured_to_unstructured(array)"
        )
    kinds = {"O": "Python objects", "U": "strings", "S": "bytes", "V": "raw bytes"}
    if pixels.dtype.kind in kinds:
        return f"an array of {kinds[pixels.dtype.kind]} (dtype {pixels.dtype}): pixels are numbers"
    return f"an array of no axes (the single number {pixels.item()!r})"


# Channel counts an array's channel axis may have: greyscale, RGB, RGBA.
CHANNEL_COUNTS = (1, 3, 4)
CHANNELS = (None, "first", "last")


def as_array(value: Any) -> np.ndarray:
    """`value` as a numpy array without importing the library it comes from: through
    `__dlpack__` (PyTorch, JAX, CuPy: no copy on the CPU), else `__array__` or the
    sequence protocol. A tensor that cannot leave its device, or needs its gradient kept,
    raises TypeError saying so."""
    if isinstance(value, str | os.PathLike | bytes | bytearray | memoryview):
        raise not_an_image(value)
    try:
        import numpy as np
    except ImportError:
        raise TypeError(
            f"encode() takes a PIL image or an array, not {type(value).__name__}"
            " (arrays need numpy installed)"
        ) from None
    if isinstance(value, np.ndarray):
        return value
    failure: Exception | None = None
    if hasattr(value, "__dlpack__"):
        try:
            return np.from_dlpack(value)
        except Exception as refused:  # each library refuses in its own kind of error
            failure = refused
    try:
        return np.asarray(value)
    except Exception as refused:
        failure = failure or refused
    raise TypeError(
        f"cannot take a {type(value).__name__} as an array: {failure}"
        " (a tensor on a GPU, or one that needs its gradient, goes as tensor.detach().cpu())"
    )


def _shape(pixels: np.ndarray) -> str:
    return " x ".join(map(str, pixels.shape))


def array_batch(array: Any, channels: str | None = None) -> tuple[np.ndarray, bool]:
    """An array as N x height x width x channels, and whether it is a batch of pictures
    rather than one.

    Two axes are greyscale. Of three, channels come last when the last axis is 1, 3 or 4;
    else first when the first is (C x H x W, as PyTorch has them); else the array is N
    greyscale pictures. Four axes are N pictures, their channels placed by the same rule.
    `channels` "first" or "last" says where they are, for a shape that fits both, as
    3 x 64 x 4."""
    if channels not in CHANNELS:
        raise ValueError(f'channels must be "first", "last" or None, not {channels!r}')
    import numpy as np

    pixels = as_array(array)
    if pixels.dtype.kind in "OUSV" or pixels.ndim == 0:  # a single number is no picture
        # An array or a tensor is said by what it holds; any other value numpy took (a
        # dict, a list of strings) by its type.
        is_array = hasattr(array, "__array__") or hasattr(array, "__dlpack__")
        raise not_an_image(array, _what_array(pixels) if is_array else None)
    given = _shape(pixels)
    batch = pixels.ndim == 4
    if pixels.ndim == 2:
        pixels = pixels[np.newaxis, :, :, np.newaxis]
    elif pixels.ndim in (3, 4):
        if pixels.ndim == 3:
            pixels = pixels[np.newaxis]
        first, last = pixels.shape[1], pixels.shape[3]
        placed = channels
        if placed is None and last in CHANNEL_COUNTS:
            placed = "last"
        elif placed is None and first in CHANNEL_COUNTS:
            placed = "first"
        if placed == "last" and last in CHANNEL_COUNTS:
            pass
        elif placed == "first" and first in CHANNEL_COUNTS:
            pixels = pixels.transpose(0, 2, 3, 1)
        elif placed is None and not batch:
            pixels = pixels[0, :, :, :, np.newaxis]  # N greyscale pictures
            batch = True
        else:
            pixels = pixels[0, 0]  # no shape that fits: refused below
    if pixels.ndim != 4:
        raise ValueError(
            "array must be height x width x 3 (RGB) or x 4 (RGBA), height x width (x 1)"
            " (greyscale), 3 or 4 (or 1) x height x width, or N of any of these,"
            f" not {given}" + (f" with channels={channels!r}" if channels else "")
        )
    return pixels, batch


def array_pixels(array: Any, channels: str | None = None) -> np.ndarray:
    """One picture's array as height x width x 3 (RGB) or x 4 (RGBA) uint8, by the rules
    in the README: uint8 as it is, bool as 0 and 255, uint16 scaled from 0..65535, float
    from 0..1 (stretched from its own range when it runs outside, with a warning), other
    integers when they hold 0..255."""
    pixels, batch = array_batch(array, channels)
    if batch and len(pixels) != 1:
        raise ValueError(
            f"an array of {len(pixels)} pictures ({_shape(pixels)}), where one picture is"
            " taken: tavrine.show() lays them out as a grid"
        )
    return batch_pixels(pixels)[0]


def batch_pixels(pixels: np.ndarray) -> list[np.ndarray]:
    """Each picture of N x height x width x channels as height x width x 3 or 4 uint8.
    Floats outside 0..1 are stretched picture by picture, with one warning for all."""
    import numpy as np

    converted = []
    notes = []
    for one in pixels:
        eight_bits, note = to_uint8(one)
        if note is not None:
            notes.append(note)
        if eight_bits.shape[2] == 1:
            eight_bits = np.repeat(eight_bits, 3, axis=2)
        converted.append(eight_bits)
    if notes:
        _warn(_float_warning(notes, len(pixels)))
    return converted


class FloatNotes(NamedTuple):
    """What a float picture held besides values in 0..1, for the warning: the range of its
    finite values when it ran outside 0..1 (stretched from it, or clipped when of one
    value), and whether it held +inf, -inf or NaN."""

    outside: tuple[float, float] | None
    plus_infinity: bool
    minus_infinity: bool
    nan: bool


# What is drawn for a float that is no number in 0..1, by its name in the warning.
SPECIAL_FLOATS = {"plus_infinity": ("+inf", 255), "minus_infinity": ("-inf", 0), "nan": ("NaN", 0)}


def _float_warning(notes: list[FloatNotes], pictures: int) -> str:
    """One warning for what the float pictures of a call held beyond 0..1."""

    def among(count: int) -> str:
        return "" if pictures == 1 else f" in {count} of {pictures} pictures"

    clauses = []
    ranges = [note.outside for note in notes if note.outside is not None]
    stretched = [(low, high) for low, high in ranges if high > low]
    if stretched:
        low, high = min(r[0] for r in stretched), max(r[1] for r in stretched)
        clauses.append(
            f"float pixels{among(len(stretched))} run from {low:.4g} to {high:.4g}, outside"
            " 0..1: stretched to 0..255" + (" picture by picture" if pictures > 1 else "")
        )
    flat = [low for low, high in ranges if high == low]
    if flat:
        clauses.append(
            f"float pixels{among(len(flat))} are all {flat[0]:.4g}, outside 0..1, with no"
            " range to stretch: clipped to 0..1"
        )
    held = [key for key in SPECIAL_FLOATS if any(getattr(note, key) for note in notes)]
    if held:
        holding = sum(any(getattr(note, key) for key in held) for note in notes)
        each = [f"{SPECIAL_FLOATS[key][0]} (drawn as {SPECIAL_FLOATS[key][1]})" for key in held]
        listed = each[0] if len(each) == 1 else ", ".join(each[:-1]) + " and " + each[-1]
        clauses.append(f"float pixels{among(holding)} hold {listed}")
    return "; ".join(clauses)


def _warn(message: str) -> None:
    import warnings

    # Pointed at the caller's line, outside the tavrine package, of which this is a
    # subpackage's module.
    package = os.path.dirname(os.path.dirname(__file__))
    warnings.warn(message, stacklevel=2, skip_file_prefixes=(package,))


def to_uint8(pixels: np.ndarray) -> tuple[np.ndarray, FloatNotes | None]:
    """8-bit pixels, and for float pixels what they held besides values in 0..1 (None
    when nothing)."""
    import numpy as np

    kind, dtype = pixels.dtype.kind, pixels.dtype
    if dtype == np.uint8:
        return pixels, None
    if kind == "b":
        return pixels.astype(np.uint8) * np.uint8(255), None
    if dtype == np.uint16:
        # Rounded to nearest: 65535 / 257 = 255.
        return ((pixels.astype(np.uint32) * 2 + 257) // 514).astype(np.uint8), None
    if kind == "f":
        return float_to_uint8(pixels.astype(np.float64))
    if kind in "iu":
        low, high = (int(pixels.min()), int(pixels.max())) if pixels.size else (0, 0)
        if low < 0 or high > 255:
            raise ValueError(
                f"array of {dtype} must hold values from 0 to 255, not {low} to {high}"
                " (uint16 arrays are scaled from 0..65535, float arrays from 0..1)"
            )
        return pixels.astype(np.uint8), None
    raise ValueError(
        f"array must hold uint8, uint16, bool, float (0..1) or integers in 0..255, not {dtype}"
    )


def float_to_uint8(pixels: np.ndarray) -> tuple[np.ndarray, FloatNotes | None]:
    """Floats from 0..1 to 0..255. A picture whose finite values run outside 0..1 (a
    network's raw output) is stretched from its own lowest to its highest instead;
    clipping would make it black and white. One of a single value outside 0..1 has no
    range to stretch, and is clipped. Infinities are the ends of the range, 0 and 255,
    and NaN, which is no value, is drawn as 0."""
    import numpy as np

    finite = np.isfinite(pixels)
    all_finite = bool(finite.all())
    values = pixels if all_finite else pixels[finite]
    low, high = (float(values.min()), float(values.max())) if values.size else (0.0, 1.0)
    outside = (low, high) if low < 0.0 or high > 1.0 else None
    unit = pixels
    if outside is not None and high > low:
        if math.isfinite(high - low):
            unit = (pixels - low) / (high - low)
        else:
            # The span is beyond a float (-1e308 to 1e308): each end is brought within
            # -1..1 before anything is subtracted.
            scale = max(-low, high)
            unit = (pixels / scale - low / scale) / (high / scale - low / scale)
    unit = np.clip(np.nan_to_num(unit, nan=0.0, posinf=1.0, neginf=0.0), 0.0, 1.0)
    eight_bits = np.floor(unit * 255 + 0.5).astype(np.uint8)
    if all_finite:
        return eight_bits, None if outside is None else FloatNotes(outside, False, False, False)
    held = (bool(np.isposinf(pixels).any()), bool(np.isneginf(pixels).any()))
    return eight_bits, FloatNotes(outside, *held, bool(np.isnan(pixels).any()))


def composite_array(pixels: np.ndarray, background: Colour) -> np.ndarray:
    """Height x width x 3 uint8, contiguous: RGBA composited over `background`."""
    import numpy as np

    background = check_background(background)
    if pixels.shape[2] == 4:
        alpha = pixels[:, :, 3:].astype(np.uint16)
        colour = pixels[:, :, :3].astype(np.uint16)
        under = np.array(background, dtype=np.uint16)
        pixels = ((colour * alpha + under * (255 - alpha) + 127) // 255).astype(np.uint8)
    return np.ascontiguousarray(pixels)
