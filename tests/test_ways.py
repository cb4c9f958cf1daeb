"""The ways of drawing without a terminal: each one's bytes read back to the pixels they
carry, their limits, and how each is ended when an interrupt cuts it off."""

from __future__ import annotations

import base64
import io
import random
import re
import zlib

import numpy as np
import pytest
from conftest import photograph
from PIL import Image

import tavrine
from tavrine import _tmux, _ways

PHOTO = photograph("coffee")  # 150 x 100
APC_G = re.compile(rb"\x1b_G([^;\x1b]*);([^\x1b]*)\x1b\\")


def pixels(width: int, height: int, channels: int = 3) -> bytes:
    """A small picture whose every pixel differs from its neighbours."""
    return bytes((x * 37 + y * 11 + c * 101) % 256 for y in range(height) for x in range(width)
                 for c in range(channels))  # fmt: skip


def kitty_commands(data: bytes) -> list[tuple[dict[str, str], bytes]]:
    commands = APC_G.findall(data)
    assert b"".join(b"\x1b_G%s;%s\x1b\\" % command for command in commands) == data
    return [(dict(key.split("=") for key in keys.decode().split(",")), payload)
            for keys, payload in commands]  # fmt: skip


@pytest.mark.parametrize(
    ("data", "size", "depth"),
    [(PHOTO.data, (PHOTO.width, PHOTO.height), "24"), (pixels(3, 2), (3, 2), "24"),
     (pixels(40, 30, 4), (40, 30), "32")],
    ids=["photograph", "tiny", "rgba"],
)  # fmt: skip
def test_kitty_carries_the_pixels_in_quiet_chunks(data: bytes, size, depth: str) -> None:
    commands = kitty_commands(_ways.named("kitty").draw(data, size))
    first = commands[0][0]
    assert first["q"] == "2" and next(iter(first)) == "q"  # quiet even when cut short
    assert (first["a"], first["f"], first["o"]) == ("T", depth, "z")
    assert (int(first["s"]), int(first["v"])) == size
    # Every payload within the protocol's 4096 bytes; m=1 on all but the last, and the
    # chunks after the first carry nothing else.
    assert all(len(payload) <= 4096 for _, payload in commands)
    assert [keys["m"] for keys, _ in commands] == ["1"] * (len(commands) - 1) + ["0"]
    assert all(set(keys) == {"m"} for keys, _ in commands[1:])
    payload = b"".join(payload for _, payload in commands)
    assert zlib.decompress(base64.b64decode(payload)) == data


def test_kitty_draws_every_picture_under_an_id() -> None:
    kitty = _ways.named("kitty")
    # The one given (an animation's frames, a live figure's redraws) ...
    given = kitty_commands(kitty.draw(pixels(4, 4), (4, 4), image_id=77))
    assert given[0][0]["i"] == "77"
    # ... else one of its own each time: a terminal that takes a picture without an id for
    # picture 0 would replace the last with it, and one under a reused id would too.
    ids = [int(kitty_commands(kitty.draw(pixels(4, 4), (4, 4)))[0][0]["i"]) for _ in range(20)]
    assert len(set(ids)) == len(ids)
    assert all(0 < image_id < 1 << 32 for image_id in ids)


@pytest.mark.parametrize(("channels", "mode"), [(3, "RGB"), (4, "RGBA")], ids=["rgb", "rgba"])
def test_iterm2_sends_a_png_of_the_pixels(channels: int, mode: str) -> None:
    data = pixels(50, 20, channels)
    drawn = _ways.named("iterm2").draw(data, (50, 20))
    found = re.fullmatch(rb"\x1b\]1337;File=([^:]*):([A-Za-z0-9+/=]+)\x07", drawn)
    assert found, drawn[:80]
    png = base64.b64decode(found[2])
    arguments = dict(item.split("=") for item in found[1].decode().split(";"))
    assert arguments == {"inline": "1", "size": str(len(png)), "width": "50px",
                         "height": "20px"}  # fmt: skip
    image = Image.open(io.BytesIO(png))
    assert (image.mode, image.size, image.tobytes()) == (mode, (50, 20), data)


SGR_CELL = re.compile(r"(?:\x1b\[([\d;]+)m)?([^\x1b])")


def read_cells(text: str) -> tuple[list[list[tuple[str, str, str]]], list[str]]:
    """Each line's cells as (symbol, foreground, background), the colours as the SGR last
    set them (38;2;r;g;b or 38;5;n, 48;...), and each line's ending."""
    lines, endings = [], []
    for line in text.split("\r\n"):
        body = line.removesuffix("\x1b[0m")
        endings.append(line[len(body) :])
        cells, fg, bg = [], "", ""
        at = 0
        for match in SGR_CELL.finditer(body):
            assert match.start() == at, body[at:]
            at = match.end()
            for code in re.findall(r"[34]8;(?:2;\d+;\d+;\d+|5;\d+)", match[1] or ""):
                fg, bg = (code, bg) if code.startswith("3") else (fg, code)
            cells.append((match[2], fg, bg))
        assert at == len(body), body[at:]
        lines.append(cells)
    return lines, endings


@pytest.mark.parametrize("height", [12, 9], ids=["whole-cells", "part-cells"])
def test_cells_draw_each_row_of_cells_as_a_line_in_24_bit_colour(height: int) -> None:
    lines, endings = read_cells(
        _ways.named("blocks", truecolor=True).draw(pixels(7, height), (7, height)).decode()
    )
    # Two pixels across and six down a cell, a part cell drawn whole.
    assert len(lines) == 2 and all(len(cells) == 4 for cells in lines)
    assert endings == ["\x1b[0m"] * len(lines)  # reset at every line's end
    assert all(re.fullmatch(r"38;2;\d+;\d+;\d+", fg) for _, fg, _ in lines[0][:1])


def test_cells_in_256_colours_use_the_nearest_palette_entry() -> None:
    # Red over a grey near black: an upper half block, in the palette's red and first grey.
    data = bytes([255, 0, 0] * 6 + [10, 10, 12] * 6)
    lines, _ = read_cells(_ways.named("blocks", truecolor=False).draw(data, (2, 6)).decode())
    assert lines == [[("\u2580", "38;5;196", "48;5;232")]]


def terminal_state(data: bytes) -> tuple[bool, bool, bool]:
    """After reading `data`: whether a terminal is inside a control string (DCS, APC, OSC)
    or an escape sequence, inside a kitty transfer awaiting more chunks, and whether text
    attributes are left set."""
    in_string = escape = csi = in_transfer = attributes = False
    string = bytearray()
    for byte in data:
        if in_string:
            if escape:
                escape = False
                if byte == ord("\\"):
                    in_string = False
                    if string.startswith(b"G"):
                        keys = string[1:].split(b";")[0]
                        in_transfer = b"m=1" in keys.split(b",")
                    continue
            if byte == 0x1B:
                escape = True
            elif byte == 0x07 and string.startswith(b"]"):
                in_string = False
            else:
                string.append(byte)
        elif csi:
            string.append(byte)
            if 0x40 <= byte <= 0x7E:
                csi = False
                if byte == ord("m"):
                    attributes = string[:-1] not in (b"", b"0")
        elif escape:
            escape = False
            if byte in b"P_]":
                in_string, string = True, bytearray(b"" if byte != ord("]") else b"]")
                if byte == ord("_"):
                    string = bytearray()
            elif byte == ord("["):
                csi, string = True, bytearray()
        elif byte == 0x1B:
            escape = True
    return in_string or escape or csi, in_transfer, attributes


def test_terminal_state_reads_whole_drawings_as_closed() -> None:
    for name in _ways.NAMES:
        drawn = _ways.named(name).draw(pixels(5, 4), (5, 4))
        assert terminal_state(drawn) == (False, False, False), name


@pytest.mark.parametrize("name", _ways.NAMES)
@pytest.mark.parametrize("wrapped", [False, True], ids=["plain", "tmux"])
def test_a_drawing_cut_anywhere_is_ended(name: str, wrapped: bool) -> None:
    way = _ways.named(name)
    # Several of kitty's chunks: noise compresses little.
    size = (60, 60) if name == "kitty" else (4, 3)
    data = way.draw(random.Random(1).randbytes(size[0] * size[1] * 3), size)
    closer = way.closer
    if wrapped:
        data, closer = _tmux.passthrough(data), _tmux.passthrough_closer(way.closer)
    step = max(1, len(data) // 3000)
    cuts = sorted({*range(0, len(data), step), *range(len(data) - 8, len(data))})
    for cut in cuts:
        ended = data[:cut] + closer(data[:cut])
        if wrapped:
            ended = tmux_forwards(ended)
        assert terminal_state(ended) == (False, False, False), (cut, ended[-40:])


def tmux_forwards(data: bytes) -> bytes:
    """What tmux hands the outer terminal from a passthrough sequence, however it ends."""
    body = data.removeprefix(_tmux.PASSTHROUGH_HEADER)
    return re.sub(rb"\x1b(.)", lambda m: b"\x1b" if m[1] == b"\x1b" else b"", body, flags=re.S)


@pytest.mark.parametrize(
    ("asked", "environment", "chosen"),
    [(None, None, None), (None, "", None), ("kitty", None, "kitty"), (None, "blocks", "blocks"),
     ("sixel", "kitty", "sixel"), ("auto", "kitty", None), (None, "auto", None),
     # The environment's in any case; a name asked for never reads it.
     (None, "Kitty", "kitty"), (None, " ITERM2 ", "iterm2"), (None, "AUTO", None),
     ("sixel", "bogus", "sixel")],
)  # fmt: skip
def test_the_way_asked_for(monkeypatch, asked, environment, chosen) -> None:
    if environment is None:
        monkeypatch.delenv("TAVRINE_PROTOCOL", raising=False)
    else:
        monkeypatch.setenv("TAVRINE_PROTOCOL", environment)
    assert _ways.requested(asked) == chosen


def test_a_wrong_way_asked_for_is_refused() -> None:
    with pytest.raises(ValueError) as raised:
        _ways.requested("png")
    assert str(raised.value) == "protocol='png' is not one of auto, sixel, kitty, iterm2, blocks"


def test_wrong_symbols_are_refused_before_anything_is_read() -> None:
    with pytest.raises(ValueError, match="no such class of symbols: 'braille'"):
        tavrine.show("no such file.png", protocol="blocks", symbols="half+braille")


def test_a_wrong_way_in_the_environment_is_said_once_and_ignored(monkeypatch, request) -> None:
    # Said once a process: a value of this test's own, said by no other test.
    value = f"bogus-{request.node.name}"
    monkeypatch.setenv("TAVRINE_PROTOCOL", value)
    said: list[str] = []
    assert [_ways.requested(None, said.append) for _ in range(3)] == [None] * 3
    assert said == [
        f"TAVRINE_PROTOCOL={value!r} is not a way of drawing: auto, sixel, kitty, iterm2,"
        " blocks; ignored"
    ]


def test_show_warns_once_of_a_wrong_way_in_the_environment(monkeypatch, request) -> None:
    value = f"bogus-{request.node.name}"
    monkeypatch.setenv("TAVRINE_PROTOCOL", value)
    drawn = io.BytesIO()
    with pytest.warns(UserWarning, match=f"TAVRINE_PROTOCOL={value!r} is not a way") as said:
        for _ in range(2):
            tavrine.show(np.zeros((6, 6, 3), np.uint8), file=drawn)
    assert len(said) == 1 and said[0].filename == __file__
    assert drawn.getvalue().startswith(b"\x1bPq")


def stripes_in_cells_by_show(image: Image.Image) -> str:
    out = io.BytesIO()
    tavrine.show(image, protocol="blocks", file=out, width=32)  # four cells of 8 x 16
    return out.getvalue().decode()


def stripes_in_cells_by_rich(image: Image.Image) -> str:
    from rich.console import Console

    from tavrine.rich import Picture

    console = Console(file=io.StringIO(), width=20, color_system="truecolor")
    console.print(Picture(image, width=4), end="")
    return console.file.getvalue()


@pytest.mark.parametrize(
    "draw", [stripes_in_cells_by_show, stripes_in_cells_by_rich], ids=["show", "rich"]
)
def test_text_cells_take_the_area_mean_of_the_pixels_they_cover(
    monkeypatch: pytest.MonkeyPatch, draw
) -> None:
    # One-pixel black and white stripes, 24 x 12, in four cells: 8 x 6 sub-pixels, three
    # stripes to each, whose mean is 85 or 170 in turn. LANCZOS's ringing gives greys
    # from 113 to 142 instead, and the cells would lose the stripes.
    monkeypatch.setenv("COLORTERM", "truecolor")
    stripes = np.zeros((12, 24, 3), np.uint8)
    stripes[:, 1::2] = 255
    colours = set(re.findall(r"[34]8;2;(\d+);\1;\1", draw(Image.fromarray(stripes))))
    assert colours == {"85", "170"}
