"""Sizes without a terminal: the room in whole cells and bands, fitting, boxes of text
cells, and the area off a terminal."""

from __future__ import annotations

import io

import pytest

from tavrine import _fit, _terminal
from tavrine._ways.sixel import rows_covered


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
    where = _fit.room(_terminal.Terminal(**fields))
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
    assert _fit.fit((600, 400), *asked, area) == size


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
    assert _fit.fit((600, 400), None, None, area, **options) == size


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
    assert _fit.box_area(box, (10, 20), window) == area


def test_picture_area_is_none_off_a_terminal() -> None:
    assert _fit.picture_area(io.BytesIO()) is None
