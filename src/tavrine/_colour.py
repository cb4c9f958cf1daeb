"""Colours as the command and `show` take them: names and #rrggbb."""

from __future__ import annotations

Colour = tuple[int, int, int]

COLOUR_NAMES: dict[str, Colour] = {
    "black": (0, 0, 0),
    "white": (255, 255, 255),
    "grey": (128, 128, 128),
    "gray": (128, 128, 128),
    "silver": (192, 192, 192),
    "red": (255, 0, 0),
    "green": (0, 128, 0),
    "lime": (0, 255, 0),
    "blue": (0, 0, 255),
    "navy": (0, 0, 128),
    "yellow": (255, 255, 0),
    "cyan": (0, 255, 255),
    "magenta": (255, 0, 255),
}


def parse_colour(text: str) -> Colour:
    """A colour from a name (black, white, grey, red, ...) or #rrggbb / #rgb."""
    name = text.strip().lower()
    if name in COLOUR_NAMES:
        return COLOUR_NAMES[name]
    digits = name.removeprefix("#")
    if name.startswith("#") and len(digits) in (3, 6):
        if len(digits) == 3:
            digits = "".join(digit * 2 for digit in digits)
        try:
            value = int(digits, 16)
        except ValueError:
            pass
        else:
            return (value >> 16, (value >> 8) & 0xFF, value & 0xFF)
    names = ", ".join(COLOUR_NAMES)
    raise ValueError(f"not a colour: {text!r} (give #rrggbb, #rgb or one of {names})")
