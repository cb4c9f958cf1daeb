# ruff: noqa: F811 (the `screen` fixture is test_matplotlib's, taken here as an argument)
"""Figures redrawn in place in interactive mode: the cursor moves that draw over the last
picture while nothing was printed after it, the fall back to printing below, redraws
held to what the terminal keeps up with, and a plt.pause loop in real terminals."""

from __future__ import annotations

import functools
import math
import re
import signal
import sys
import textwrap
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import matplotlib.pyplot as plt
import numpy as np
import pytest
from conftest import kitty_running, run_python, settled_screenshot, wait_until_done, xterm_running
from matplotlib.animation import ArtistAnimation, FuncAnimation
from PIL import Image
from test_matplotlib import Screen, screen, set_facts  # noqa: F401

import tavrine
from tavrine import _live, _terminal
from tavrine import matplotlib as backend

# A 300 x 200 figure in cells of 10 x 20: 34 bands of six pixels, 204 pixels, 11 rows.
ROWS = 11
BELOW = f"\x1b8\x1b[{ROWS}B\r".encode()
IN_PLACE = f"\x1b[?2026h\x1b[{ROWS}A\r\x1b7".encode()
# A picture's stream, wrapped for tmux or not.
FRAME = re.compile(rb"\x1bP(?:tmux;\x1b\x1bP)?[0-9;]*q.*?\x1b\\(?:\x1b\\)?", re.DOTALL)


class Cursor:
    """Plays the terminal's answers to where the cursor is: `at`, as the test moves it."""

    def __init__(self) -> None:
        # Under the picture, the row free below it left as it is.
        self.at: tuple[int, int] | None = (17, 1)
        self.asked = 0

    def __call__(self) -> tuple[int, int] | None:
        self.asked += 1
        return self.at


@pytest.fixture
def cursor(monkeypatch: pytest.MonkeyPatch) -> Iterator[Cursor]:
    played = Cursor()
    monkeypatch.setattr(_terminal, "cursor_position", played)
    # Every redraw due at once, whatever the machine's speed.
    monkeypatch.setattr(_live, "REDRAW_SHARE", 1.0)
    yield played


def changed_figure() -> None:
    plt.plot(np.random.default_rng(len(plt.gca().lines)).random(5))


@pytest.mark.parametrize("tmux", [False, True], ids=["plain", "tmux"])
def test_a_changed_figure_is_drawn_over_its_last_picture(
    screen: Screen, cursor: Cursor, monkeypatch: pytest.MonkeyPatch, tmux: bool
) -> None:
    if tmux:
        set_facts(monkeypatch, tmux=True, passthrough=True, background=(255, 255, 255))
    plt.ion()
    with screen.as_stdout():
        plt.figure(figsize=(3, 2))
        plt.show()
        first = screen.output()
        for _ in range(3):
            changed_figure()
            plt.show()
    output = screen.output()[len(first) :]
    # Made room for the picture and two rows, drawn, the cursor left below with one free.
    assert first.startswith(b"\r" + b"\n" * ROWS + f"\x1b[{ROWS}A".encode())
    assert first.endswith(BELOW + b"\n\x1b[A")
    # Each redraw: up to the picture's corner, drawn, back below, in one update.
    frames = FRAME.split(output)
    assert len(frames) == 4
    assert frames[0] == IN_PLACE
    for between in frames[1:-1]:
        assert between == BELOW + b"\x1b[?2026l" + IN_PLACE
    assert frames[-1] == BELOW + b"\x1b[?2026l"


@pytest.mark.parametrize(
    "after",
    [(18, 1), (17, 9), None],
    ids=["a-line-printed", "text-on-the-free-row", "no-answer"],
)
def test_a_figure_is_printed_below_when_anything_came_after_it(
    screen: Screen, cursor: Cursor, after: tuple[int, int] | None
) -> None:
    plt.ion()
    with screen.as_stdout():
        plt.figure(figsize=(3, 2))
        plt.show()
        first = screen.output()
        cursor.at = after
        changed_figure()
        plt.show()
    again = screen.output()[len(first) :]
    assert IN_PLACE not in again
    assert again.count(b"\x1bPq") == 1
    assert b"\x1b[?2026h" not in again
    assert again.endswith(BELOW + b"\n\x1b[A")


def test_redraws_asked_for_faster_than_the_terminal_draws_wait(
    screen: Screen, cursor: Cursor, monkeypatch: pytest.MonkeyPatch
) -> None:
    plt.ion()
    with screen.as_stdout():
        plt.figure(figsize=(3, 2))
        plt.show()
        monkeypatch.setattr(_live, "REDRAW_SHARE", 1e-9)  # a terminal ever so slow
        changed_figure()
        plt.show()  # the first redraw is drawn, the next ones wait
        for _ in range(5):
            changed_figure()
            plt.show()
        waited = screen.output()
        backend._draw_waiting()  # as at the end of the program
    output = screen.output()
    assert waited.count(b"\x1bPq") == 2
    # The figure's last state, drawn in place.
    assert output[len(waited) :].startswith(IN_PLACE)
    assert output.count(b"\x1bPq") == 3


def test_a_pause_ends_with_its_figure_drawn_however_slow_the_terminal(
    screen: Screen, cursor: Cursor, monkeypatch: pytest.MonkeyPatch
) -> None:
    plt.ion()
    with screen.as_stdout():
        plt.figure(figsize=(3, 2))
        plt.show()
        monkeypatch.setattr(_live, "REDRAW_SHARE", 1e-9)
        for _ in range(3):
            changed_figure()
            plt.pause(0.001)
        paused = screen.output()
        backend._draw_waiting()
    # Each pause's state drawn in place by its end; nothing left for the program's end.
    frames = FRAME.split(paused)
    assert len(frames) == 5 and all(between.endswith(IN_PLACE) for between in frames[1:-1])
    assert screen.output() == paused


def test_a_waiting_figure_printed_since_is_not_printed_again_at_the_end(
    screen: Screen, cursor: Cursor, monkeypatch: pytest.MonkeyPatch
) -> None:
    plt.ion()
    with screen.as_stdout():
        figure = plt.figure(figsize=(3, 2))
        plt.show()
        monkeypatch.setattr(_live, "REDRAW_SHARE", 1e-9)
        changed_figure()
        plt.show()
        changed_figure()
        plt.show()  # waits
        tavrine.show(figure)  # printed as it is now, by the program
        shown = screen.output()
        backend._draw_waiting()
    assert screen.output() == shown


def test_a_figure_shown_in_a_script_is_not_live(screen: Screen, cursor: Cursor) -> None:
    with screen.as_stdout():
        plt.figure(figsize=(3, 2))
        plt.show()
    assert screen.output().endswith(BELOW)
    assert cursor.asked <= 1  # at most whether the cursor is at the start of a line


LOOP = """
    import sys
    import matplotlib
    matplotlib.use("module://tavrine.matplotlib")
    import matplotlib.pyplot as plt
    from tavrine import _live

    steps, pause = int(sys.argv[1]), float(sys.argv[2])
    # As a terminal slower than the pauses makes redraws wait, whatever this one's speed.
    _live.REDRAW_SHARE = float(sys.argv[3])
    plt.ion()
    figure = plt.figure(figsize=(3, 2), dpi=100)
    axes = figure.add_axes((0, 0, 1, 1))
    axes.set_axis_off()
    for step in range(steps):
        axes.clear()
        axes.set_axis_off()
        red = step * 67 % 226
        axes.imshow([[(red, 40, 255 - red)]], aspect="auto")
        plt.pause(pause)
    print("PROMPT")
"""


def step_colour(step: int) -> np.ndarray:
    """The loop's colour at `step`: far from the step's before it."""
    red = step * 67 % 226
    return np.array([red, 40, 255 - red])


@dataclass(frozen=True)
class RealTerminal:
    """A terminal the loop runs in, 80 x 24 cells at the screen's top left corner."""

    running: Callable[[str, str, Path], AbstractContextManager[Path]]
    corner: int  # pixels from the screen's corner to the first cell's, across and down
    cell: tuple[int, int]


REAL_TERMINALS = {
    "xterm-sixel": RealTerminal(xterm_running, 3, (6, 13)),
    # No graphics: text cells, half blocks in 24-bit colour.
    "xterm-cells": RealTerminal(functools.partial(xterm_running, sixel=False), 3, (6, 13)),
    "kitty": RealTerminal(kitty_running, 0, (9, 20)),
}


@pytest.mark.parametrize(
    ("steps", "pause", "share"),
    # Pauses long enough for every redraw; and too short for any, which then wait.
    [(10, 0.1, _live.REDRAW_SHARE), (40, 0.05, 1e-9)],
    ids=["10-pauses", "40-short-pauses"],
)
@pytest.mark.parametrize("terminal", REAL_TERMINALS.values(), ids=REAL_TERMINALS.keys())
def test_pauses_leave_one_picture_of_the_last_frame(
    display: str, tmp_path: Path, terminal: RealTerminal, steps: int, pause: float, share: float
) -> None:
    script = tmp_path / "loop.py"
    script.write_text(textwrap.dedent(LOOP))
    command = f"{sys.executable} {script} {steps} {pause} {share}"
    with terminal.running(display, command, tmp_path) as done:
        wait_until_done(done, "the terminal")
        shot = np.asarray(settled_screenshot(display, tmp_path), dtype=float)
    corner, (cell_width, cell_height) = terminal.corner, terminal.cell
    right, foot = corner + 80 * cell_width, corner + 24 * cell_height
    background = shot[foot - 1, right - 1]
    # The picture, 300 x 200, where the first one went: the top of the window.
    picture = shot[corner + 8 : corner + 192, corner + 8 : corner + 292]
    assert np.abs(picture.mean(axis=(0, 1)) - step_colour(steps - 1)).max() < 10
    assert picture.std(axis=(0, 1)).max() < 10
    # Nothing beside it; on the row under it the text printed after the loop; then,
    # past the cursor's row, nothing else to the window's foot.
    assert np.abs(shot[corner : corner + 200, corner + 304 : right] - background).max() < 8
    text = corner + math.ceil(200 / cell_height) * cell_height
    assert np.abs(shot[text : text + cell_height, corner : corner + 60] - background).max() > 100
    assert np.abs(shot[text + 2 * cell_height : foot, corner:right] - background).max() < 8


# --- Animations ---


def line_animation(kind: str, repeat: bool, on_frame: Any = None) -> tuple[Any, Any]:
    figure = plt.figure(figsize=(3, 2))
    axes = figure.add_subplot()
    axes.set_ylim(0, 5)
    if kind == "artists":
        frames = [axes.plot([0, 1], [i, i], color="C0") for i in range(4)]
        return figure, ArtistAnimation(figure, frames, interval=10, repeat=repeat, blit=True)
    (line,) = axes.plot([0, 1], [0, 0])

    def step(i: int) -> tuple[Any, ...]:
        if on_frame is not None:
            on_frame(i)
        line.set_ydata([i, i])
        return (line,)

    frames = range(4) if not repeat else None
    return figure, FuncAnimation(
        figure, step, frames=frames, interval=10, repeat=repeat, blit=True, cache_frame_data=False
    )


@pytest.mark.parametrize("kind", ["function", "artists"])
def test_an_animation_plays_in_place_until_it_ends(
    screen: Screen, cursor: Cursor, kind: str
) -> None:
    _, animation = line_animation(kind, repeat=False)
    with screen.as_stdout():
        plt.show()  # returns once the animation has played once
    frames = FRAME.split(screen.output())
    assert frames[0].startswith(b"\r" + b"\n" * ROWS)
    assert frames[1] == BELOW + b"\n\x1b[A" + IN_PLACE
    # Every frame drawn over the first picture, the cursor left below.
    assert len(frames) >= 5
    assert all(between == BELOW + b"\x1b[?2026l" + IN_PLACE for between in frames[2:-1])
    assert frames[-1] == BELOW + b"\x1b[?2026l"
    assert plt.get_fignums() == []
    assert animation is not None


@pytest.mark.parametrize("way", ["kitty", "blocks"])
def test_an_animation_plays_in_place_in_the_other_ways(
    screen: Screen, cursor: Cursor, monkeypatch: pytest.MonkeyPatch, way: str
) -> None:
    monkeypatch.setenv("TAVRINE_PROTOCOL", way)
    # A terminal that speaks the way asked, so that no warning is given for it.
    set_facts(monkeypatch, background=(255, 255, 255), kitty=way == "kitty")
    line_animation("function", repeat=False)
    with screen.as_stdout():
        plt.show()
    output = screen.output()
    assert b"\x1bP" not in output
    # Every frame after the first drawn over it, the cursor left below.
    moves = re.findall(rb"\x1b\[\?2026h\x1b\[(\d+)A\r\x1b7", output)
    assert len(moves) >= 3 and len(set(moves)) == 1
    assert output.endswith(b"\x1b8\x1b[%sB\r\x1b[?2026l" % moves[0])
    if way == "kitty":
        # The first frame is a picture of its own; each after it replaces the last under
        # the one id.
        ids = re.findall(rb"\x1b_G[^;]*,i=(\d+)", output)
        assert len(set(ids[1:])) == 1 and ids[0] not in ids[1:]
    else:
        assert output.count("\u2580".encode()) > 0


def test_ctrl_c_stops_an_animation_with_the_cursor_below(screen: Screen, cursor: Cursor) -> None:
    def interrupt(i: int) -> None:
        if i == 6:
            signal.raise_signal(signal.SIGINT)

    _, animation = line_animation("function", repeat=True, on_frame=interrupt)
    with screen.as_stdout(), pytest.raises(KeyboardInterrupt):
        plt.show()
    output = screen.output()
    assert output.endswith(BELOW + b"\x1b[?2026l")
    assert len(FRAME.findall(output)) >= 6
    assert plt.get_fignums() == []
    assert animation is not None


def test_saving_an_animation_prints_nothing(screen: Screen, tmp_path: Path) -> None:
    _, animation = line_animation("function", repeat=False)
    with screen.as_stdout():
        animation.save(tmp_path / "line.gif", writer="pillow", fps=10)
    assert screen.output() == b""
    with Image.open(tmp_path / "line.gif") as saved:
        assert saved.n_frames == 4


def test_a_closed_figure_s_animation_stops(screen: Screen, cursor: Cursor) -> None:
    plt.ion()
    with screen.as_stdout():
        figure, animation = line_animation("function", repeat=True)
        plt.show()  # drawn, and the animation's timer started
        assert backend._running
        plt.close(figure)
        assert not backend._running
        drawn = len(FRAME.findall(screen.output()))
        # A later show of another figure, until its windows would close, plays nothing.
        plt.ioff()
        plt.figure(figsize=(3, 2))
        plt.show()
    assert len(FRAME.findall(screen.output())) == drawn + 1
    assert animation is not None


@pytest.mark.parametrize("repeat", [False, True], ids=["once", "repeating"])
def test_off_a_terminal_an_animation_prints_its_first_frame_and_ends(repeat: bool) -> None:
    child = run_python(
        f"""
        import matplotlib
        matplotlib.use("module://tavrine.matplotlib")
        import matplotlib.pyplot as plt
        from matplotlib.animation import FuncAnimation

        figure = plt.figure(figsize=(2, 1), dpi=50)
        (line,) = figure.add_subplot().plot([0, 1], [0, 0])
        animation = FuncAnimation(
            figure, lambda i: line.set_ydata([i, i]), frames=None if {repeat} else range(4),
            interval=10, repeat={repeat}, cache_frame_data=False,
        )
        plt.show()
        print(plt.get_fignums(), end="")
        """,
        timeout=120,  # a bound on a hang: the repeating one played for ever
    )
    assert child.returncode == 0, child.stderr[-2000:]
    # One picture, at the figure's own size, and the figure closed.
    assert child.stdout.count("\x1bP") == 1
    assert child.stdout.startswith('\x1bPq"1;1;100;50#')
    assert child.stdout.endswith("\x1b\\[]")


def test_a_frame_of_no_pixels_is_skipped_with_one_warning(screen: Screen, cursor: Cursor) -> None:
    def resize(i: int) -> None:
        # Of no pixels for two frames, then of its size again.
        if i in (1, 2):
            figure.set_size_inches(0, 0)
        elif i == 3:
            figure.set_size_inches(3, 2)

    figure, animation = line_animation("function", repeat=False, on_frame=resize)
    with screen.as_stdout(), pytest.warns(UserWarning) as caught:
        plt.show()
    assert [str(warning.message) for warning in caught] == [
        f"figure {figure.number} is 0 x 0 pixels: not shown"
    ]
    # The first picture and the frames with pixels, each over the last.
    frames = FRAME.split(screen.output())
    assert len(frames) >= 3
    assert all(between == BELOW + b"\x1b[?2026l" + IN_PLACE for between in frames[2:-1])
    assert animation is not None
