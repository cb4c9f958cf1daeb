"""A picture in a Rich `Live`, refreshed: the bytes each refresh sends to a sixel
terminal, and its time with the drawn picture kept against a picture made anew each
refresh (decoded, resized, encoded). Adds its section to bench/results.md.

The console writes to memory that says it is a terminal, whose facts are set as a
sixel xterm's would be, so that no terminal's drawing is timed: only what Rich and
tavrine do for a refresh. Both kinds of refresh run in interleaved rounds; the figure
is each one's fastest, with the median beside it.
"""

from __future__ import annotations

import argparse
import io
import statistics
import sys
import tempfile
import time
from pathlib import Path

from rich.console import Console
from rich.live import Live
from rich.panel import Panel
from ways import photograph, write

from tavrine import _terminal
from tavrine.rich import Picture

HEADING = "## A picture in a Rich Live"
# The console's size in cells, and a cell's pixels: xterm's default, and a larger window.
WINDOWS = [((80, 24), (6, 13)), ((200, 50), (10, 20))]


class TerminalMemory(io.StringIO):
    def isatty(self) -> bool:
        return True


def refresh_figures(path: Path, window: tuple[int, int], cell: tuple[int, int], rounds: int):
    """Bytes a refresh sends, and the seconds of refreshes with the drawn picture kept
    and with a picture made anew, in interleaved rounds."""
    columns, rows = window
    window_pixels = (columns * cell[0], rows * cell[1])
    facts = _terminal.Terminal(
        sixel=True, rows=rows, columns=columns, cell=cell, window=window_pixels
    )
    # The console's terminal, known without asking it.
    _terminal.terminal = lambda: facts
    out = TerminalMemory()
    console = Console(file=out, width=columns, height=rows, force_terminal=True)
    # Four rows fewer than the screen: the panel's borders and the row below, so that
    # the Live never crops it (a cropped picture is not drawn).
    kept = Picture(path, height=rows - 4)
    seconds: dict[str, list[float]] = {"kept": [], "made anew": []}
    sent = 0
    with Live(Panel(kept), console=console, auto_refresh=False) as live:
        live.refresh()  # the first drawing, which encodes it
        for _ in range(rounds):
            for case in seconds:
                if case == "made anew":
                    live.update(Panel(Picture(path, height=rows - 4)))
                start = len(out.getvalue())
                began = time.perf_counter()
                live.refresh()
                seconds[case].append(time.perf_counter() - began)
                if case == "kept":
                    sent = len(out.getvalue()) - start
                else:
                    live.update(Panel(kept))
    return sent, seconds


def section(results: list[tuple[tuple[int, int], tuple[int, int], int, dict]]) -> list[str]:
    lines = [
        HEADING,
        "",
        "Made by `make bench` (`bench/rich_live.py`): a 1920 x 1080 JPEG photograph, as",
        "high as the screen less four rows, in a `Panel` in a `Live`, refreshed on a",
        "console that says it is a sixel terminal",
        "(nothing draws it). Bytes sent each refresh, and a refresh's time with the picture",
        "drawn once and kept, against one whose picture is made anew; fastest, median in",
        "brackets, in interleaved rounds.",
        "",
        "| window | cell | bytes a refresh | kept, ms | made anew, ms |",
        "|---|---|---:|---:|---:|",
    ]
    for (columns, rows), (width, height), sent, seconds in results:
        kept, anew = seconds["kept"], seconds["made anew"]
        lines.append(
            f"| {columns} x {rows} | {width} x {height} | {sent:,} "
            f"| {min(kept) * 1000:.1f} ({statistics.median(kept) * 1000:.1f}) "
            f"| {min(anew) * 1000:.1f} ({statistics.median(anew) * 1000:.1f}) |"
        )
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work_dir:
        path = photograph(Path(work_dir))
        results = [
            (window, cell, *refresh_figures(path, window, cell, args.rounds))
            for window, cell in WINDOWS
        ]
    lines = section(results)
    print("\n".join(lines))
    write(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
