"""A grid of pictures end to end in real terminals: each row of cells drawn as one picture
(what `_grid.show_grid` does) against the whole grid pasted into one sheet and drawn as
one picture, in a sixel xterm and in kitty (its graphics protocol), under Xvfb. Adds its
section to bench/results.md.

The same script, started with --drive inside the terminal, does the timing there: it
clears the screen, takes the time, opens the files and draws the grid, then asks for the
primary device attributes and reads the answer from the tty. A terminal answers only once
it has parsed everything written before the question, so the span ends when the terminal
has taken in the whole grid. The two ways alternate (A B A B ...); the steady figure is
each one's fastest run, the median beside it. Neither draws titles: they cannot go
between the rows of one sheet. Run alone: `python bench/grid.py` (the venv's interpreter).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import traceback
from collections.abc import Callable, Iterator
from pathlib import Path

import numpy as np
from PIL import Image
from ways import write

ROOT = Path(__file__).resolve().parent.parent
HEADING = "## A grid: a picture per row or one for the whole grid"
COUNT = 12
ACROSS = 4  # three rows of four
WINDOWS = ((80, 24), (160, 48))  # columns and rows
SCREEN = "1920x1200x24"  # room for kitty's largest window, 160 x 48 cells of 9 x 20
DEADLINE = 600.0  # seconds for one terminal's whole run, however loaded the machine

DEVICE_ATTRIBUTES_QUERY = b"\x1b[c"
DEVICE_ATTRIBUTES_REPLY = re.compile(rb"\x1b\[\?[\d;]*c")
# The screen and the scrollback erased, and kitty's pictures deleted with their data
# (xterm ignores the APC string), so that every run starts from the same empty terminal.
CLEAR = b"\x1b[H\x1b[2J\x1b[3J\x1b_Ga=d,d=A,q=2\x1b\\"


def photographs(work: Path) -> list[Path]:
    """Twelve 1800 x 1200 JPEGs (every third one upright, 1200 x 1800): crops of the test
    photographs, mirrored in turn, enlarged and given a camera's grain."""
    sources = [Image.open(ROOT / "tests" / "data" / name).convert("RGB")
               for name in ("coffee.png", "astronaut.png")]  # fmt: skip
    grain = np.random.default_rng(11)
    paths = []
    for index in range(COUNT):
        source = sources[index % 2]
        upright = index % 3 == 2
        share = 0.6 + 0.1 * (index % 4)  # of the source's shorter side
        crop_h = int(min(source.size) * share)
        crop_w = crop_h * 2 // 3 if upright else min(source.width, crop_h * 3 // 2)
        left = (source.width - crop_w) * (index % 5) // 4
        top = (source.height - crop_h) * (index % 3) // 2
        piece = source.crop((left, top, left + crop_w, top + crop_h))
        if index % 4 >= 2:
            piece = piece.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
        size = (1200, 1800) if upright else (1800, 1200)
        pixels = np.asarray(piece.resize(size, Image.Resampling.LANCZOS), dtype=np.float64)
        pixels = np.clip(pixels + grain.normal(0, 4, pixels.shape), 0, 255).astype(np.uint8)
        path = work / f"photograph-{index:02}.jpg"
        Image.fromarray(pixels).save(path, quality=90)
        paths.append(path)
    return paths


# --- Inside the terminal ---


def per_row(paths: list[str]) -> list[str]:
    """The grid as the product draws it: `show_grid`, one picture per row of cells."""
    from tavrine import _grid
    from tavrine._display import Display
    from tavrine._pictures.open import open_picture

    warnings: list[str] = []
    display = Display.open(sys.stdout.buffer, warnings.append)
    _grid.show_grid(display, [open_picture(path) for path in paths], columns=ACROSS)
    return warnings


def one_sheet(paths: list[str]) -> list[str]:
    """The same layout, each row at the text row the product would start it at, pasted
    into one sheet and drawn as one picture at its own size through the same display. The
    rows' tops fall on text rows rather than whole bands, so the sheet's last band may end
    a text row lower than the last row's picture does."""
    from tavrine import _grid, _grid_layout
    from tavrine._display import Display
    from tavrine._draw import draw
    from tavrine._pictures.open import open_picture

    warnings: list[str] = []
    display = Display.open(sys.stdout.buffer, warnings.append)
    cells = [open_picture(path) for path in paths]
    window = _grid.window(display)
    assert window is not None, "the terminal told no size in pixels"
    grid = _grid_layout.layout([cell.size for cell in cells], window, columns=ACROSS)
    colour = display.background(None)
    step = grid.cell_columns + _grid_layout.GAP
    cell_width = grid.cell_columns * window.cell[0]
    placed = []
    top = 0
    height = 0
    for start in range(0, len(cells), grid.columns):
        row = range(start, min(start + grid.columns, len(cells)))
        row_height = max(grid.sizes[index][1] for index in row)
        for column, index in enumerate(row):
            w, h = grid.sizes[index]
            x = column * step * window.cell[0] + (cell_width - w) // 2
            placed.append((x, top, cells[index].still((w, h), colour), (w, h)))
        height = top + row_height
        covered = display.way.rows(row_height, window.cell[1]) or 1
        top += covered * window.cell[1]
    width = (grid.columns - 1) * step * window.cell[0] + cell_width
    draw(display, _grid.sheet(placed, (width, height), colour), width=width, height=height)
    return warnings


# The two ways by the names the results give them; each returns what the display warned.
WAYS: dict[str, Callable[[list[str]], list[str]]] = {"per row": per_row, "one sheet": one_sheet}


def answered(tty: int) -> None:
    """Returns once the terminal has answered the primary device attributes query: it has
    parsed everything written before it."""
    os.write(tty, DEVICE_ATTRIBUTES_QUERY)
    replies = b""
    ends = time.monotonic() + DEADLINE
    while not DEVICE_ATTRIBUTES_REPLY.search(replies):
        ready, _, _ = select.select([tty], [], [], max(0.0, ends - time.monotonic()))
        if not ready:
            raise TimeoutError("the terminal did not answer")
        replies += os.read(tty, 4096)


@contextlib.contextmanager
def quiet(tty: int) -> Iterator[None]:
    """The tty without echo or line editing, so that answers are read as they come and
    never shown; output processing is left as it is."""
    saved = termios.tcgetattr(tty)
    changed = termios.tcgetattr(tty)
    changed[3] &= ~(termios.ECHO | termios.ICANON)
    changed[6][termios.VMIN], changed[6][termios.VTIME] = 1, 0
    termios.tcsetattr(tty, termios.TCSANOW, changed)
    try:
        yield
    finally:
        termios.tcsetattr(tty, termios.TCSAFLUSH, saved)


def drive(result: Path, paths: list[str], rounds: int) -> None:
    """Times the two ways in turn, after one unmeasured run of each, and writes to `result`
    as JSON the seconds of each run, those of them the terminal took after the last byte
    was written, and any warning the display gave."""
    seconds: dict[str, list[float]] = {name: [] for name in WAYS}
    after: dict[str, list[float]] = {name: [] for name in WAYS}
    warned: set[str] = set()
    tty = os.open("/dev/tty", os.O_RDWR)
    try:
        with quiet(tty):
            for measured in [False] + [True] * rounds:
                for name, draw in WAYS.items():
                    os.write(tty, CLEAR)
                    answered(tty)
                    start = time.perf_counter()
                    warned.update(draw(paths))
                    sys.stdout.buffer.flush()
                    written = time.perf_counter()
                    answered(tty)
                    if measured:
                        done = time.perf_counter()
                        seconds[name].append(done - start)
                        after[name].append(done - written)
        report: dict[str, object] = {
            "seconds": seconds,
            "after": after,
            "warnings": sorted(warned),
        }
    except Exception:  # handed to the benchmark, as the terminal closes with the driver
        report = {"error": traceback.format_exc()}
    finally:
        os.close(tty)
    staged = result.with_suffix(".writing")
    staged.write_text(json.dumps(report))
    staged.rename(result)


# --- Outside ---


@contextlib.contextmanager
def virtual_screen(size: str = SCREEN) -> Iterator[str]:
    """An Xvfb screen of its own (`size` as Xvfb takes it), on the first free display
    number."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp"],
        pass_fds=(write_end,),
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        number = announced.readline().strip()
    try:
        if not number:
            raise RuntimeError("Xvfb did not start")
        yield f":{number}"
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)


def terminal_argv(terminal: str, window: tuple[int, int], command: list[str]) -> list[str]:
    columns, rows = window
    if terminal == "xterm":
        return ["xterm", "-ti", "vt340", "-xrm", "XTerm*numColorRegisters: 256",
                "-geometry", f"{columns}x{rows}+0+0", "-e", *command]  # fmt: skip
    return ["kitty", "--config", "NONE", "-o", "linux_display_server=x11",
            "-o", f"initial_window_width={columns}c", "-o", f"initial_window_height={rows}c",
            "-o", "remember_window_size=no", "-o", "cursor_blink_interval=0", *command]  # fmt: skip


def measured_in(
    terminal: str, window: tuple[int, int], screen: str, paths: list[Path], rounds: int, work: Path
) -> dict[str, dict[str, list[float]]]:
    """The driver's seconds, whole and after the last byte, for each way in `terminal` with a
    window of `window` cells."""
    result = work / f"{terminal}-{window[0]}x{window[1]}.json"
    command = [sys.executable, __file__, "--drive", str(result), "--rounds", str(rounds),
               *map(str, paths)]  # fmt: skip
    # Each terminal's own way, as the product picks it there.
    left_out = ("TMUX", "TAVRINE_PROTOCOL")
    environment = {key: value for key, value in os.environ.items() if key not in left_out}
    environment.update(DISPLAY=screen, LIBGL_ALWAYS_SOFTWARE="1")
    process = subprocess.Popen(
        terminal_argv(terminal, window, command),
        env=environment,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        ends = time.monotonic() + DEADLINE
        while not result.exists() and process.poll() is None and time.monotonic() < ends:
            time.sleep(0.2)
    finally:
        process.kill()
        process.wait()
    if not result.exists():
        raise RuntimeError(f"{terminal} {window}: the driver gave no result")
    report = json.loads(result.read_text())
    if "error" in report:
        raise RuntimeError(f"{terminal} {window}: {report['error']}")
    for warning in report["warnings"]:
        print(f"{terminal} {window}: the display warned: {warning}", file=sys.stderr)
    return {"seconds": report["seconds"], "after": report["after"]}


def section(
    rows: list[tuple[str, dict[str, dict[str, list[float]]]]], rounds: int, load: str
) -> list[str]:
    lines = [
        HEADING,
        "",
        "Made by `make bench` (`bench/grid.py`). Twelve 1800 x 1200 JPEG photographs (a third"
        f" of them upright) in a grid of {ACROSS} across, three rows, without titles, drawn each"
        " row as one picture (`show_grid`, as the product does) or pasted into one sheet of the"
        " same layout and drawn as one picture, in a sixel xterm and in kitty (its graphics"
        " protocol) under Xvfb; timed from opening the files until the terminal answers a device"
        " attributes query written after the grid, which it does once it has parsed all before"
        f" it. {rounds} interleaved pairs per terminal and window; the ratio is of the fastest"
        " runs, the medians' beside it. The last two columns are the median time the terminal"
        " took after the last byte was written, until its answer. Machine:"
        f" {os.cpu_count()} cores, load average {load}.",
        "",
        "| terminal, window | per row fastest s | per row median s | one sheet fastest s "
        "| one sheet median s | sheet ÷ per row, fastest | sheet ÷ per row, median "
        "| per row, terminal after ms | one sheet, terminal after ms |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for name, report in rows:
        row, whole = report["seconds"]["per row"], report["seconds"]["one sheet"]
        fastest = min(whole) / min(row)
        median = statistics.median(whole) / statistics.median(row)
        after = [statistics.median(report["after"][way]) * 1000 for way in WAYS]
        lines.append(
            f"| {name} | {min(row):.3f} | {statistics.median(row):.3f} | {min(whole):.3f} "
            f"| {statistics.median(whole):.3f} | {fastest:.2f} | {median:.2f} "
            f"| {after[0]:.1f} | {after[1]:.1f} |"
        )
    return lines


def load_average() -> str:
    return " ".join(f"{value:.1f}" for value in os.getloadavg())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=15, help="measured pairs (A B) per run")
    parser.add_argument("--drive", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("paths", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.drive is not None:
        drive(args.drive, args.paths, args.rounds)
        return 0
    rows = []
    before = load_average()
    with tempfile.TemporaryDirectory() as folder, virtual_screen() as screen:
        work = Path(folder)
        paths = photographs(work)
        for terminal, label in (("xterm", "xterm (sixel)"), ("kitty", "kitty")):
            for window in WINDOWS:
                report = measured_in(terminal, window, screen, paths, args.rounds, work)
                name = f"{label}, {window[0]} x {window[1]}"
                rows.append((name, report))
                print(f"{name}: {json.dumps(report)}", flush=True)
    lines = section(rows, args.rounds, f"{before} before, {load_average()} after")
    print("\n".join(lines))
    write(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
