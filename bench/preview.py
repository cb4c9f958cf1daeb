"""A file manager's preview, stage by stage: a 640 x 480 PNG shown at 56 x 38 cells of
6 x 13 pixels (xterm's), as lf and ranger run the command, beside chafa drawing the
same 336 x 252 pixels.

Each stage is a whole process that does everything the stages before it did and one
thing more, so the differences between stages are what each costs; the runs are
interleaved (A B C ... A B C ...) and each stage's fastest run is the steady figure, its
median beside it. Run alone: `python bench/preview.py` (the venv's interpreter).
"""

from __future__ import annotations

import shutil
import sys
import tempfile
from pathlib import Path

from end_to_end import SKIMAGE_DATA, checked_chafa, interleaved
from PIL import Image

ROUNDS = 15
CELLS = ("56", "38")
CELL = "6x13"
SHOWN = (336, 252)  # 640 x 480 fitted into 56 x 38 cells of 6 x 13 pixels

# Each stage's program, cumulative; sys.argv[1] is the picture.
STAGES = {
    "interpreter": "pass\n",
    "+ the command's module and its arguments read": (
        "import sys\n"
        "from tavrine.cli import build_parser\n"
        f"build_parser().parse_args(['--at', '0,0', '--size', '{'x'.join(CELLS)}',"
        f" '--cell', '{CELL}', sys.argv[1]])\n"
    ),
    "+ the front's modules": (
        "from tavrine import _command, _tty, _decode\nimport tavrine._pictures.open\n"
    ),
    # The command reads JPEG and PNG through tavrine._decode, without Pillow: the
    # file read whole, decoded and resized in one call.
    "+ decoded and resized to fit": (
        "data = open(sys.argv[1], 'rb').read()\n"
        f"small = _decode.decode(data, {SHOWN[0]}, {SHOWN[1]}, (0, 0, 0), 'LANCZOS', 4)\n"
    ),
    # The band writer, as the command encodes.
    "+ encoded": (
        "from tavrine._bands import sixel_encode_bytes\n"
        f"stream = sixel_encode_bytes(small, {SHOWN[0]}, {SHOWN[1]})\n"
    ),
}


def commands(picture: Path) -> dict[str, list[str]]:
    found = {}
    program = ""
    for name, step in STAGES.items():
        program += step
        found[name] = [sys.executable, "-c", program, str(picture)]
    tavrine = str(Path(sys.executable).with_name("tavrine"))
    size = "x".join(CELLS)
    found["the command"] = [tavrine, "--at", "0,0", "--size", size, "--cell", CELL, str(picture)]
    if shutil.which("chafa"):
        found["chafa -f sixels, the same pixels"] = checked_chafa(picture, SHOWN)
    return found


def preview_lines(work: Path, rounds: int = ROUNDS) -> list[str]:
    picture = work / "preview-640x480.png"
    Image.open(SKIMAGE_DATA / "chelsea.png").convert("RGB").resize((640, 480)).save(picture)
    timings = interleaved(commands(picture), rounds)
    lines = [
        "",
        "## A preview, stage by stage",
        "",
        "A 640 x 480 PNG shown at 56 x 38 cells of 6 x 13 pixels (`tavrine --at 0,0 --size"
        f" 56x38 --cell 6x13`), fastest and median of {rounds} interleaved runs; each stage"
        " does all the ones above it and one thing more.",
        "",
        "| stage | fastest s | median s | this stage, fastest s |",
        "|---|---:|---:|---:|",
    ]
    before = 0.0
    for name, timing in timings.items():
        staged = name in STAGES
        step = f"{timing.fastest - before:.4f}" if staged else ""
        lines.append(f"| {name} | {timing.fastest:.4f} | {timing.median:.4f} | {step} |")
        if staged:
            before = timing.fastest
    return [*lines, ""]


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        print("\n".join(preview_lines(Path(folder))))
