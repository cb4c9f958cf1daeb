"""A display without a terminal: warnings after the picture, padding on a terminal only,
`show` on files and streams, and colours."""

from __future__ import annotations

import dataclasses
import io
import re
from typing import Any

import numpy as np
import pytest
from conftest import DATA, front_stream, photograph

import tavrine
from tavrine import _colour, _display, _draw, _place, _terminal
from tavrine._pictures.open import open_picture

PHOTO = photograph("coffee")
PHOTO_STREAM = front_stream(PHOTO.data, PHOTO.width, PHOTO.height)


def on_a_terminal(facts: _terminal.Terminal, wrap: bool = False):
    """A display on a terminal that said `facts`, writing to memory, the cursor at the
    start of a line; warnings written into the same stream, where the user sees them."""
    out = io.BytesIO()
    display = _display.Display(
        out, True, facts, lambda message: out.write(f"[{message}]".encode()), wrap
    )
    display.check(facts)
    display.cursor.at_line_start = True
    return display, out


XTERM_80_24 = _terminal.Terminal(
    sixel=True, rows=24, columns=80, window=(484, 316), cell=(6, 13), max_size=(100, 100)
)


@pytest.mark.parametrize(
    ("facts", "wrap", "width", "warning"),
    [
        (XTERM_80_24, False, 150, "150 x 100 is over the terminal's limit; shown at 100 x 66"),
        (dataclasses.replace(XTERM_80_24, sixel=False), False, None, "does not say it speaks"),
    ],
)
def test_warnings_come_after_the_picture(facts, wrap, width, warning) -> None:
    display, out = on_a_terminal(facts, wrap)
    _draw.draw(display, open_picture(DATA / "coffee.png"), width=width)
    written = out.getvalue()
    assert re.search(rb"\x1b\\\x1b8\x1b\[\d+B\r\[([^]]*)\]$", written), written[-80:]
    assert warning in written.decode()


def test_with_tmux_passthrough_off_nothing_is_written_but_the_warning() -> None:
    facts = _terminal.Terminal(rows=24, columns=80, cell=(6, 13), tmux=True, passthrough=False)
    display, out = on_a_terminal(facts, wrap=True)
    _draw.draw(display, open_picture(DATA / "coffee.png"))
    assert out.getvalue() == b"[tmux passthrough is off: tmux set -g allow-passthrough on]"


@pytest.mark.parametrize("height", [1, 5])
def test_a_picture_under_six_rows_is_padded_on_a_terminal_only(height: int) -> None:
    white = np.full((height, 80, 3), 255, np.uint8)
    display, out = on_a_terminal(XTERM_80_24)
    _draw.draw(display, open_picture(white), background=(0, 0, 255))
    padded = np.concatenate([white, np.full((6 - height, 80, 3), (0, 0, 255), np.uint8)])
    stream = out.getvalue()
    assert tavrine.encode(padded) in stream
    assert stream.endswith(_place.below(1))
    binary = io.BytesIO()
    tavrine.show(white, file=binary)
    assert binary.getvalue() == tavrine.encode(white)


@pytest.mark.smoke
def test_show_writes_the_stream_and_nothing_else() -> None:
    binary = io.BytesIO()
    tavrine.show(DATA / "coffee.png", file=binary)
    assert binary.getvalue() == PHOTO_STREAM
    # A text stream is written through its buffer, after its own pending text.
    text = io.TextIOWrapper(io.BytesIO(), write_through=False)
    text.write("caption\n")
    tavrine.show(str(DATA / "coffee.png"), width=60, file=text)
    written = text.buffer.getvalue()  # type: ignore[attr-defined]
    assert written.startswith(b'caption\n\x1bPq"1;1;60;40#')
    with pytest.raises(TypeError, match="binary stream"):
        tavrine.show(DATA / "coffee.png", file=io.StringIO())


@pytest.mark.smoke
def test_show_takes_arrays_and_pil_images() -> None:
    from PIL import Image

    image = Image.frombytes("RGB", (PHOTO.width, PHOTO.height), PHOTO.data)
    for source in (image, __import__("numpy").asarray(image)):
        out = io.BytesIO()
        tavrine.show(source, file=out)
        assert out.getvalue() == PHOTO_STREAM


@pytest.mark.parametrize("background", [(300, 0, 0), "mauve-ish"])
def test_show_refuses_a_background_that_is_no_colour(background: Any) -> None:
    with pytest.raises(ValueError, match=r"colou?r|background"):
        tavrine.show(DATA / "coffee.png", background=background, file=io.BytesIO())


@pytest.mark.parametrize(
    ("text", "colour"),
    [
        ("white", (255, 255, 255)),
        ("Black", (0, 0, 0)),
        ("#3366cc", (51, 102, 204)),
        ("#fff", (255,) * 3),
    ],
)
def test_colours(text: str, colour: tuple[int, int, int]) -> None:
    assert _colour.parse_colour(text) == colour
