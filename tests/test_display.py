"""The display module without a terminal: fitting arithmetic, ending a cut-off stream,
writing in full, and `show` on files and streams."""

from __future__ import annotations

import dataclasses
import io
import re
import signal
from typing import Any

import numpy as np
import pytest
from conftest import DATA, photograph

import tavrine
import tavrine_ext
from tavrine import _colour, _display, _terminal, _tmux
from tavrine._pictures.open import open_picture
from tavrine._sequences import end_string
from tavrine._ways.sixel import rows_covered

PHOTO = photograph("coffee")
PHOTO_STREAM = tavrine_ext.sixel_encode_bytes(PHOTO.data, PHOTO.width, PHOTO.height)
SMALL_STREAM = tavrine_ext.sixel_encode_bytes(bytes(range(12)), 2, 2)


@pytest.mark.parametrize(
    ("fields", "area", "cell_height"),
    [
        # xterm, 80 x 24 cells of 6 x 13: its 2-pixel border is not room for the picture,
        # nor is the last row; 23 rows of 13 pixels hold 49 whole bands of six.
        ({"rows": 24, "columns": 80, "window": (484, 316)}, (480, 294), 13),
        ({"rows": 24, "columns": 80, "cell": (10, 20)}, (800, 456), 20),
        # The largest picture the terminal takes bounds each side.
        ({"rows": 50, "columns": 200, "cell": (10, 20), "max_size": (1000, 800)}, (1000, 800), 20),
        ({"max_size": (1000, 1000)}, (1000, 1000), None),
        ({"rows": 24, "columns": 80}, None, None),
        ({"rows": 1, "columns": 80, "cell": (10, 20)}, None, 20),
        ({}, None, None),
    ],
    ids=["xterm-border", "cell", "max-size", "only-max-size", "no-pixels", "one-row", "silent"],
)
def test_room_in_whole_cells(fields, area, cell_height) -> None:
    where = _display.room(_terminal.Terminal(**fields))
    assert (where.area, where.cell_height) == (area, cell_height)


@pytest.mark.parametrize(
    ("height", "cell_height", "rows"),
    [(294, 13, 23), (6, 13, 1), (14, 13, 2), (13, 13, 2), (5, 13, 1), (1, 8, 1), (7, 8, 2)],
)
def test_rows_covered_in_whole_bands(height: int, cell_height: int, rows: int) -> None:
    # 13 pixels end in the third band (18 pixels); under six, a picture is drawn six high.
    assert rows_covered(height, cell_height) == rows


@pytest.mark.parametrize(
    ("asked", "area", "size"),
    [
        ((None, None), None, (600, 400)),
        ((None, None), (300, 300), (300, 200)),
        ((None, None), (1000, 1000), (600, 400)),  # never scaled up unasked
        ((1200, None), (300, 300), (1200, 800)),  # asked for, so kept
        ((None, 100), None, (150, 100)),
        ((50, 90), None, (50, 90)),
    ],
)
def test_fit(asked, area, size) -> None:
    assert _display.fit((600, 400), *asked, area) == size


@pytest.mark.parametrize(
    ("area", "options", "size"),
    [
        ((1200, 1200), {"upscale": True}, (1200, 800)),
        ((300, 300), {"upscale": True}, (300, 200)),  # down as without it
        ((300, 100), {"stretch": True}, (300, 100)),
        ((1200, 100), {"stretch": True}, (1200, 100)),
        ((300, None), {}, (300, 200)),  # a side left unbounded
        ((None, 800), {"upscale": True}, (1200, 800)),
        ((None, None), {"upscale": True}, (600, 400)),
    ],
)
def test_fit_up_or_stretched(area, options, size) -> None:
    assert _display.fit((600, 400), None, None, area, **options) == size


@pytest.mark.parametrize(
    ("box", "window", "area"),
    [
        ((40, 10), (800, 456), (400, 198)),  # 10 rows of 20 pixels: 33 whole bands
        ((40, None), (800, 456), (400, 456)),  # the window's height
        ((None, 3), (800, 456), (800, 60)),
        ((40, None), None, (400, None)),  # no window: unbounded
        ((1, 1), None, (10, 18)),
    ],
)
def test_box_area_in_cells_of_10_x_20(box, window, area) -> None:
    assert _display.box_area(box, (10, 20), window) == area


def dcs_left_open(data: bytes) -> bool:
    """Whether a terminal reading `data` would still be inside a device control string."""
    inside = escape = False
    for byte in data:
        if escape:
            inside = byte == ord("P") or (inside and byte != ord("\\"))
            escape = False
        elif byte == 0x1B:
            escape = True
    return inside or escape


def tmux_forwards(data: bytes) -> bytes:
    """What tmux hands the outer terminal from a passthrough sequence, however it ends."""
    body = data.removeprefix(_tmux.PASSTHROUGH_HEADER)
    return re.sub(rb"\x1b(.)", lambda m: b"\x1b" if m[1] == b"\x1b" else b"", body, flags=re.S)


def test_a_stream_cut_anywhere_is_ended() -> None:
    wrapped = _tmux.passthrough(SMALL_STREAM)
    for cut in range(len(SMALL_STREAM)):
        sent = SMALL_STREAM[:cut]
        assert not dcs_left_open(sent + end_string(sent)), cut
    for cut in range(len(wrapped)):
        sent = wrapped[:cut]
        ended = sent + _tmux.passthrough_closer(end_string)(sent)
        assert not dcs_left_open(ended), cut
        if cut > len(_tmux.PASSTHROUGH_HEADER):
            assert not dcs_left_open(tmux_forwards(ended)), cut


class ShortWriter(io.RawIOBase):
    """A raw stream that takes at most a few bytes a call, as a raw file may; optionally
    interrupted (Ctrl-C) once, partway."""

    def __init__(self, interrupt_after: int | None = None) -> None:
        self.data = bytearray()
        self.interrupt_after = interrupt_after

    def writable(self) -> bool:
        return True

    def write(self, chunk: Any) -> int:
        taken = bytes(chunk[:4099])
        self.data += taken
        if self.interrupt_after is not None and len(self.data) >= self.interrupt_after:
            self.interrupt_after = None
            signal.raise_signal(signal.SIGINT)
        return len(taken)


def test_short_writes_still_write_everything() -> None:
    out = ShortWriter()
    _display.write_pieces(out, [_display.Piece(b"\x1b7"), _display.Piece(PHOTO_STREAM)])
    assert bytes(out.data) == b"\x1b7" + PHOTO_STREAM


@pytest.mark.parametrize("wrapped", [False, True], ids=["plain", "tmux"])
def test_ctrl_c_while_writing_ends_the_stream_and_still_moves_the_cursor(wrapped: bool) -> None:
    stream = _tmux.passthrough(PHOTO_STREAM) if wrapped else PHOTO_STREAM
    closer = _tmux.passthrough_closer(end_string) if wrapped else end_string
    out = ShortWriter(interrupt_after=len(stream) // 3)
    with pytest.raises(KeyboardInterrupt):
        _display.write_pieces(
            out, [_display.Piece(stream, closer), _display.Piece(_display._below(5))]
        )
    written = bytes(out.data)
    assert len(written) < len(stream)
    assert written.endswith(_display._below(5))
    picture = written.removesuffix(_display._below(5))
    assert not dcs_left_open(picture)
    if wrapped:
        assert not dcs_left_open(tmux_forwards(picture))


def test_after_a_cut_picture_its_rows_are_erased() -> None:
    out = ShortWriter(interrupt_after=len(PHOTO_STREAM) // 3)
    erase = b"\x1b8\x1b[J\r"
    below = _display.Piece(_display._below(5), when_cut=erase)
    with pytest.raises(KeyboardInterrupt):
        _display.write_pieces(out, [_display.Piece(PHOTO_STREAM, end_string), below])
    assert bytes(out.data).endswith(b"\x1b\\" + erase)
    # Not cut: the cursor goes below the picture.
    out = ShortWriter()
    _display.write_pieces(out, [_display.Piece(PHOTO_STREAM, end_string), below])
    assert bytes(out.data) == PHOTO_STREAM + _display._below(5)


def on_a_terminal(facts: _terminal.Terminal, wrap: bool = False):
    """A display on a terminal that said `facts`, writing to memory, the cursor at the
    start of a line; warnings written into the same stream, where the user sees them."""
    out = io.BytesIO()
    display = _display.Display(
        out, True, facts, lambda message: out.write(f"[{message}]".encode()), wrap
    )
    display._check(facts)
    display.at_line_start = True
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
    display.show(open_picture(DATA / "coffee.png"), width=width)
    written = out.getvalue()
    assert re.search(rb"\x1b\\\x1b8\x1b\[\d+B\r\[([^]]*)\]$", written), written[-80:]
    assert warning in written.decode()


def test_with_tmux_passthrough_off_nothing_is_written_but_the_warning() -> None:
    facts = _terminal.Terminal(rows=24, columns=80, cell=(6, 13), tmux=True, passthrough=False)
    display, out = on_a_terminal(facts, wrap=True)
    display.show(open_picture(DATA / "coffee.png"))
    assert out.getvalue() == b"[tmux passthrough is off: tmux set -g allow-passthrough on]"


@pytest.mark.parametrize("height", [1, 5])
def test_a_picture_under_six_rows_is_padded_on_a_terminal_only(height: int) -> None:
    white = np.full((height, 80, 3), 255, np.uint8)
    display, out = on_a_terminal(XTERM_80_24)
    display.show(open_picture(white), background=(0, 0, 255))
    padded = np.concatenate([white, np.full((6 - height, 80, 3), (0, 0, 255), np.uint8)])
    stream = out.getvalue()
    assert tavrine.encode(padded) in stream
    assert stream.endswith(_display._below(1))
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


def test_picture_area_is_none_off_a_terminal() -> None:
    assert _display.picture_area(io.BytesIO()) is None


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
