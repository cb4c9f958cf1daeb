"""Pictures in kitty, which speaks its own graphics protocol and no sixel: kitty 0.26.5
on a virtual X screen, looked at through screenshots and compared against the source."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
from conftest import DATA, kitty_running, kitty_screenshot, settled_screenshot
from PIL import Image
from test_xterm import best_match, screen_session

PYTHON = sys.executable
COFFEE = DATA / "coffee.png"  # 150 x 100
CELL = (9, 20)  # kitty's at its default font here
# kitty draws the pixels as they are: only the resize differs when the test makes it.
SAME_SIZE_FLOOR_DB = 45.0
SCALED_FLOOR_DB = 30.0


def text_below(screen: Image.Image, top: int, columns: int = 5) -> bool:
    """Whether the text row from `top` down holds text (light on kitty's black) in its
    first few cells."""
    band = np.asarray(screen, dtype=np.int32)[top : top + CELL[1], : columns * CELL[0]]
    return bool((band.sum(axis=2) > 300).any())


def test_kitty_shows_the_photograph_with_the_text_after_it_below(
    display: str, tmp_path: Path
) -> None:
    errors = tmp_path / "errors"
    command = f"{PYTHON} -m tavrine {COFFEE} 2>{errors}; echo after"
    screen = kitty_screenshot(display, command, tmp_path)
    assert errors.read_text() == ""  # no warning about sixel
    score, left, top = best_match(screen, Image.open(COFFEE))
    assert score > SAME_SIZE_FLOOR_DB, score
    assert (left, top) == (0, 0)
    # 100 pixels are 5 rows of 20: the text comes on the sixth, under the picture, which
    # it left whole.
    assert text_below(screen, 5 * CELL[1])


def test_kitty_fits_a_large_photograph_whole_in_a_short_window(
    display: str, tmp_path: Path
) -> None:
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
    command = f"{PYTHON} {script} {large} {area_file}; printf 'prompt$ '"
    screen = kitty_screenshot(display, command, tmp_path, rows=8)
    # 8 rows of 20 pixels, one kept for the prompt: 140 pixels high, 210 wide.
    assert json.loads(area_file.read_text())[1] == 7 * CELL[1]
    expected = Image.open(large).resize((210, 140), Image.Resampling.LANCZOS)
    score, left, top = best_match(screen, expected)
    assert score > SCALED_FLOOR_DB, score
    assert (left, top) == (0, 0)  # whole, nothing scrolled off
    assert text_below(screen, 7 * CELL[1])


def test_kitty_shows_its_background_image_through_a_picture_s_clear_parts(
    display: str, tmp_path: Path
) -> None:
    # kitty composites the picture itself: over a background image, not over one colour.
    checks = Image.new("RGB", (40, 40), (0, 120, 0))
    checks.paste((200, 200, 0), (0, 0, 20, 20))
    checks.paste((200, 200, 0), (20, 20, 40, 40))
    checks.save(tmp_path / "checks.png")
    half_clear = Image.new("RGBA", (200, 100), (255, 0, 255, 0))
    half_clear.paste((255, 0, 0, 255), (0, 0, 100, 100))
    half_clear.save(tmp_path / "half-clear.png")
    options = ["-o", f"background_image={tmp_path / 'checks.png'}",
               "-o", "background_image_layout=tiled"]  # fmt: skip
    command = f"{PYTHON} -m tavrine {tmp_path / 'half-clear.png'}; echo after"
    screen = np.asarray(kitty_screenshot(display, command, tmp_path, options=options)).astype(int)
    assert (np.abs(screen[:100, :100] - (255, 0, 0)).sum(axis=2) < 30).all()
    # The clear half is the background image, tile for tile as it is five tiles lower.
    assert (screen[:100, 100:200] == screen[200:300, 100:200]).all()
    assert len({tuple(pixel) for pixel in screen[:100, 100:200].reshape(-1, 3)}) > 1
    assert not (np.abs(screen - (255, 0, 255)).sum(axis=2) < 60).any()


FRAME_COLOURS = [(255, 0, 0), (0, 160, 0), (0, 0, 255), (255, 200, 0)]


def test_an_animation_replaces_its_frames_in_place(display: str, tmp_path: Path) -> None:
    frames = [Image.new("RGB", (120, 60), colour) for colour in FRAME_COLOURS]
    gif = tmp_path / "colours.gif"
    frames[0].save(gif, save_all=True, append_images=frames[1:], duration=600, loop=0)
    seen: list[int] = []
    places: set[tuple[int, int, int, int]] = set()
    shot = tmp_path / "shot.png"
    with kitty_running(
        display, f"{PYTHON} -m tavrine --loops 2 {gif}; echo after", tmp_path
    ) as done:
        deadline = time.monotonic() + 60
        while not done.exists() and time.monotonic() < deadline:
            subprocess.run(
                ["import", "-display", display, "-window", "root", str(shot)], check=True
            )
            screen = np.asarray(Image.open(shot).convert("RGB")).astype(int)
            for index, colour in enumerate(FRAME_COLOURS):
                mask = np.abs(screen - colour).sum(axis=2) < 60
                if mask.sum() == 120 * 60:  # a frame drawn whole, alone
                    ys, xs = np.nonzero(mask)
                    places.add((xs.min(), ys.min(), xs.max(), ys.max()))
                    if not seen or seen[-1] != index:
                        seen.append(index)
        assert done.exists(), "the animation did not end"
        last = np.asarray(settled_screenshot(display, tmp_path)).astype(int)
    assert len(set(seen)) >= 3, seen
    assert places == {(0, 0, 119, 59)}, places  # every frame drawn over the last
    # Played twice and ended: the last frame alone stays, the text below it.
    for index, colour in enumerate(FRAME_COLOURS):
        shown = (np.abs(last - colour).sum(axis=2) < 60).sum()
        assert shown == (120 * 60 if index == len(FRAME_COLOURS) - 1 else 0), index
    assert text_below(Image.fromarray(last.astype(np.uint8)), 3 * CELL[1])


def test_pictures_shown_one_after_another_all_stay(display: str, tmp_path: Path) -> None:
    # Each picture under an id of its own: none replaces one shown before it.
    shown = []
    for colour in FRAME_COLOURS[:3]:
        path = tmp_path / f"{len(shown)}.png"
        Image.new("RGB", (120, 60), colour).save(path)
        shown.append(str(path))
    command = "; ".join(f"{PYTHON} -m tavrine {path}" for path in shown) + "; echo after"
    screen = np.asarray(kitty_screenshot(display, command, tmp_path)).astype(int)
    for index, colour in enumerate(FRAME_COLOURS[:3]):
        # 60 pixels are 3 rows of 20; each picture starts on the row below the last.
        top = index * 3 * CELL[1]
        assert (np.abs(screen[top : top + 60, :120] - colour).sum(axis=2) < 60).all(), index
    assert text_below(Image.fromarray(screen.astype(np.uint8)), 9 * CELL[1])


def test_kitty_s_protocol_goes_through_gnu_screen(display: str, tmp_path: Path) -> None:
    errors = tmp_path / "errors"
    inner = tmp_path / "inner.sh"
    inner.write_text(
        f"clear\n{PYTHON} -m tavrine {COFFEE} 2>{errors}\necho after\n"
        f"touch {tmp_path / 'done'}\nsleep 120\n"
    )
    with screen_session(tmp_path) as name:
        command = f"screen -c {tmp_path / 'screenrc'} -S {name} sh {inner}"
        screen = kitty_screenshot(display, command, tmp_path)
    assert errors.read_text() == ""
    score, left, top = best_match(screen, Image.open(COFFEE))
    assert score > SAME_SIZE_FLOOR_DB, score
    assert (left, top) == (0, 0)
    assert text_below(screen, 5 * CELL[1])
