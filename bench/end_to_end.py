"""What a user waits for: the whole `tavrine` command beside img2sixel (and chafa, for
reference) at the same output size, and the command's start-up time.

Every engine runs as a whole process, in interleaved rounds (A B C A B C ...), so that
a slow spell of this shared machine falls on all of them alike. Noise only ever adds
time, so the steady figure is each engine's fastest run; the median stands beside it.
"""

from __future__ import annotations

import json
import re
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from PIL import Image

SKIMAGE_DATA = Path("/usr/lib/python3/dist-packages/skimage/data")
OUTPUT_WIDTH = 720

# The least a command built on Pillow and the encoder can do: the interpreter's start,
# Pillow's import, a decoding, one LANCZOS resize and the encoding, with nothing of the
# command around them (no arguments, no reduced decoding, no threads).
PILLOW_AND_MODULE = f"""
import sys
from PIL import Image
from tavrine import encode_rgb
image = Image.open(sys.argv[1]).convert("RGB")
size = ({OUTPUT_WIDTH}, round(image.height * {OUTPUT_WIDTH} / image.width))
pixels = image.resize(size, Image.Resampling.LANCZOS).tobytes()
with open("/dev/null", "wb") as sink:
    sink.write(encode_rgb(pixels, *size))
"""

# The same steps timed one by one inside one process, after the interpreter's start:
# the imports, the decoding (reduced as the command reduces it), the resize, the
# encoding and the write.
STAGES = f"""
import json, sys, time
start = time.perf_counter()
from PIL import Image
from tavrine import encode_rgb
imported = time.perf_counter()
with open(sys.argv[1], "rb") as file:
    image = Image.open(file)
    image.draft("RGB", ({OUTPUT_WIDTH}, round(image.height * {OUTPUT_WIDTH} / image.width)))
    image = image.convert("RGB")
decoded = time.perf_counter()
size = ({OUTPUT_WIDTH}, round(image.height * {OUTPUT_WIDTH} / image.width))
pixels = image.resize(size, Image.Resampling.LANCZOS).tobytes()
resized = time.perf_counter()
stream = encode_rgb(pixels, *size)
encoded = time.perf_counter()
with open("/dev/null", "wb") as sink:
    sink.write(stream)
written = time.perf_counter()
print(json.dumps({{"imports": imported - start, "decode": decoded - imported,
                  "resize": resized - decoded, "encode": encoded - resized,
                  "write": written - encoded}}))
"""


def chafa_sixel(path: Path, width: int) -> list[str]:
    """chafa writing sixel `width` pixels wide. Without a terminal chafa takes cells of
    8 x 8 pixels at a font ratio of 1/2, so that `--size` in cells alone gives it about a
    third of the pixels asked for; at 1/1 its cells are square, and a width alone keeps
    the height whole, where a height in whole cells would cut the picture to one."""
    cells = f"--size={max(1, width // 8)}x"
    return ["chafa", "-f", "sixels", "--font-ratio", "1/1", cells, str(path)]


RASTER = re.compile(rb'"1;1;(\d+);(\d+)')


def checked_chafa(path: Path, size: tuple[int, int]) -> list[str]:
    """chafa_sixel's command for `size`, once its stream is seen to be that size (sixel
    rounds the height to a band of 6 rows)."""
    argv = chafa_sixel(path, size[0])
    found = RASTER.search(subprocess.run(argv, check=True, capture_output=True).stdout[:64])
    shown = (int(found[1]), int(found[2])) if found else None
    if shown is None or shown[0] != size[0] or abs(shown[1] - size[1]) > 6:
        raise RuntimeError(f"chafa drew {path.name} at {shown}, not {size}")
    return argv


@dataclass(frozen=True)
class Timing:
    seconds: list[float]
    peak_kb: int

    @property
    def fastest(self) -> float:
        return min(self.seconds)

    @property
    def median(self) -> float:
        return statistics.median(self.seconds)


def timed(argv: list[str]) -> tuple[float, int]:
    """Wall time of one whole process, and its peak resident memory from GNU time."""
    start = time.perf_counter()
    done = subprocess.run(
        ["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {done.stderr[-300:]!r}")
    return seconds, int(done.stderr.split()[-1])


def interleaved(commands: dict[str, list[str]], rounds: int) -> dict[str, Timing]:
    seconds: dict[str, list[float]] = {name: [] for name in commands}
    peaks = dict.fromkeys(commands, 0)
    for argv in commands.values():  # one unmeasured run each: caches warm alike
        timed(argv)
    for _ in range(rounds):
        for name, argv in commands.items():
            elapsed, peak = timed(argv)
            seconds[name].append(elapsed)
            peaks[name] = max(peaks[name], peak)
    return {name: Timing(seconds[name], peaks[name]) for name in commands}


def pictures(work: Path) -> list[tuple[str, Path]]:
    """JPEGs as users have them: two photographs, the larger also at 1.6 times its size, a
    generated plasma, and a 24-megapixel picture with a camera's grain."""
    hubble = SKIMAGE_DATA / "hubble_deep_field.jpg"
    hubble_large = work / "hubble_large.jpg"
    with Image.open(hubble) as image:
        large = image.convert("RGB").resize((1600, 1395), Image.Resampling.LANCZOS)
        large.save(hubble_large, quality=92)
    coffee = work / "coffee.jpg"
    Image.open(SKIMAGE_DATA / "coffee.png").convert("RGB").save(coffee, quality=92)
    plasma = work / "plasma.jpg"
    subprocess.run(
        ["convert", "-seed", "7", "-size", "1920x1080", "plasma:", "-quality", "92", str(plasma)],
        check=True,
    )
    camera = work / "camera.jpg"
    scene = Image.open(SKIMAGE_DATA / "chelsea.png").convert("RGB")
    scene = np.asarray(scene.resize((6000, 4000), Image.Resampling.BICUBIC)).astype(np.int16)
    grain = np.random.default_rng(3).normal(0, 6, scene.shape).astype(np.int16)
    Image.fromarray(np.clip(scene + grain, 0, 255).astype(np.uint8)).save(camera, quality=92)
    sized = []
    for path in (hubble, hubble_large, plasma, coffee, camera):
        with Image.open(path) as image:
            sized.append((f"{path.stem} {image.width}x{image.height}", path))
    return sized


def end_to_end(tavrine: Path, work: Path, rounds: int) -> list[tuple[str, dict[str, Timing]]]:
    rows = []
    for name, path in pictures(work):
        with Image.open(path) as image:
            size = (OUTPUT_WIDTH, round(image.height * OUTPUT_WIDTH / image.width))
        commands = {
            "tavrine": [str(tavrine), "--width", str(OUTPUT_WIDTH), "-o", "/dev/null", str(path)],
            "img2sixel": ["img2sixel", "-w", str(OUTPUT_WIDTH), "-o", "/dev/null", str(path)],
            "chafa": checked_chafa(path, size),
            "Pillow and the encoder": [sys.executable, "-c", PILLOW_AND_MODULE, str(path)],
        }
        timings = interleaved(commands, rounds)
        rows.append((name, timings))
        ratio = timings["tavrine"].fastest / timings["img2sixel"].fastest
        print(f"{name:28} tavrine / img2sixel: {ratio:.2f} (fastest runs)", flush=True)
    return rows


def stages(work: Path, rounds: int) -> list[tuple[str, dict[str, float]]]:
    """Each picture's steps, fastest of `rounds` runs each, and the interpreter's bare
    start beside them."""
    bare = min(timed([sys.executable, "-c", "pass"])[0] for _ in range(rounds))
    rows = []
    for name, path in pictures(work):
        runs = [
            json.loads(
                subprocess.run(
                    [sys.executable, "-c", STAGES, str(path)], check=True, capture_output=True
                ).stdout
            )
            for _ in range(rounds)
        ]
        fastest = {"interpreter start": bare} | {
            stage: min(run[stage] for run in runs) for stage in runs[0]
        }
        rows.append((name, fastest))
        print(f"{name:28} " + " ".join(f"{k} {v:.3f}" for k, v in fastest.items()), flush=True)
    return rows


def startup(tavrine: Path, rounds: int) -> dict[str, Timing]:
    python = Path(sys.executable)
    return interleaved(
        {
            "bare interpreter": [str(python), "-c", "pass"],
            "tavrine --version": [str(tavrine), "--version"],
        },
        rounds,
    )


def results_lines(
    rows: list[tuple[str, dict[str, Timing]]],
    start: dict[str, Timing],
    steps: list[tuple[str, dict[str, float]]],
) -> list[str]:
    lines = [
        "",
        "## The command end to end",
        "",
        f"`tavrine --width {OUTPUT_WIDTH} -o /dev/null F` beside `img2sixel -w {OUTPUT_WIDTH}"
        f" -o /dev/null F` and `chafa -f sixels --font-ratio 1/1 --size={OUTPUT_WIDTH // 8}x F`"
        " (the same pixels, its stream's size checked), as whole processes reading a JPEG, in"
        " interleaved runs.",
        "The ratio is of the fastest runs (noise only adds time), the median ratio beside it.",
        '"Pillow + encoder" is the least a command on Pillow and the encoder can do: a'
        " Python program that only decodes, resizes once with LANCZOS and encodes.",
        "",
        "| picture | tavrine s | img2sixel s | chafa s | Pillow + encoder s |"
        " ÷ img2sixel, fastest | ÷ img2sixel, median | ÷ chafa, fastest | ÷ chafa, median |"
        " Pillow + encoder ÷ img2sixel | tavrine peak MiB | img2sixel peak MiB |"
        " chafa peak MiB |",
        "|---|" + "---:|" * 12,
    ]
    for name, timings in rows:
        ours, theirs, chafa = timings["tavrine"], timings["img2sixel"], timings["chafa"]
        least = timings["Pillow and the encoder"]
        lines.append(
            f"| {name} | {ours.fastest:.3f} | {theirs.fastest:.3f} | {chafa.fastest:.3f} |"
            f" {least.fastest:.3f} | {ours.fastest / theirs.fastest:.2f} |"
            f" {ours.median / theirs.median:.2f} | {ours.fastest / chafa.fastest:.2f} |"
            f" {ours.median / chafa.median:.2f} | {least.fastest / theirs.fastest:.2f} |"
            f" {ours.peak_kb / 1024:.0f} | {theirs.peak_kb / 1024:.0f} |"
            f" {chafa.peak_kb / 1024:.0f} |"
        )
    lines += [
        "",
        "### Where the time goes",
        "",
        "The command's steps timed one by one in one process (fastest of the runs), and a"
        " bare interpreter's start: the floor a command on CPython, Pillow and this encoder"
        " stands on. The decoding is reduced as the command reduces it (`draft`).",
        "",
        "| picture | " + " | ".join(f"{stage} s" for stage in steps[0][1]) + " | sum s |",
        "|---|" + "---:|" * (len(steps[0][1]) + 1),
    ]
    for name, fastest in steps:
        lines.append(
            f"| {name} | "
            + " | ".join(f"{seconds:.4f}" for seconds in fastest.values())
            + f" | {sum(fastest.values()):.4f} |"
        )
    bare, version = start["bare interpreter"], start["tavrine --version"]
    lines += [
        "",
        "## Start-up",
        "",
        "| | fastest s | median s |",
        "|---|---:|---:|",
        f"| bare interpreter (`python -c pass`) | {bare.fastest:.4f} | {bare.median:.4f} |",
        f"| `tavrine --version` | {version.fastest:.4f} | {version.median:.4f} |",
        f"| difference | {version.fastest - bare.fastest:.4f} |"
        f" {version.median - bare.median:.4f} |",
        "",
    ]
    return lines
