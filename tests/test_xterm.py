"""Pictures in a real xterm, a sixel one and a plain one (text cells), on a virtual X
screen, looked at through screenshots and compared against the source."""

from __future__ import annotations

import contextlib
import json
import math
import os
import subprocess
import sys
import textwrap
import time
from collections.abc import Iterator
from pathlib import Path

import numpy as np
import pytest
from conftest import (
    DATA,
    require_tools,
    settled_screenshot,
    wait_until_done,
    xterm_running,
    xterm_screenshot,
)
from PIL import Image

from tavrine import _fit

PYTHON = sys.executable
COFFEE = DATA / "coffee.png"  # 150 x 100

# Measured: the coffee photograph shows in xterm at 35 dB, as it decodes with ImageMagick
# and sixel2png; a picture scaled by the command and by the test differs a little more.
SAME_SIZE_FLOOR_DB = 32.0
SCALED_FLOOR_DB = 27.0
# Text cells sampled at each half cell's middle, against the source scaled to the cells.
CELLS_FLOOR_DB = 25.0
# The first text row's top left pixel on the screen: the window's 1-pixel frame and
# xterm's 2-pixel border.
TEXT_ORIGIN = 3


def best_match(
    screen: Image.Image, picture: Image.Image, offsets: int = 12
) -> tuple[float, int, int]:
    """The PSNR of the picture against the screen where it matches best, and that place."""
    shown = np.asarray(screen, dtype=np.float64)
    wanted = np.asarray(picture.convert("RGB"), dtype=np.float64)
    height, width = wanted.shape[:2]
    best = (0.0, 0, 0)
    for y in range(offsets):
        for x in range(offsets):
            region = shown[y : y + height, x : x + width]
            if region.shape != wanted.shape:
                continue
            mse = float(np.mean((region - wanted) ** 2))
            score = 99.0 if mse == 0 else 10 * np.log10(255**2 / mse)
            best = max(best, (score, x, y))
    return best


def test_xterm_shows_the_photograph(display: str, tmp_path: Path) -> None:
    screen = xterm_screenshot(display, f"{PYTHON} -m tavrine {COFFEE}", tmp_path)
    score, _, _ = best_match(screen, Image.open(COFFEE))
    assert score > SAME_SIZE_FLOOR_DB, score


def test_show_fits_a_large_photograph_keeping_its_top(display: str, tmp_path: Path) -> None:
    large = tmp_path / "large.png"
    Image.open(COFFEE).convert("RGB").resize((1500, 1000), Image.Resampling.LANCZOS).save(large)
    script = tmp_path / "show.py"
    script.write_text(
        textwrap.dedent("""
            import json, sys
            import tavrine
            from tavrine import _fit
            with open(sys.argv[2], "w") as area:
                json.dump(_fit.picture_area(), area)
            tavrine.show(sys.argv[1])
        """)
    )
    area_file = tmp_path / "area.json"
    # The prompt after it, on the row below the picture, must scroll nothing away.
    command = f"clear; {PYTHON} {script} {large} {area_file}; printf 'prompt$ '"
    screen = xterm_screenshot(display, command, tmp_path)
    width, height = _fit.fit((1500, 1000), None, None, tuple(eval(area_file.read_text())))
    assert height < 316 - 13  # within the 80 x 24 window, a row left
    expected = Image.open(large).resize((width, height), Image.Resampling.LANCZOS)
    score, _, top = best_match(screen, expected)
    assert score > SCALED_FLOOR_DB, score
    assert top == TEXT_ORIGIN  # on the first row: nothing scrolled off


def test_tmux_with_passthrough_keeps_the_picture_under_later_text(
    display: str, tmp_path: Path
) -> None:
    require_tools("tmux")
    config = tmp_path / "tmux.conf"
    config.write_text("set -g allow-passthrough on\nset -g status off\n")
    inner = tmp_path / "inner.sh"
    inner.write_text(
        f"clear\n{PYTHON} -m tavrine --width 300 {COFFEE}\necho after\nprintf 'prompt$ '\n"
        f"touch {tmp_path / 'done'}\nsleep 120\n"
    )
    # A server of the test's own: its own socket directory and name, its own config.
    tmux = f"TMUX_TMPDIR={tmp_path} tmux -L tavrine-test -f {config}"
    try:
        screen = xterm_screenshot(display, f"{tmux} new-session 'sh {inner}'", tmp_path)
    finally:
        subprocess.run(
            ["tmux", "-L", "tavrine-test", "kill-server"],
            env={**os.environ, "TMUX_TMPDIR": str(tmp_path)},
            capture_output=True,
        )
    expected = Image.open(COFFEE).convert("RGB").resize((300, 200), Image.Resampling.LANCZOS)
    score, _, _ = best_match(screen, expected)
    assert score > SCALED_FLOOR_DB, score


FRAME_COLOURS = [(255, 0, 0), (0, 160, 0), (0, 0, 255), (255, 200, 0)]


def test_an_animation_changes_colour_in_place(display: str, tmp_path: Path) -> None:
    frames = [Image.new("RGB", (120, 60), colour) for colour in FRAME_COLOURS]
    gif = tmp_path / "colours.gif"
    frames[0].save(gif, save_all=True, append_images=frames[1:], duration=600, loop=0)
    xterm = subprocess.Popen(
        [
            "xterm",
            "-ti", "vt340",
            "-xrm", "XTerm*numColorRegisters: 256",
            "-geometry", "80x24+0+0",
            "-e", "sh", "-c", f"clear; {PYTHON} -m tavrine {gif}",
        ],
        env={**{k: v for k, v in os.environ.items() if k != "TMUX"}, "DISPLAY": display},
    )  # fmt: skip
    seen: list[int] = []
    places: set[tuple[int, int, int, int]] = set()
    try:
        deadline = time.monotonic() + 30
        while len(set(seen)) < 3 and time.monotonic() < deadline:
            shot = tmp_path / "shot.png"
            subprocess.run(
                ["import", "-display", display, "-window", "root", str(shot)], check=True
            )
            screen = np.asarray(Image.open(shot).convert("RGB")).astype(int)
            for index, colour in enumerate(FRAME_COLOURS):
                mask = np.abs(screen - colour).sum(axis=2) < 60
                # Only a frame drawn whole counts, not one caught halfway.
                if mask.sum() == 120 * 60:
                    ys, xs = np.nonzero(mask)
                    places.add((xs.min(), ys.min(), xs.max(), ys.max()))
                    if not seen or seen[-1] != index:
                        seen.append(index)
            time.sleep(0.15)
    finally:
        xterm.kill()
        xterm.wait()
    assert len(set(seen)) >= 3, seen
    assert len(places) == 1, places  # every frame drawn over the last
    left, top, right, bottom = places.pop()
    assert (right - left + 1, bottom - top + 1) == (120, 60)


def test_a_width_beyond_xterm_s_limit_still_shows(display: str, tmp_path: Path) -> None:
    errors = tmp_path / "errors"
    command = f"clear; {PYTHON} -m tavrine --width 2000 {COFFEE} 2>{errors}"
    screen = xterm_screenshot(display, command, tmp_path)
    assert errors.read_text() == (
        "tavrine: warning: 2000 x 1333 is over the terminal's limit; shown at 1000 x 666\n"
    )
    # Taller than the window, it scrolled up: the window's top 100 rows show some band
    # of it, at the left edge.
    expected = Image.open(COFFEE).convert("RGB").resize((1000, 666), Image.Resampling.LANCZOS)
    wanted = np.asarray(expected, dtype=np.float64)[:, :480]
    strip = np.asarray(screen, dtype=np.float64)[
        TEXT_ORIGIN : TEXT_ORIGIN + 100, TEXT_ORIGIN : TEXT_ORIGIN + 480
    ]
    mse = min(float(np.mean((wanted[y : y + 100] - strip) ** 2)) for y in range(666 - 100))
    assert 10 * np.log10(255**2 / max(mse, 1e-9)) > SCALED_FLOOR_DB


def test_a_picture_one_row_high_shows_once_where_the_cursor_was(
    display: str, tmp_path: Path
) -> None:
    # On xterm's default white background, a black line, drawn on the second text row.
    code = "import numpy as np, tavrine; tavrine.show(np.zeros((1, 120, 3), np.uint8))"
    screen = xterm_screenshot(display, f"clear; echo above; {PYTHON} -c '{code}'", tmp_path)
    dark = np.asarray(screen, dtype=int)[:100, TEXT_ORIGIN : TEXT_ORIGIN + 120].max(axis=2) < 40
    rows = [y for y in range(TEXT_ORIGIN, 100) if dark[y].all()]
    assert rows == [TEXT_ORIGIN + 13], rows


def whole_frames(screen: np.ndarray, size: tuple[int, int]) -> list[tuple[int, tuple[int, ...]]]:
    """The frames of FRAME_COLOURS drawn whole on the screen: colour index and bounds."""
    found = []
    for index, colour in enumerate(FRAME_COLOURS):
        mask = np.abs(screen - colour).sum(axis=2) < 60
        if mask.sum() == size[0] * size[1]:
            ys, xs = np.nonzero(mask)
            found.append((index, (xs.min(), ys.min(), xs.max(), ys.max())))
    return found


@pytest.mark.parametrize("split", [False, True], ids=["one-pane", "right-pane"])
def test_inside_tmux_an_animation_plays_in_place_above_the_prompt(
    display: str, tmp_path: Path, split: bool
) -> None:
    require_tools("tmux")
    frames = [Image.new("RGB", (120, 60), colour) for colour in FRAME_COLOURS]
    gif = tmp_path / "colours.gif"
    frames[0].save(gif, save_all=True, append_images=frames[1:], duration=500)  # plays once
    config = tmp_path / "tmux.conf"
    config.write_text("set -g allow-passthrough on\nset -g status off\n")
    done = tmp_path / "done"
    inner = tmp_path / "inner.sh"
    inner.write_text(
        f"clear\necho 'the command line'\n{PYTHON} -m tavrine --loops 2 {gif}\n"
        f"printf 'prompt$ '\ntouch {done}\nsleep 120\n"
    )
    # A server of the test's own: its own socket directory and name, its own config.
    tmux = f"TMUX_TMPDIR={tmp_path} tmux -L tavrine-test -f {config}"
    session = (
        f"{tmux} new-session 'sleep 120' \\; split-window -h 'sh {inner}'"
        if split
        else f"{tmux} new-session 'sh {inner}'"
    )
    xterm = subprocess.Popen(
        [
            "xterm",
            "-ti", "vt340",
            "-xrm", "XTerm*numColorRegisters: 256",
            "-geometry", "80x24+0+0",
            "-e", "sh", "-c", session,
        ],
        env={**{k: v for k, v in os.environ.items() if k != "TMUX"}, "DISPLAY": display},
    )  # fmt: skip
    seen: list[int] = []
    places: set[tuple[int, ...]] = set()
    shot = tmp_path / "shot.png"
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            finished = done.exists()
            subprocess.run(
                ["import", "-display", display, "-window", "root", str(shot)], check=True
            )
            screen = np.asarray(Image.open(shot).convert("RGB")).astype(int)
            for index, place in whole_frames(screen, (120, 60)):
                places.add(place)
                if not seen or seen[-1] != index:
                    seen.append(index)
            if finished:
                break
            time.sleep(0.1)
    finally:
        xterm.kill()
        xterm.wait()
        subprocess.run(
            ["tmux", "-L", "tavrine-test", "kill-server"],
            env={**os.environ, "TMUX_TMPDIR": str(tmp_path)},
            capture_output=True,
        )
    assert done.exists(), "the animation did not end"
    assert len(set(seen)) >= 3, seen
    assert len(places) == 1, places  # every frame drawn over the last
    left, top, _, bottom = places.pop()
    # Below the command line, in the pane: the right one starts past the middle.
    assert top >= TEXT_ORIGIN + 13
    assert (left > 240) == split
    # The last frame stays, whole, and the prompt is on the row below it: dark text.
    assert [index for index, _ in whole_frames(screen, (120, 60))] == [len(FRAME_COLOURS) - 1]
    below = screen[bottom + 1 : bottom + 14, left : left + 48].max(axis=2)
    assert (below < 60).any(), "no prompt below the picture"


def test_a_preview_at_a_cell_lands_there_and_puts_the_cursor_back(
    display: str, tmp_path: Path
) -> None:
    # As lf and ranger ask: the pane at column 20, row 5, 20 x 10 cells of 6 x 13 pixels.
    command = f"clear; {PYTHON} -m tavrine --at 20,5 --size 20x10 {COFFEE}; printf 'XXXX'"
    screen = xterm_screenshot(display, command, tmp_path)
    expected = Image.open(COFFEE).convert("RGB").resize((120, 80), Image.Resampling.LANCZOS)
    left, top = TEXT_ORIGIN + 20 * 6, TEXT_ORIGIN + 5 * 13
    region = screen.crop((left - 6, top - 6, left + 126, top + 86))
    score, x, y = best_match(region, expected)
    assert score > SCALED_FLOOR_DB, score
    assert (x, y) == (6, 6)
    # The text after it went where the cursor was: the first row, dark on white.
    first_row = np.asarray(screen, dtype=int)[TEXT_ORIGIN : TEXT_ORIGIN + 13, :30].max(axis=2)
    assert (first_row < 60).any()


SHOW_AND_TELL = """
import json, sys
import tavrine
from tavrine._display import Display
from tavrine._pictures.open import open_picture
symbols = sys.argv[3] if len(sys.argv) > 3 else None
display = Display.open(sys.stdout.buffer, print)
with open(sys.argv[2], "w") as told:
    size = display.size_for(open_picture(sys.argv[1]), None, None)
    json.dump([display.way.name, *size, display.facts.cell], told)
tavrine.show(sys.argv[1], symbols=symbols)
"""
# The default font, xterm's fixed 6 x 13, has no sextants.
FIXED_FONT_SYMBOLS = "half+quad"
XTERM_CELL = (6, 13)


def cells_on_screen(screen: Image.Image, columns: int, halves: int) -> np.ndarray:
    """The colours of text cells drawn from the top left corner, two a cell: each half
    cell's colour sampled at its middle."""
    shown = np.asarray(screen, dtype=np.float64)
    xs = TEXT_ORIGIN + np.arange(columns) * XTERM_CELL[0] + XTERM_CELL[0] // 2
    rows = np.arange(halves) // 2
    ys = TEXT_ORIGIN + rows * XTERM_CELL[1] + np.where(np.arange(halves) % 2, 9, 3)
    return shown[ys][:, xs]


@pytest.mark.parametrize(
    ("size", "geometry"), [(None, "80x24+0+0"), ((1500, 1000), "80x8+0+0")],
    ids=["photograph", "fitted-in-a-short-window"],
)  # fmt: skip
def test_plain_xterm_draws_text_cells(display: str, tmp_path: Path, size, geometry) -> None:
    picture = COFFEE
    if size is not None:
        picture = tmp_path / "large.png"
        Image.open(COFFEE).convert("RGB").resize(size, Image.Resampling.LANCZOS).save(picture)
    script, told = tmp_path / "show.py", tmp_path / "told.json"
    script.write_text(SHOW_AND_TELL)
    errors = tmp_path / "errors"
    command = (
        f"clear; {PYTHON} {script} {picture} {told} {FIXED_FONT_SYMBOLS} 2>{errors};"
        " printf 'prompt$ '"
    )
    screen = xterm_screenshot(display, command, tmp_path, geometry=geometry, sixel=False)
    way, across, down, _ = json.loads(told.read_text())
    assert (way, errors.read_text()) == ("blocks", "")  # a picture, not a failure
    # Two sub-pixels across and six down a cell, in whole cells.
    assert across % 2 == down % 6 == 0
    columns, rows = across // 2, down // 6
    halves = 2 * rows
    assert rows < int(geometry.split("x")[1].split("+")[0])  # a row left for the prompt
    # Drawn from the top left corner, the picture as the command scaled it.
    expected = (
        Image.open(picture).convert("RGB").resize((columns, halves), Image.Resampling.LANCZOS)
    )
    wanted = np.asarray(expected, dtype=np.float64)
    mse = float(np.mean((cells_on_screen(screen, columns, halves) - wanted) ** 2))
    assert 10 * np.log10(255**2 / max(mse, 1e-9)) > CELLS_FLOOR_DB
    # The prompt on the row below the picture: xterm's black text on white.
    below = np.asarray(screen)[TEXT_ORIGIN + rows * XTERM_CELL[1] :][: XTERM_CELL[1], :50]
    assert (below.sum(axis=2) < 200).any()


def test_plain_xterm_shows_a_grid_of_four_photographs_in_their_cells(
    display: str, tmp_path: Path
) -> None:
    coffee = Image.open(COFFEE).convert("RGB")
    astronaut = Image.open(DATA / "astronaut.png").convert("RGB")
    photographs = {
        "coffee.png": coffee,
        "astronaut.png": astronaut,
        "mirrored.png": coffee.transpose(Image.Transpose.FLIP_TOP_BOTTOM),
        "turned.png": astronaut.rotate(90),
    }
    for name, picture in photographs.items():
        picture.save(tmp_path / name)
    errors = tmp_path / "errors"
    command = (
        f"clear; cd {tmp_path}; {PYTHON} -m tavrine --grid 4 --title --symbols"
        f" {FIXED_FONT_SYMBOLS} {' '.join(photographs)}"
        f" 2>{errors}; printf 'prompt$ '"
    )
    screen = xterm_screenshot(display, command, tmp_path, geometry="100x24+0+0", sixel=False)
    assert errors.read_text() == ""
    # Four cells of 24 columns, 1 apart, each 48 of the cells' sub-pixels across (two a
    # cell, six down), the aspect kept on cells of 6 x 13: 150 x 100 as 48 x 44, drawn in
    # the nearest whole cells, 48 x 42 (7 rows), 128 x 128 as 48 x 66 (11 rows). Each
    # cell's mean colour on the screen against the picture's over the same cell.
    halves = 22
    for index, picture in enumerate(photographs.values()):
        size = (48, 42) if picture.size == (150, 100) else (48, 66)
        rows = size[1] // 6
        wanted = picture.resize(size, Image.Resampling.LANCZOS)
        left = TEXT_ORIGIN + index * 25 * XTERM_CELL[0]
        seen = screen.convert("RGB").crop(
            (left, TEXT_ORIGIN, left + 24 * XTERM_CELL[0], TEXT_ORIGIN + rows * XTERM_CELL[1])
        )
        means = [np.asarray(each.resize((24, rows), Image.Resampling.BOX), dtype=np.float64)
                 for each in (seen, wanted)]  # fmt: skip
        mse = float(np.mean((means[0] - means[1]) ** 2))
        assert 10 * np.log10(255**2 / max(mse, 1e-9)) > CELLS_FLOOR_DB, index
    # Under the row of cells, each title at its cell's first column: black text on white.
    title_row = np.asarray(screen)[TEXT_ORIGIN + halves // 2 * XTERM_CELL[1] :][: XTERM_CELL[1]]
    for index in range(4):
        left = TEXT_ORIGIN + index * 25 * XTERM_CELL[0]
        assert (title_row[:, left : left + XTERM_CELL[0]].sum(axis=2) < 200).any(), index


@contextlib.contextmanager
def screen_session(tmp_path: Path) -> Iterator[str]:
    """The name of a GNU screen session of the test's own, started with `screenrc` there
    (no start-up message to wait out); the session ends afterwards. The name is the
    test's alone: a session ended by the test before may still be going away."""
    require_tools("screen")
    config = tmp_path / "screenrc"
    config.write_text("startup_message off\ndeflogin off\n")
    name = f"tavrine-test-{os.getpid()}-{tmp_path.name}"
    try:
        yield name
    finally:
        subprocess.run(["screen", "-S", name, "-X", "quit"], capture_output=True)


def test_screen_shows_the_picture_with_the_prompt_below(display: str, tmp_path: Path) -> None:
    done = tmp_path / "done"
    inner = tmp_path / "inner.sh"
    inner.write_text(
        f"clear\n{PYTHON} -m tavrine --width 300 {COFFEE}\nprintf 'prompt$ '\n"
        f"touch {done}\nsleep 120\n"
    )
    with screen_session(tmp_path) as name:
        command = f"screen -c {tmp_path / 'screenrc'} -S {name} sh {inner}"
        screen = xterm_screenshot(display, command, tmp_path)
    expected = Image.open(COFFEE).convert("RGB").resize((300, 200), Image.Resampling.LANCZOS)
    score, left, top = best_match(screen, expected)
    assert score > SCALED_FLOOR_DB, score
    assert top == TEXT_ORIGIN  # where screen's cursor was: its first row
    # The prompt on the row below the picture's last (200 pixels, drawn in 204).
    row = TEXT_ORIGIN + 13 * math.ceil(204 / 13)
    shown = np.asarray(screen).astype(int)
    assert (shown[row : row + 13, left : left + 48].max(axis=2) < 60).any(), "no prompt"


def test_ctrl_c_in_screen_leaves_the_last_frame_and_the_prompt_below(
    display: str, tmp_path: Path
) -> None:
    frames = [Image.new("RGB", (120, 60), colour) for colour in FRAME_COLOURS]
    gif = tmp_path / "colours.gif"
    frames[0].save(gif, save_all=True, append_images=frames[1:], duration=200, loop=0)
    done = tmp_path / "done"
    inner = tmp_path / "inner.sh"
    # The shell goes on after Ctrl-C (a trap, unlike an ignored signal, is not inherited).
    inner.write_text(
        f"trap true INT\nclear\n{PYTHON} -m tavrine {gif}\nprintf 'prompt$ '\n"
        f"touch {done}\nsleep 120\n"
    )
    shot = tmp_path / "shot.png"
    with screen_session(tmp_path) as name:
        command = f"screen -c {tmp_path / 'screenrc'} -S {name} sh {inner}"
        with xterm_running(display, command, tmp_path):
            # Once a frame shows, Ctrl-C typed into screen's window.
            deadline = time.monotonic() + 60
            playing = False
            while not playing and time.monotonic() < deadline:
                subprocess.run(["import", "-display", display, "-window", "root", str(shot)])
                screen = np.asarray(Image.open(shot).convert("RGB")).astype(int)
                playing = bool(whole_frames(screen, (120, 60)))
                time.sleep(0.1)
            assert playing, "the animation did not start"
            subprocess.run(["screen", "-S", name, "-X", "stuff", "\x03"], check=True)
            wait_until_done(done, "screen")
            screen = np.asarray(settled_screenshot(display, tmp_path)).astype(int)
    shown = whole_frames(screen, (120, 60))
    assert len(shown) == 1, "no frame left whole"
    left, top, right, bottom = shown[0][1]
    assert (left, top) == (TEXT_ORIGIN, TEXT_ORIGIN)
    # The prompt on the row below the frame's (60 pixels in rows of 13).
    prompt = TEXT_ORIGIN + 13 * math.ceil(60 / 13)
    assert (screen[prompt : prompt + 13, left : left + 48].max(axis=2) < 60).any(), "no prompt"
    # Nothing else in the window (80 x 24 cells of 6 x 13): no stream shown as text.
    window_right, window_bottom = TEXT_ORIGIN + 80 * 6, TEXT_ORIGIN + 24 * 13
    beside = screen[top : bottom + 1, right + 1 : window_right]
    under = screen[prompt + 13 : window_bottom, TEXT_ORIGIN:window_right]
    assert (beside.min(axis=2) > 200).all() and (under.min(axis=2) > 200).all()


LIGHT = ("-bg", "white", "-fg", "black")
DARK = ("-bg", "black", "-fg", "white")
WHITE_FIGURE = """
import matplotlib
matplotlib.use("module://tavrine.matplotlib")
import matplotlib.pyplot as plt
plt.figure(figsize=(2, 1.5), facecolor="white")
plt.plot([1, 3, 2])
plt.show()
"""


def test_a_white_figure_is_the_light_xterm_s_own_white(display: str, tmp_path: Path) -> None:
    script = tmp_path / "figure.py"
    script.write_text(WHITE_FIGURE)
    screen = np.asarray(
        xterm_screenshot(display, f"clear; {PYTHON} {script}", tmp_path, options=LIGHT), int
    )
    picture = screen[TEXT_ORIGIN : TEXT_ORIGIN + 150, TEXT_ORIGIN : TEXT_ORIGIN + 200]
    # The figure is there (its line and axes), and its margin and the terminal's
    # background beside it are both white, exactly.
    assert (picture.max(axis=2) < 128).sum() > 300
    assert tuple(picture[2, 2]) == tuple(screen[TEXT_ORIGIN + 2, TEXT_ORIGIN + 300]) == (255,) * 3


@pytest.mark.parametrize(
    ("options", "background"), [(LIGHT, 255), (DARK, 0)], ids=["light", "dark"]
)
def test_a_transparent_logo_shows_the_xterm_s_background(
    display: str, tmp_path: Path, options: tuple[str, ...], background: int
) -> None:
    logo = Image.new("RGBA", (120, 60), (0, 0, 0, 0))
    logo.paste((30, 90, 200, 255), (60, 0, 120, 60))
    logo.save(tmp_path / "logo.png")
    # A preview's, where the terminal is asked nothing.
    command = f"clear; {PYTHON} -m tavrine --at 0,0 --size 40x10 {tmp_path / 'logo.png'}"
    screen = np.asarray(xterm_screenshot(display, command, tmp_path, options=options), int)
    clear = screen[TEXT_ORIGIN + 10 : TEXT_ORIGIN + 50, TEXT_ORIGIN + 10 : TEXT_ORIGIN + 50]
    painted = screen[TEXT_ORIGIN + 10 : TEXT_ORIGIN + 50, TEXT_ORIGIN + 70 : TEXT_ORIGIN + 110]
    assert (clear == background).all()
    assert (np.abs(painted - (30, 90, 200)) <= 1).all()


# A font with sextants: DejaVu Sans Mono, whose missing sextants xterm takes through
# fontconfig from Noto Sans Symbols2 (fonts-noto-core), drawn to fill the cell.
SEXTANT_FONT = ("DejaVu Sans Mono", 8)


def test_plain_xterm_draws_a_photograph_in_sextants_closer_than_half_blocks(
    display: str, tmp_path: Path
) -> None:
    fonts = subprocess.run(["fc-list", ":charset=1fb00"], capture_output=True, text=True)
    assert fonts.stdout.strip(), "no font with sextants (make test installs fonts-noto-core)"
    script, picture = tmp_path / "show.py", tmp_path / "large.png"
    script.write_text(SHOW_AND_TELL)
    # Large enough to fill the window's 80 x 23 cells.
    Image.open(COFFEE).convert("RGB").resize((600, 400), Image.Resampling.LANCZOS).save(picture)
    scores = {}
    for symbols in ("all", "vhalf"):
        told, errors = tmp_path / f"{symbols}.json", tmp_path / f"{symbols}.errors"
        command = f"clear; {PYTHON} {script} {picture} {told} {symbols} 2>{errors}"
        screen = xterm_screenshot(
            display, command, tmp_path, geometry="80x24+0+0", sixel=False, font=SEXTANT_FONT
        )
        way, across, down, cell = json.loads(told.read_text())
        assert (way, errors.read_text()) == ("blocks", "")
        columns, rows = across // 2, down // 6
        # The screen and the photograph, each at two by three a cell by their means.
        shown = screen.convert("RGB").crop(
            (TEXT_ORIGIN, TEXT_ORIGIN, TEXT_ORIGIN + columns * cell[0],
             TEXT_ORIGIN + rows * cell[1])
        ).resize((2 * columns, 3 * rows), Image.Resampling.BOX)  # fmt: skip
        wanted = Image.open(picture).resize(shown.size, Image.Resampling.BOX)
        difference = np.asarray(shown, dtype=float) - np.asarray(wanted, dtype=float)
        scores[symbols] = 10 * np.log10(255**2 / float(np.mean(difference**2)))
    # Measured: 28.4 dB in sextants, 27.2 in half blocks alone.
    assert scores["all"] > scores["vhalf"] + 0.8, scores
