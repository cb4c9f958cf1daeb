"""The ways of drawing other than sixel, timed: the whole command in kitty's graphics
protocol (and iTerm2's) beside the sixel path for the same photograph at the same size,
and text cells for an 80 x 24 window. Adds its section to bench/results.md.

Every command runs as a whole process, in interleaved rounds (A B A B ...); the steady
figure is each one's fastest run, with the median beside it.
"""

from __future__ import annotations

import argparse
import io
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from end_to_end import OUTPUT_WIDTH, SKIMAGE_DATA, Timing, interleaved
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results.md"
HEADING = "## Ways of drawing"
WINDOW = (80, 24)  # columns and rows
CELL = (9, 20)  # kitty's here; any cell gives the same text for the same columns and rows


def photograph(work: Path) -> Path:
    """A 1920 x 1080 JPEG of a photograph (the Hubble deep field, 16:9, with a camera's
    grain), as a screenshot or a phone's picture would come."""
    source = Image.open(SKIMAGE_DATA / "hubble_deep_field.jpg").convert("RGB")
    width = source.width
    source = source.crop((0, 0, width, width * 9 // 16)).resize((1920, 1080), Image.LANCZOS)
    grain = np.random.default_rng(5).normal(0, 4, (1080, 1920, 3))
    pixels = np.clip(np.asarray(source, dtype=np.float64) + grain, 0, 255).astype(np.uint8)
    path = work / "photograph.jpg"
    Image.fromarray(pixels).save(path, quality=92)
    return path


def commands(tavrine: Path, path: Path) -> dict[str, list[str]]:
    def way(name: str) -> list[str]:
        return [str(tavrine), "--protocol", name, "--width", str(OUTPUT_WIDTH), "-o",
                "/dev/null", str(path)]  # fmt: skip

    return {"sixel": way("sixel"), "kitty": way("kitty"), "iterm2": way("iterm2")}


def cells(path: Path, rounds: int) -> dict[str, Timing]:
    """Text cells for a whole 80 x 24 window: the way's drawing alone (fitted pixels to
    bytes), and the display's whole path from a decoded picture (fit, resize, draw,
    write), in 24-bit colour and in 256."""
    from tavrine import _draw
    from tavrine._display import Display
    from tavrine._pictures.picture import PILPicture
    from tavrine._terminal import Terminal
    from tavrine._ways.cells import Cells

    image = Image.open(path).convert("RGB")
    image.load()
    facts = Terminal(sixel=False, rows=WINDOW[1], columns=WINDOW[0], cell=CELL)
    # Two sub-pixels across and six down a cell.
    size = (WINDOW[0] * 2, (WINDOW[1] - 1) * 6)
    fitted = image.resize(size, Image.LANCZOS).tobytes()

    def draw(truecolor: bool) -> None:
        Cells(truecolor).draw(fitted, size)

    def show(truecolor: bool) -> None:
        display = Display(io.BytesIO(), True, facts, lambda message: None, way=Cells(truecolor))
        _draw.draw(display, PILPicture(image))

    cases = {
        "draw, 24-bit": lambda: draw(True),
        "draw, 256 colours": lambda: draw(False),
        "show, 24-bit": lambda: show(True),
        "show, 256 colours": lambda: show(False),
    }
    seconds: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(rounds):
        for name, case in cases.items():
            start = time.perf_counter()
            case()
            seconds[name].append(time.perf_counter() - start)
    return {name: Timing(times, 0) for name, times in seconds.items()}


def section(path: Path, whole: dict[str, Timing], text: dict[str, Timing]) -> list[str]:
    with Image.open(path) as image:
        name = f"{path.stem} {image.width}x{image.height}"
    sixel = whole["sixel"]
    lines = [
        HEADING,
        "",
        "Made by `make bench` (`bench/ways.py`). The whole command, "
        f"`tavrine --protocol WAY --width {OUTPUT_WIDTH} -o /dev/null F`, for a JPEG",
        f"photograph ({name}), in interleaved rounds; the ratio is of the fastest runs.",
        "",
        "| way | fastest s | median s | ÷ sixel, fastest | ÷ sixel, median | peak MiB |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for way, timing in whole.items():
        lines.append(
            f"| {way} | {timing.fastest:.3f} | {timing.median:.3f} "
            f"| {timing.fastest / sixel.fastest:.2f} | {timing.median / sixel.median:.2f} "
            f"| {timing.peak_kb // 1024} |"
        )
    lines += [
        "",
        f"Text cells for a whole {WINDOW[0]} x {WINDOW[1]} window ({WINDOW[0]} columns,"
        f" {WINDOW[1] - 1} rows: {WINDOW[0] * (WINDOW[1] - 1)} cells), in the process:",
        "the way's drawing alone, and the display's whole path from the decoded photograph",
        "(fitting, the resize, the drawing, the writing).",
        "",
        "| text cells | fastest ms | median ms |",
        "|---|---:|---:|",
    ]
    for case, timing in text.items():
        lines.append(f"| {case} | {timing.fastest * 1000:.2f} | {timing.median * 1000:.2f} |")
    return lines


def write(lines: list[str]) -> None:
    """The section (its first line the heading) put in results.md, in place of the one
    before if it is there."""
    heading = lines[0]
    old = RESULTS.read_text() if RESULTS.exists() else ""
    if heading in old:
        before, _, after = old.partition(heading)
        rest = after.split("\n## ", 1)
        old = before.rstrip("\n") + ("\n\n## " + rest[1] if len(rest) > 1 else "")
    RESULTS.write_text(old.rstrip("\n") + "\n\n" + "\n".join(lines) + "\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=25)
    args = parser.parse_args()
    tavrine = Path(sys.executable).with_name("tavrine")
    with tempfile.TemporaryDirectory() as work_dir:
        path = photograph(Path(work_dir))
        whole = interleaved(commands(tavrine, path), args.rounds)
        text = cells(path, args.rounds * 4)
        lines = section(path, whole, text)
    print("\n".join(lines))
    write(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
