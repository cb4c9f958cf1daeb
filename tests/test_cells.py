"""Text cells from the compiled chooser, `tavrine._cells`: the cells rendered back to
pixels exactly (each symbol's pattern from its Unicode name, as bench/cells.py renders
them), each cell's choice the best its symbols allow, the symbols narrowed, the 256-colour
palette, and the checks on what it is given."""

from __future__ import annotations

import time
import unicodedata
from pathlib import Path

import numpy as np
import pytest
from cells import (
    SYMBOLS,
    at_cells,
    chafa_cells,
    palette_colour,
    pictures,
    psnr,
    render_back,
    symbol_pattern,
    tavrine_cells,
)
from conftest import photograph, require_tools
from PIL import Image

from tavrine import _cells
from tavrine._ways.cells import Cells, symbol_set

# Every symbol the chooser may draw, from its Unicode name.
BLOCKS = [" ", "\u2588", "\u2580", "\u2584", "\u258c", "\u2590"]
QUADRANTS = [chr(code) for code in range(0x2596, 0x25A0)]
SEXTANTS = [chr(code) for code in range(0x1FB00, 0x1FB3C)]
EVERY_SYMBOL = BLOCKS + QUADRANTS + SEXTANTS


def drawn(pixels: np.ndarray, symbols: str = "all", truecolor: bool = True) -> str:
    height, width = pixels.shape[:2]
    way = Cells(truecolor, symbol_set(symbols))
    data = np.ascontiguousarray(pixels, dtype=np.uint8).tobytes()
    return way.draw(data, (width, height)).decode()


def symbols_in(text: str) -> set[str]:
    return {character for character in text if character in EVERY_SYMBOL}


def test_the_symbols_are_the_patterns_their_names_say() -> None:
    # The render-back's own reading, checked on a few names: it is what the rest relies on.
    assert unicodedata.name(SEXTANTS[0]) == "BLOCK SEXTANT-1"
    expected = {
        "\u2580": [[1, 1]] * 3 + [[0, 0]] * 3,
        "\u2590": [[0, 1]] * 6,
        "\u259a": [[1, 0]] * 3 + [[0, 1]] * 3,  # upper left and lower right
        "\U0001fb00": [[1, 0]] * 2 + [[0, 0]] * 4,  # sextant 1
        "\U0001fb3b": [[0, 1]] * 2 + [[1, 1]] * 4,  # sextants 2 to 6
    }
    for symbol, pattern in expected.items():
        assert symbol_pattern(symbol).astype(int).tolist() == pattern, hex(ord(symbol))
    # 74 distinct patterns, and with the space and the full block all 64 two-by-three
    # splits and the 16 two-by-two ones (the halves among both).
    assert len({symbol_pattern(symbol).tobytes() for symbol in EVERY_SYMBOL}) == 76


def test_each_symbol_s_pattern_is_drawn_back_exactly() -> None:
    # One cell a symbol, in two colours of its own: the chooser finds each one (or its
    # complement, the colours swapped), and the cells render back to the very pixels.
    rng = np.random.default_rng(7)
    cells = []
    for symbol in EVERY_SYMBOL:
        front, back = rng.integers(0, 256, 3), rng.integers(0, 256, 3)
        pattern = symbol_pattern(symbol)
        cells.append(np.where(pattern[..., None], front, back))
    picture = np.concatenate(cells, axis=1)
    assert picture.shape == (6, 2 * len(EVERY_SYMBOL), 3)
    text = drawn(picture)
    np.testing.assert_array_equal(render_back(text), picture)
    assert text.endswith("\x1b[0m") and "\n" not in text


def cell_errors(picture: np.ndarray, shown: np.ndarray) -> np.ndarray:
    """Each cell's squared error, over its 12 sub-pixels and 3 channels."""
    difference = (shown.astype(np.int64) - picture.astype(np.int64)) ** 2
    rows, columns = picture.shape[0] // 6, picture.shape[1] // 2
    return difference.reshape(rows, 6, columns, 2, 3).sum(axis=(1, 3, 4))


def best_errors(picture: np.ndarray, symbols: list[str]) -> np.ndarray:
    """The least squared error each cell can have in two colours over the symbols' patterns,
    each colour its part's exact mean: found by trying every pattern."""
    rows, columns = picture.shape[0] // 6, picture.shape[1] // 2
    cells = picture.astype(np.float64).reshape(rows, 6, columns, 2, 3).transpose(0, 2, 1, 3, 4)
    cells = cells.reshape(rows, columns, 12, 3)
    best = np.full((rows, columns), np.inf)
    for symbol in [" ", *symbols]:  # one colour is always drawable
        mask = symbol_pattern(symbol).reshape(12)
        error = np.zeros((rows, columns))
        for part in (mask, ~mask):
            if part.any():
                values = cells[:, :, part]
                error += ((values - values.mean(axis=2, keepdims=True)) ** 2).sum(axis=(2, 3))
        best = np.minimum(best, error)
    return best


@pytest.mark.parametrize(
    ("selector", "allowed"),
    [
        ("all", EVERY_SYMBOL),
        ("vhalf", [" ", "\u2580", "\u2584"]),
        ("hhalf", ["\u258c", "\u2590"]),
        ("half", [" ", "\u2580", "\u2584", "\u258c", "\u2590"]),
        ("quad", QUADRANTS),
        ("sextant", ["\u258c", "\u2590", *SEXTANTS]),
        ("half+quad", [" ", "\u2580", "\u2584", "\u258c", "\u2590", *QUADRANTS]),
        ("all-sextant", BLOCKS + QUADRANTS),
        ("space", [" "]),
        ("solid", ["\u2588"]),
    ],
)
def test_each_cell_is_the_best_its_symbols_allow(selector: str, allowed: list[str]) -> None:
    rng = np.random.default_rng(3)
    # Noise, and cells split in two colours along sextants' lines, which the sextants
    # draw exactly and the others as near as they can.
    noise = rng.integers(0, 256, (24, 20, 3))
    halves = np.kron(rng.integers(0, 2, (12, 20)), np.ones((2, 1), dtype=np.int64))
    split = np.where(halves[..., None] == 1, rng.integers(0, 256, 3), rng.integers(0, 256, 3))
    for picture in (noise, split):
        text = drawn(picture, selector)
        assert symbols_in(text) <= set(allowed)
        shown = render_back(text)
        # The colours are the exact means rounded: at most half a step off a channel,
        # which adds at most 12 x 3 x 0.25 to a cell's error; the chooser keeps a cell
        # uniform unless a split is ahead by more than a millionth, 2.4 at most.
        assert (cell_errors(picture, shown) <= best_errors(picture, allowed) + 9 + 2.4).all()


def test_the_set_drawn_keeps_to_the_symbols_asked_for() -> None:
    picture = np.asarray(Image.open(Path(__file__).parent / "data" / "coffee.png").convert("RGB"))
    picture = picture[:96, :100]
    cases = {
        "vhalf": {" ", "\u2580", "\u2584"},
        "half+quad": {" ", "\u2580", "\u2584", "\u258c", "\u2590", *QUADRANTS},
        "quad": set(QUADRANTS),
        "sextant": {"\u258c", "\u2590", *SEXTANTS},
        "solid": {"\u2588"},
    }
    for selector, allowed in cases.items():
        assert symbols_in(drawn(picture, selector)) <= allowed, selector
    # Everything, on a photograph: each class has its part.
    used = symbols_in(drawn(picture))
    assert used & set(SEXTANTS) and used & set(QUADRANTS) and used & {"\u2580", "\u2584"}


def test_the_chooser_beats_half_blocks_on_a_photograph() -> None:
    image = Image.open(Path(__file__).parent / "data" / "astronaut.png").convert("RGB")
    columns, rows = 64, 32
    wanted = at_cells(image, columns, rows)
    scores = {}
    for selector in ("vhalf", "half+quad", "all"):
        scores[selector] = psnr(render_back(drawn(wanted, selector)), wanted)
    # Measured: 22.6, 25.0 and 26.2 dB.
    assert scores["half+quad"] > scores["vhalf"] + 1
    assert scores["all"] > scores["half+quad"] + 1


@pytest.mark.front  # chafa and matplotlib are the machine's, whatever the build
def test_the_cells_come_closer_than_chafa_s_with_the_same_symbols(tmp_path: Path) -> None:
    require_tools("chafa")
    for name, (path, (columns, rows)) in pictures(tmp_path).items():
        if name == "chelsea":
            continue
        image = Image.open(path).convert("RGB")
        wanted = at_cells(image, columns, rows)
        ours = psnr(render_back(tavrine_cells(image, columns, rows, SYMBOLS)), wanted)
        chafa = psnr(render_back(chafa_cells(path, columns, rows, SYMBOLS, 5)), wanted)
        # Measured (bench/results.md): coffee 27.1 dB against 26.1, astronaut 24.9 against
        # 23.8, the figure 26.4 against 24.9.
        assert ours > chafa + 0.3, (name, ours, chafa)


@pytest.mark.front  # timed natively only: sanitized or emulated, it is slower by design
def test_a_full_screen_of_cells_is_chosen_in_under_20_ms() -> None:
    image = Image.open(Path(__file__).parent / "data" / "astronaut.png").convert("RGB")
    pixels = image.resize((200 * 2, 60 * 6), Image.Resampling.LANCZOS).tobytes()
    way = Cells(True)
    times = []
    for _ in range(5):
        start = time.perf_counter()
        way.draw(pixels, (400, 360))
        times.append(time.perf_counter() - start)
    # Measured: 4.5 ms at best, 7 by the median, on a machine others shared.
    assert min(times) < 0.020, times


def test_a_picture_of_part_cells_repeats_its_last_row_and_column() -> None:
    picture = np.random.default_rng(5).integers(0, 256, (7, 3, 3))
    text = drawn(picture)
    assert text.count("\r\n") == 1  # two rows of cells, two across
    padded = np.pad(picture, ((0, 5), (0, 1), (0, 0)), mode="edge")
    np.testing.assert_array_equal(render_back(text), render_back(drawn(padded)))


def test_colours_are_set_only_where_they_change() -> None:
    # A flat colour: one SGR a line, and the cells in it spaces.
    text = drawn(np.full((12, 20, 3), (10, 20, 30)))
    assert text == "\r\n".join(["\x1b[48;2;10;20;30m" + " " * 10 + "\x1b[0m"] * 2)
    # Stripes a half cell wide: the same two colours all along, set once a line, the
    # symbols turned so that they stay.
    stripes = np.zeros((6, 8, 3), dtype=np.uint8)
    stripes[:, 1::2] = 255
    assert drawn(stripes) == "\x1b[38;2;0;0;0;48;2;255;255;255m" + "\u258c" * 4 + "\x1b[0m"


@pytest.mark.parametrize(
    ("colour", "index"),
    [((0, 0, 0), 16), ((255, 255, 255), 231), ((255, 0, 0), 196), ((95, 135, 175), 67),
     ((128, 128, 128), 244), ((8, 8, 8), 232), ((238, 238, 238), 255), ((0, 95, 0), 22)],
)  # fmt: skip
def test_palette_index(colour, index: int) -> None:
    assert _cells.palette_index(*colour) == index


def test_256_colours_are_the_nearest_palette_entries() -> None:
    picture = photograph("coffee")
    pixels = np.frombuffer(picture.data, dtype=np.uint8).reshape(picture.height, picture.width, 3)
    pixels = pixels[:96, :150]
    text = drawn(pixels, truecolor=False)
    assert "38;2" not in text and "48;2" not in text
    shown = render_back(text)
    # Every colour shown is a palette entry's, and the whole stays near the 24-bit one.
    entries = {palette_colour(index) for index in range(16, 256)}
    assert {tuple(colour) for colour in shown.reshape(-1, 3)} <= entries
    assert psnr(shown, pixels) > psnr(render_back(drawn(pixels)), pixels) - 6


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ((b"\0" * 3, 0, 1, 63, True, b""), "width and height must be 1 or more"),
        ((b"\0" * 3, 2, 1, 63, True, b""), "3 bytes are fewer than 2 x 1 pixels need"),
        ((b"\0" * 3, 1, 1, 0, True, b""), "symbols must be a set of classes"),
        ((b"\0" * 3, 1, 1, 64, True, b""), "symbols must be a set of classes"),
        ((b"\0" * 3, 1 << 30, 1 << 30, 63, True, b""), "fewer than"),
    ],
    ids=["no width", "short", "no symbols", "unknown class", "huge"],
)
def test_what_the_chooser_refuses(arguments, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        _cells.draw(*arguments)
    with pytest.raises(ValueError, match=message):
        _cells.choose(*arguments[:4])


def test_choose_gives_the_cells_as_drawn() -> None:
    picture = np.random.default_rng(9).integers(0, 256, (12, 6, 3)).astype(np.uint8)
    text, colours = _cells.choose(picture.tobytes(), 6, 12, symbol_set("all"))
    assert len(text) == 6 and len(colours) == 36
    # The same cells as the stream draws, in SGR written out from the colours.
    lines = []
    for row in range(2):
        cells = []
        for column in range(3):
            at = row * 3 + column
            front, back = colours[6 * at : 6 * at + 3], colours[6 * at + 3 : 6 * at + 6]
            cells.append("\x1b[38;2;{};{};{};48;2;{};{};{}m".format(*front, *back) + text[at])
        lines.append("".join(cells))
    np.testing.assert_array_equal(render_back("\n".join(lines)), render_back(drawn(picture)))


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("all", "space solid vhalf hhalf quad sextant"),
        ("half+quad+sextant", "vhalf hhalf quad sextant"),
        ("all-sextant", "space solid vhalf hhalf quad"),
        ("-sextant-quad", "space solid vhalf hhalf"),
        ("+sextant", "space solid vhalf hhalf quad sextant"),
        ("none+vhalf", "vhalf"),
        ("Half, Quad", "vhalf hhalf quad"),
    ],
)
def test_symbol_sets_read_as_chafa_reads_them(text: str, expected: str) -> None:
    assert symbol_set(text) == sum(symbol_set(name) for name in expected.split())


@pytest.mark.parametrize(
    ("text", "message"),
    [("braille", "no such class of symbols: 'braille'"), ("half-half", "leave none"),
     ("", "leave none")],
)  # fmt: skip
def test_symbol_sets_refused(text: str, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        symbol_set(text)
