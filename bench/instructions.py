"""Instructions of one encoding, counted by callgrind: the module's call against libsixel
called from C with the same settings. Each is the count of a whole process that encodes
twice less that of the same process encoding once, so that neither start-up nor the
first call's symbol binding counts (the installed module keeps no symbols to single its
function out by). The Python source is the same for both, the count coming from the
command line, so that compiling it costs the same. Appends the table to
bench/results.md."""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
PHOTOS = [("coffee", "/usr/lib/python3/dist-packages/skimage/data/coffee.png"),
          ("astronaut", "/usr/lib/python3/dist-packages/skimage/data/astronaut.png")]  # fmt: skip


def images() -> list[tuple[str, Image.Image]]:
    """The photographs, and a 1x1 image for the fixed cost of a call."""
    return [("black", Image.new("RGB", (1, 1)))] + [
        (name, Image.open(path).convert("RGB")) for name, path in PHOTOS
    ]


def collected(argv: list[str], work: Path, stdin: Path | None = None) -> int:
    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={work / 'callgrind.out'}"]
    with open(stdin or "/dev/null", "rb") as source:
        done = subprocess.run(
            [*command, *argv],
            stdin=source,
            capture_output=True,
            text=True,
            check=True,
            env={**os.environ, "PYTHONHASHSEED": "0"},
        )
    return int(re.search(r"Collected : (\d+)", done.stderr)[1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--harness", type=Path, required=True)
    args = parser.parse_args()
    lines = ["", "## Instructions per encoding (callgrind)", ""]
    lines += ["| image | tavrine_ext | libsixel from C | ratio |", "|---|---:|---:|---:|"]
    with tempfile.TemporaryDirectory() as work_dir:
        work = Path(work_dir)
        for name, image in images():
            rgb = work / f"{name}.rgb"
            rgb.write_bytes(image.tobytes())
            source = (
                f"import sys, tavrine_ext; data = open({str(rgb)!r}, 'rb').read()\n"
                "for _ in range(int(sys.argv[1])):\n"
                f"    tavrine_ext.sixel_encode_bytes(data, {image.width}, {image.height})\n"
            )
            module = collected([sys.executable, "-c", source, "2"], work) - collected(
                [sys.executable, "-c", source, "1"], work
            )
            harness = [str(args.harness), str(image.width), str(image.height)]
            floor = collected([*harness, "2"], work, rgb) - collected([*harness, "1"], work, rgb)
            lines.append(f"| {name} {image.width}x{image.height} | {module} | {floor} |"
                         f" {module / floor:.4f} |")  # fmt: skip
            print(lines[-1])
    with (ROOT / "bench" / "results.md").open("a") as results:
        results.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
