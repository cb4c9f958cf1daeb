"""tavrine.textual.Picture under Textual's pilot: where it draws, and when it draws again."""

from __future__ import annotations

import asyncio
import functools
import json
import re
import sys
import threading
import time
from collections.abc import Callable, Coroutine
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import DATA, xterm_screenshot
from PIL import Image
from rich.color import Color
from test_xterm import SCALED_FLOOR_DB, TEXT_ORIGIN
from textual.app import App, ComposeResult
from textual.containers import Container, VerticalScroll
from textual.geometry import Region
from textual.screen import Screen
from textual.widgets import Label

import tavrine.textual
from tavrine import _terminal
from tavrine.rich import CELLS
from tavrine.textual import Picture, fitted, rectangles, tiles

COFFEE = DATA / "coffee.png"  # 150 x 100
CELL = (6, 13)
SIXEL_TERMINAL = _terminal.Terminal(sixel=True, rows=24, columns=80, cell=CELL)
PIECE = re.compile(r'\x1b\[(\d+);(\d+)H\x1bPq"1;1;(\d+);(\d+)')


class Viewer(App[None]):
    CSS = "Container { border: round white; }"

    def compose(self) -> ComposeResult:
        with Container():
            yield Picture(COFFEE)


def drawn_cells(written: list[str]) -> set[tuple[int, int]]:
    """The screen cells the pieces written cover."""
    cells = set()
    for data in written:
        for row, column, width, height in PIECE.findall(data):
            left, top = int(column) - 1, int(row) - 1
            assert int(width) % CELL[0] == 0 and int(height) % CELL[1] == 0
            for y in range(top, top + int(height) // CELL[1]):
                for x in range(left, left + int(width) // CELL[0]):
                    cells.add((x, y))
    return cells


def region_cells(region: Region) -> set[tuple[int, int]]:
    return {(x, y) for y in range(region.y, region.bottom) for x in range(region.x, region.right)}


def run(test: Callable[..., Coroutine[Any, Any, None]]) -> Callable[..., None]:
    """An async test run to its end in an event loop of its own."""

    @functools.wraps(test)
    def synchronous(*args: Any, **kwargs: Any) -> None:
        asyncio.run(test(*args, **kwargs))

    return synchronous


async def until(pilot: Any, condition: Callable[[], object], timeout: float = 60) -> None:
    """Lets the app run until `condition` holds: as long as a slow machine needs."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the app never got there"
        await pilot.pause(0.05)


async def first_drawing(pilot: Any, written: list[str]) -> None:
    """Until the picture is first drawn: its pieces are encoded off Textual's loop."""
    await until(pilot, lambda: written)


def asked_already(monkeypatch: pytest.MonkeyPatch, facts: _terminal.Terminal) -> None:
    """The terminal taken as asked already in this process, `facts` its answers."""
    monkeypatch.setattr(_terminal, "asked", lambda: True)
    monkeypatch.setattr(_terminal, "terminal", lambda: facts)


@pytest.fixture
def written(monkeypatch: pytest.MonkeyPatch) -> list[str]:
    """What the pictures write to the terminal, on a sixel terminal of 6 x 13 cells."""
    asked_already(monkeypatch, SIXEL_TERMINAL)
    out: list[str] = []
    monkeypatch.setattr(Picture, "_write_to_terminal", lambda self, data: out.append(data))
    return out


@run
async def test_the_picture_fills_the_content_and_returns_after_a_notification(
    written: list[str],
) -> None:
    app = Viewer()
    async with app.run_test(size=(40, 12), notifications=True) as pilot:
        await first_drawing(pilot, written)
        picture = app.query_one(Picture)
        content = region_cells(picture.content_region)
        assert picture.content_region == Region(1, 1, 38, 10)  # inside the border
        assert drawn_cells(written) == content
        written.clear()
        app.notify("over the picture", timeout=600)  # taken away below, not timed out
        await until(pilot, lambda: app.screen.query("Toast"))
        toast = app.screen.query_one("Toast")
        under_toast = region_cells(toast.region) & content
        beside = (toast.region.x - 1, toast.region.y)
        assert under_toast and beside in content
        # Whatever is drawn while the notification shows leaves its cells alone, and
        # not those beside it.
        await until(pilot, lambda: beside in drawn_cells(written))
        assert not drawn_cells(written) & under_toast
        written.clear()
        app.clear_notifications()
        await until(
            pilot, lambda: not app.screen.query("Toast") and under_toast <= drawn_cells(written)
        )
        assert drawn_cells(written) <= content


@run
async def test_a_partial_repaint_draws_that_part_again(written: list[str]) -> None:
    app = Viewer()
    async with app.run_test(size=(40, 12)) as pilot:
        await first_drawing(pilot, written)
        picture = app.query_one(Picture)
        written.clear()
        picture.refresh(Region(5, 3, 4, 2))  # in the widget's own cells, border included
        await pilot.pause()
        repainted = region_cells(Region(5, 3, 4, 2).translate(picture.region.offset))
        assert repainted <= drawn_cells(written) <= region_cells(picture.content_region)


@run
async def test_a_screen_popped_uncovers_the_picture_drawn_again(written: list[str]) -> None:
    app = Viewer()
    async with app.run_test(size=(40, 12)) as pilot:
        await first_drawing(pilot, written)
        picture = app.query_one(Picture)
        written.clear()
        await app.push_screen(Screen())
        await pilot.pause()
        assert written == []  # nothing drawn over the screen on top
        app.pop_screen()
        await pilot.pause()
        assert drawn_cells(written) == region_cells(picture.content_region)
        written.clear()
        await picture.remove()
        await pilot.pause()
        assert written == []


class Scrolled(App[None]):
    CSS = "Picture { height: 10; }"

    def compose(self) -> ComposeResult:
        with VerticalScroll():
            yield Label("\n".join(f"line {n}" for n in range(8)))
            yield Picture(COFFEE)


async def resized(pilot: Any) -> Region:
    await pilot.resize_terminal(60, 16)
    picture = pilot.app.query_one(Picture)
    await until(pilot, lambda: picture.content_region.width == 58)  # the border inside
    return picture.content_region


async def scrolled(pilot: Any) -> Region:
    scroll = pilot.app.query_one(VerticalScroll)
    scroll.scroll_to(y=5, animate=False)
    await until(pilot, lambda: scroll.scroll_y == 5)
    # The picture's top nine rows in view below the last three lines of text, left of
    # the scrollbar's two columns.
    return pilot.app.query_one(Picture).content_region.intersection(scroll.content_region)


@pytest.mark.parametrize(
    ("app_type", "change", "shown"),
    [(Viewer, resized, Region(1, 1, 58, 14)), (Scrolled, scrolled, Region(0, 3, 78, 9))],
    ids=["resized", "scrolled"],
)
@run
async def test_a_region_moved_or_resized_is_drawn_where_it_now_is(
    written: list[str], app_type: type[App[None]], change: Any, shown: Region
) -> None:
    app = app_type()
    async with app.run_test(size=(40, 12) if app_type is Viewer else (80, 12)) as pilot:
        await first_drawing(pilot, written)
        written.clear()
        region = await change(pilot)
        assert region == shown
        await until(pilot, lambda: drawn_cells(written) == region_cells(region))


@run
async def test_a_resize_storm_encodes_the_size_asked_last_and_keeps_the_sizes_made(
    monkeypatch: pytest.MonkeyPatch, written: list[str]
) -> None:
    # The first encode is held until every resize is in, as a slow encode would be by
    # SIGWINCH after SIGWINCH: the sizes asked meanwhile are never encoded.
    encoded: list[tuple[int, int]] = []
    release = threading.Event()

    def held_first(way: str, pixels: bytes, size: tuple[int, int], background: Any) -> bytes:
        encoded.append(size)
        if len(encoded) == 1:
            assert release.wait(timeout=60)
        return drawn(way, pixels, size, background)

    drawn = tavrine.textual.drawn
    monkeypatch.setattr(tavrine.textual, "drawn", held_first)
    storm = [(40 + step % 25, 12 + step % 9) for step in range(1, 30)]
    first, last = (38, 10), (storm[-1][0] - 2, storm[-1][1] - 2)  # inside the border
    in_pixels = [(columns * CELL[0], rows * CELL[1]) for columns, rows in (first, last)]
    app = Viewer()
    try:
        async with app.run_test(size=(40, 12)) as pilot:
            picture = app.query_one(Picture)
            await until(pilot, lambda: encoded)
            for size in storm:
                await pilot.resize_terminal(*size)
            await until(pilot, lambda: picture.content_size == last)
            release.set()
            await until(pilot, lambda: drawn_cells(written) == region_cells(picture.content_region))
            assert encoded == in_pixels
            # Back to the first size, whose piece was finished and kept: drawn, not encoded.
            written.clear()
            await pilot.resize_terminal(40, 12)
            await until(pilot, lambda: drawn_cells(written) == region_cells(picture.content_region))
            assert encoded == in_pixels
    finally:
        release.set()


@run
async def test_on_a_terminal_without_sixel_it_is_text_cells(
    monkeypatch: pytest.MonkeyPatch, written: list[str]
) -> None:
    asked_already(monkeypatch, _terminal.Terminal(sixel=False, cell=CELL))
    app = Viewer()
    async with app.run_test(size=(40, 12)) as pilot:
        await pilot.pause()
        picture = app.query_one(Picture)
        assert written == []
        fill = Color.from_rgb(*picture._fill())
        for y in range(10):
            line = picture.render_line(y)
            assert len(line.text) == 38
            cells = [segment.style for segment in line for _ in segment.text]
            margin = [style.color == style.bgcolor == fill for style in cells]
            # 150 x 100 in 38 x 10 cells of 6 x 13 pixels: 195 x 130 pixels, 32.5
            # columns, 65 of the 76 half columns, in the middle from the fifth: a column
            # that is half margin is drawn as the picture's edge.
            assert margin == [True] * 2 + [False] * 33 + [True] * 3


@run
async def test_cells_claimed_too_large_to_hold_in_pixels_are_text_cells(
    monkeypatch: pytest.MonkeyPatch, written: list[str]
) -> None:
    # 38 x 10 cells of 1,000 x 1,000 pixels: 380 million pixels, more than a picture may have.
    facts = _terminal.Terminal(sixel=True, rows=24, columns=80, cell=(1000, 1000))
    asked_already(monkeypatch, facts)
    app = Viewer()
    async with app.run_test(size=(40, 12)) as pilot:
        await pilot.pause()
        picture = app.query_one(Picture)
        assert picture.drawing.way == CELLS
        line = picture.render_line(0).text
        assert len(line) == 38 and line.strip()
        assert written == []


@run
async def test_imported_while_an_app_runs_it_asks_the_terminal_nothing(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setattr(_terminal, "asked", lambda: False)

    def no_questions() -> _terminal.Terminal:
        raise AssertionError("the terminal was asked while the app read it")

    monkeypatch.setattr(_terminal, "terminal", no_questions)

    class Late(App[None]):
        def compose(self) -> ComposeResult:
            yield Label("first")
            yield Picture(COFFEE)

    async with Late().run_test(size=(40, 12)) as pilot:
        await pilot.pause()
        assert pilot.app.query_one(Picture).drawing.way == "cells"


@pytest.mark.parametrize(
    ("size", "room", "expected"),
    [
        ((150, 100), (300, 100), ((150, 100), (75, 0))),
        ((150, 100), (600, 800), ((600, 400), (0, 200))),
        ((1, 1000), (10, 10), ((1, 10), (4, 0))),
    ],
    ids=["wide room", "scaled up", "thin"],
)
def test_fitted(size, room, expected) -> None:
    assert fitted(size, room) == expected


def test_rectangles_of_cells_left_by_a_corner() -> None:
    # Four rows of six cells, the bottom right two by two covered.
    cells = {(x, y) for y in range(4) for x in range(6)} - {(4, 2), (5, 2), (4, 3), (5, 3)}
    assert rectangles(cells) == [(0, 0, 6, 2), (0, 2, 4, 2)]
    # A terminal taking at most 4 x 3 cells at once.
    assert tiles((1, 0, 6, 4), 4, 3) == [(1, 0, 4, 3), (5, 0, 2, 3), (1, 3, 4, 1), (5, 3, 2, 1)]


@run
async def test_a_widget_larger_than_the_terminal_takes_is_drawn_in_tiles(
    monkeypatch: pytest.MonkeyPatch, written: list[str]
) -> None:
    limited = _terminal.Terminal(sixel=True, cell=CELL, max_size=(120, 65))  # 20 x 5 cells
    asked_already(monkeypatch, limited)
    app = Viewer()
    async with app.run_test(size=(40, 12)) as pilot:
        await first_drawing(pilot, written)
        sizes = {(int(w), int(h)) for data in written for _, _, w, h in PIECE.findall(data)}
        assert all(w <= 120 and h <= 65 for w, h in sizes)
        assert drawn_cells(written) == region_cells(app.query_one(Picture).content_region)


@run
async def test_through_tmux_each_piece_says_where_it_goes_beyond_it(
    monkeypatch: pytest.MonkeyPatch, written: list[str]
) -> None:
    pane = _terminal.Terminal(
        sixel=True, cell=CELL, tmux=True, passthrough=True, pane_origin=(5, 40)
    )
    asked_already(monkeypatch, pane)
    app = Viewer()
    async with app.run_test(size=(40, 12)) as pilot:
        await first_drawing(pilot, written)
        (data,) = written
        assert data.startswith("\x1bPtmux;") and data.endswith("\x1b\\")
        inner = data.removeprefix("\x1bPtmux;").removesuffix("\x1b\\").replace("\x1b\x1b", "\x1b")
        # The content's top left cell, (1, 1) in the pane, from 1 in the outer terminal.
        assert inner.startswith("\x1b7\x1b[7;42H\x1bPq")


KITTY_PICTURE = re.compile(r"\x1b_Gq=2,a=T,f=24,o=z,s=\d+,v=\d+,i=(\d+)")
KITTY_DELETE = re.compile(r"\x1b_Ga=d,d=I,i=(\d+),q=2")


@run
async def test_kitty_pictures_are_deleted_when_drawn_again_and_when_the_widget_goes(
    monkeypatch: pytest.MonkeyPatch, written: list[str]
) -> None:
    asked_already(monkeypatch, _terminal.Terminal(kitty=True, cell=CELL))
    app = Viewer()
    async with app.run_test(size=(40, 12)) as pilot:
        await first_drawing(pilot, written)
        picture = app.query_one(Picture)
        first = KITTY_PICTURE.findall("".join(written))
        assert first and not KITTY_DELETE.findall("".join(written))
        written.clear()
        picture.refresh()
        await pilot.pause()
        assert KITTY_DELETE.findall("".join(written)) == first
        second = KITTY_PICTURE.findall("".join(written))
        assert second and not set(second) & set(first)
        written.clear()
        await picture.remove()
        await pilot.pause()
        assert KITTY_DELETE.findall("".join(written)) == second
        assert not KITTY_PICTURE.findall("".join(written))


# --- In a real sixel xterm ---

APP_SCRIPT = """
import json, sys
from pathlib import Path
from textual.app import App
from textual.containers import Container
import tavrine
from tavrine.textual import Picture

photo, done, kept = sys.argv[1:4]

class Viewer(App):
    CSS = "Container { border: round white; }"
    notified = False
    dismissed = 0

    def compose(self):
        with Container():
            yield Picture(photo)

    def on_mount(self):
        self.notify("a notification over the picture", timeout=1)
        self.set_interval(0.1, self.watch_notification)

    def watch_notification(self):
        if self.screen.query("Toast"):
            self.notified = True
        elif self.notified:
            # A tick after the notification went, once the frame after it is out.
            self.dismissed += 1
            if self.dismissed == 2:
                self.call_after_refresh(self.done)

    def done(self):
        content = self.query_one(Picture).content_region
        with open(kept, "w") as file:
            json.dump({"content": list(content), "cell": tavrine.terminal().cell}, file)
        Path(done).touch()

Viewer().run()
"""


def test_xterm_shows_the_picture_whole_again_after_a_notification(
    display: str, tmp_path: Path
) -> None:
    script = tmp_path / "viewer.py"
    script.write_text(APP_SCRIPT)
    kept = tmp_path / "kept.json"
    command = f"{sys.executable} {script} {COFFEE} {tmp_path / 'done'} {kept}"
    shot = np.asarray(xterm_screenshot(display, command, tmp_path), dtype=np.float64)
    facts = json.loads(kept.read_text())
    x, y, columns, rows = facts["content"]
    cell_width, cell_height = facts["cell"]
    size, offset = fitted((150, 100), (columns * cell_width, rows * cell_height))
    expected = Image.open(COFFEE).convert("RGB").resize(size, Image.Resampling.LANCZOS)
    left = TEXT_ORIGIN + x * cell_width + offset[0]
    top = TEXT_ORIGIN + y * cell_height + offset[1]
    region = shot[top : top + size[1], left : left + size[0]]
    mse = float(np.mean((region - np.asarray(expected, dtype=np.float64)) ** 2))
    assert 10 * np.log10(255**2 / max(mse, 1e-9)) > SCALED_FLOOR_DB
