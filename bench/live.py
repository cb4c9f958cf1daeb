"""Live figures redrawn in real terminals: an 800 x 600 matplotlib figure with one line,
in interactive mode, redrawn in place again and again with every redraw asked for drawn
(none left waiting for the terminal to keep up), in a sixel xterm and in kitty on a
virtual X screen. Prints the redraws a second, each terminal's fastest round with the
median beside it, and the parts of a redraw timed inside the terminal: matplotlib's
drawing (Agg), the way's encoding and the cursor question's round trip (medians). Adds
its section to bench/results.md.

Rounds are interleaved (xterm kitty xterm kitty ...), so that a slow spell of the
machine falls on both alike.

    .venv-3.12/bin/python bench/live.py [--rounds 5] [--redraws 50]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass
from pathlib import Path

from grid import virtual_screen
from ways import write

HEADING = "## Live figures"
SCREEN = "1280x1024x24"
# Room for the 800 x 600 picture and the two rows kept under it, at each one's cell
# (xterm's 6 x 13, kitty's 9 x 20 here).
# The terminals, each given the shell command to run after these arguments.
TERMINALS = {
    "xterm": ["xterm", "-ti", "vt340", "-xrm", "XTerm*numColorRegisters: 256",
              "-geometry", "140x52+0+0", "-e", "sh", "-c"],
    "kitty": ["kitty", "--config", "NONE", "-o", "linux_display_server=x11",
              "-o", "initial_window_width=100c", "-o", "initial_window_height=36c",
              "-o", "remember_window_size=no", "sh", "-c"],
}  # fmt: skip
PARTS_SAMPLES = 50


@dataclass(frozen=True)
class Round:
    """One run of the loop in one terminal; times in seconds."""

    rate: float  # redraws a second
    drawn: int
    in_place: bool  # all at the same spot, the figure's own size
    way: str
    agg: float
    encoding: float
    cursor: float


def inside(result: Path, redraws: int) -> None:
    """Runs in the terminal: the redraw loop timed, then its parts one by one."""
    import matplotlib

    matplotlib.use("module://tavrine.matplotlib")
    import matplotlib.pyplot as plt
    import numpy as np

    from tavrine import _live, _terminal, _ways

    _live.REDRAW_SHARE = 1.0  # due again as soon as drawn: every redraw asked is drawn
    plt.ion()
    figure = plt.figure(figsize=(8, 6), dpi=100)
    (line,) = plt.plot(np.zeros(100))
    plt.ylim(0, 1)
    plt.show()
    live = figure.canvas.manager.live
    spots = [live.spot]
    rng = np.random.default_rng(0)
    started = time.perf_counter()
    for _ in range(redraws):
        line.set_ydata(rng.random(100))
        figure.canvas.draw_idle()
        figure.canvas.flush_events()
        spots.append(live.spot)
    elapsed = time.perf_counter() - started
    # Each redraw drawn leaves a spot of its own; drawn in place, at the figure's own
    # size, all of them alike.
    drawn = len({id(spot) for spot in spots}) - 1
    in_place = spots[0] is not None and spots[0].size == (800, 600) and len(set(spots)) == 1

    def median_of(action: Callable[[], object]) -> float:
        times = []
        for _ in range(PARTS_SAMPLES):
            start = time.perf_counter()
            action()
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    agg = median_of(figure.canvas.draw)
    pixels = np.asarray(figure.canvas.buffer_rgba())[..., :3].tobytes()
    way = _ways.named(_terminal.terminal().way)
    encoding = median_of(lambda: way.draw(pixels, (800, 600)))
    cursor = median_of(_terminal.cursor_position)
    # Written whole, then named: the file appears complete.
    partial = result.with_suffix(".partial")
    partial.write_text(
        json.dumps(
            asdict(Round(redraws / elapsed, drawn, in_place, way.name, agg, encoding, cursor))
        )
    )
    partial.rename(result)


def one_round(name: str, display: str, work: Path, redraws: int) -> Round:
    result = work / f"{name}.json"
    result.unlink(missing_ok=True)
    errors = work / f"{name}.errors"
    command = (
        f"{sys.executable} {Path(__file__).resolve()} --inside {result} --redraws {redraws}"
        f" 2>{errors}"
    )
    environment = {k: v for k, v in os.environ.items() if k != "TMUX"}
    environment.update(DISPLAY=display, LIBGL_ALWAYS_SOFTWARE="1")
    terminal = subprocess.Popen(
        [*TERMINALS[name], command],
        env=environment,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 60
        while not result.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        if not result.exists():
            raise RuntimeError(f"{name} gave no result: {errors.read_text()[-2000:]!r}")
        return Round(**json.loads(result.read_text()))
    finally:
        terminal.kill()
        terminal.wait()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--redraws", type=int, default=50)
    parser.add_argument("--inside", type=Path, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.inside is not None:
        inside(arguments.inside, arguments.redraws)
        return
    with virtual_screen(SCREEN) as display, tempfile.TemporaryDirectory() as work:
        rounds: dict[str, list[Round]] = {name: [] for name in TERMINALS}
        for _ in range(arguments.rounds):
            for name in TERMINALS:
                rounds[name].append(one_round(name, display, Path(work), arguments.redraws))
    lines = section(rounds, arguments.redraws)
    print("\n".join(lines))
    write(lines)


def section(rounds: dict[str, list[Round]], redraws: int) -> list[str]:
    load = os.getloadavg()
    lines = [
        HEADING,
        "",
        f"Made by `make bench` (`bench/live.py`). An 800 x 600 figure with one line, {redraws}",
        "redraws in place in interactive mode (`draw_idle(); flush_events()`), every one",
        "drawn, in each terminal under Xvfb, in interleaved rounds; the parts of a redraw",
        f"are medians of {PARTS_SAMPLES} in each round, then over the rounds. "
        f"{os.cpu_count()} cores, load average",
        f"{load[0]:.2f} (1 min) and {load[1]:.2f} (5 min) at the end.",
        "",
        "| terminal | way | redraws/s, fastest | median | Agg ms | encoding ms | cursor ms |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for name, results in rounds.items():
        faults = [r for r in results if r.drawn != redraws or not r.in_place]
        if faults:
            raise RuntimeError(f"{name}: {len(faults)} rounds not all drawn in place")
        rates = [r.rate for r in results]
        parts = (
            statistics.median(getattr(r, part) for r in results) * 1000
            for part in ("agg", "encoding", "cursor")
        )
        lines.append(
            f"| {name} | {results[0].way} | {max(rates):.1f} | {statistics.median(rates):.1f} | "
            + " | ".join(f"{ms:.1f}" for ms in parts)
            + " |"
        )
    return lines


if __name__ == "__main__":
    main()
