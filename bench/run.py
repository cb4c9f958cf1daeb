"""Benchmark: tavrine.encode (the band writer) and tavrine_ext beside libsixel called from
C and the other ways to make sixel, how their time grows with noise and size, threads,
then the whole command beside img2sixel, and its start-up.

Run by `make bench`, which installs what it needs and compiles harness.c. Writes
bench/results.md and docs/bench.png. Engines run in interleaved rounds (A B A B ...), one
encoding a round, and the steady figure is each one's fastest run: noise on this shared
machine only ever adds time. The median stands beside it.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from end_to_end import chafa_sixel, end_to_end, results_lines, stages, startup
from PIL import Image
from preview import preview_lines

ROOT = Path(__file__).resolve().parent.parent
SKIMAGE_DATA = Path("/usr/lib/python3/dist-packages/skimage/data")


@dataclass(frozen=True)
class BenchImage:
    name: str
    pixels: np.ndarray  # height x width x 3, uint8

    @property
    def size(self) -> tuple[int, int]:
        return self.pixels.shape[1], self.pixels.shape[0]


def photograph(name: str, size: tuple[int, int] | None = None) -> BenchImage:
    image = Image.open(SKIMAGE_DATA / f"{name}.png").convert("RGB")
    if size:
        image = image.resize(size, Image.Resampling.LANCZOS)
    return BenchImage(f"{name} {image.width}x{image.height}", np.asarray(image))


def gradient(width: int, height: int) -> BenchImage:
    x = np.linspace(0, 255, width, dtype=np.float32)[np.newaxis, :]
    y = np.linspace(0, 255, height, dtype=np.float32)[:, np.newaxis]
    rgb = np.stack(np.broadcast_arrays(x, y, (x + y) / 2), axis=2)
    return BenchImage(f"gradient {width}x{height}", rgb.astype(np.uint8))


def noisy(width: int, height: int, amplitude: int, seed: int = 1) -> BenchImage:
    base = gradient(width, height).pixels.astype(np.int16)
    noise = np.random.default_rng(seed).integers(-amplitude, amplitude + 1, base.shape)
    rgb = np.clip(base + noise, 0, 255).astype(np.uint8)
    return BenchImage(f"gradient {width}x{height} noise ±{amplitude}", rgb)


def images(quick: bool) -> list[BenchImage]:
    chosen = [
        gradient(1, 1),
        gradient(64, 64),
        photograph("coffee"),
        photograph("astronaut"),
        photograph("chelsea", (1280, 851)),
        gradient(1920, 1080),
        photograph("coffee", (1920, 1280)),
        noisy(320, 240, 64),
    ]
    if not quick:
        chosen += [photograph("astronaut", (3840, 3840 * 9 // 16)), gradient(3840, 2160)]
    return chosen


@dataclass
class Result:
    seconds: list[float]
    peak_kb: int  # growth of peak resident memory over the encoding
    stream: bytes


# Times one call in a child of its own, and how far the call raises resident memory's
# peak above where it stood; {setup} makes `encode(data, width, height)`.
ENCODE_CHILD = """
import json, sys, time
{setup}
path, width, height, runs, out = sys.argv[1:]
data = open(path, "rb").read()
width, height, runs = int(width), int(height), int(runs)

def status_kb(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field))

encode(b"\\0\\0\\0", 1, 1)  # whatever is loaded on first use, loaded before the peak
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # start the peak (VmHWM) afresh from here
before = status_kb("VmRSS:")
seconds = []
for run in range(runs):
    start = time.perf_counter()
    stream = encode(data, width, height)
    seconds.append(time.perf_counter() - start)
    if run == 0:
        # The result object is the caller's; what the binding itself needs is the rest.
        grown = status_kb("VmHWM:") - before - len(stream) // 1024
open(out, "wb").write(stream)
print(json.dumps({{"seconds": seconds, "peak_growth_kb": grown}}))
"""

MODULE_CHILD = ENCODE_CHILD.format(setup="from tavrine_ext import sixel_encode_bytes as encode")
BANDS_CHILD = ENCODE_CHILD.format(setup="from tavrine._bands import sixel_encode_bytes as encode")
# tavrine.encode on an array of the pixels, as a program holding them would call it, in
# libsixel's palette: the same stream as tavrine_ext's (bench/fidelity.py times the
# faithful palette against it).
FRONT_CHILD = ENCODE_CHILD.format(
    setup=textwrap.dedent(
        """
        import numpy as np
        import tavrine

        def encode(data, width, height):
            pixels = np.frombuffer(data, np.uint8)[: width * height * 3]
            return tavrine.encode(pixels.reshape(height, width, 3), palette="libsixel")
        """
    )
)

LIBSIXEL_PYTHON_CHILD = textwrap.dedent(
    """
    import json, sys, time
    from libsixel import (SIXEL_LARGE_NORM, SIXEL_PIXELFORMAT_RGB888, SIXEL_QUALITY_HIGH,
                          SIXEL_REP_CENTER_BOX, sixel_dither_initialize, sixel_dither_new,
                          sixel_dither_unref, sixel_encode, sixel_output_new, sixel_output_unref)
    path, width, height, runs, out = sys.argv[1:]
    data = open(path, "rb").read()
    width, height, runs = int(width), int(height), int(runs)
    seconds = []
    for _ in range(runs):
        chunks = []
        start = time.perf_counter()
        # ctypes hands libsixel the bytes object's own buffer, which the error diffusion
        # writes into; each run gets a fresh copy, as the module makes one.
        pixels = bytes(bytearray(data))
        output = sixel_output_new(lambda chunk, priv: chunks.append(chunk))
        dither = sixel_dither_new(-1)
        sixel_dither_initialize(dither, pixels, width, height, SIXEL_PIXELFORMAT_RGB888,
                                SIXEL_LARGE_NORM, SIXEL_REP_CENTER_BOX, SIXEL_QUALITY_HIGH)
        sixel_encode(pixels, width, height, 3, dither, output)
        sixel_output_unref(output)
        sixel_dither_unref(dither)
        seconds.append(time.perf_counter() - start)
    open(out, "wb").write(b"".join(chunks))
    print(json.dumps({"seconds": seconds, "peak_growth_kb": None}))
    """
)


class Bench:
    def __init__(self, work: Path, harness: Path, runs: int) -> None:
        self.work, self.harness, self.runs = work, harness, runs

    def files(self, image: BenchImage) -> tuple[Path, Path]:
        rgb = self.work / "image.rgb"
        png = self.work / "image.png"
        rgb.write_bytes(image.pixels.tobytes())
        Image.fromarray(image.pixels).save(png)
        return rgb, png

    def child(self, code: str, image: BenchImage, rgb: Path, runs: int) -> Result:
        out = self.work / "out.six"
        width, height = image.size
        args = [sys.executable, "-c", code, str(rgb), str(width), str(height), str(runs), str(out)]
        report = json.loads(subprocess.run(args, check=True, capture_output=True).stdout)
        return Result(report["seconds"], report["peak_growth_kb"], out.read_bytes())

    def c_floor(self, image: BenchImage, rgb: Path, runs: int) -> Result:
        width, height = image.size
        with rgb.open("rb") as stdin:
            out = subprocess.run(
                [str(self.harness), str(width), str(height), str(runs)],
                stdin=stdin, check=True, capture_output=True,
            ).stdout  # fmt: skip
        report = json.loads(out)
        # The harness keeps no stream; encode once more through the module for the quality.
        stream = self.child(MODULE_CHILD, image, rgb, 1).stream
        return Result(report["seconds"], report["peak_growth_kb"], stream)

    def command(self, argv: list[str], runs: int) -> Result:
        # GNU time reports the peak: a child forked straight from this large process would
        # count this process's own pages in its peak.
        seconds, peak, stream = [], 0, b""
        for _ in range(runs):
            start = time.perf_counter()
            done = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], capture_output=True)
            seconds.append(time.perf_counter() - start)
            if done.returncode != 0:
                raise RuntimeError(f"{argv[0]} failed: {done.stderr[-200:]!r}")
            stream = done.stdout
            peak = max(peak, int(done.stderr.split()[-1]))
        return Result(seconds, peak, stream)


def decode(stream: bytes, work: Path, size: tuple[int, int]) -> np.ndarray | None:
    source, target = work / "decode.six", work / "decode.png"
    source.write_bytes(stream)
    done = subprocess.run(["sixel2png", "-i", str(source), "-o", str(target)], capture_output=True)
    if done.returncode != 0:
        return None
    image = Image.open(target).convert("RGB")
    if image.size != size:  # chafa picks its own size; compare what it shows
        image = image.resize(size, Image.Resampling.LANCZOS)
    return np.asarray(image)


def psnr(expected: np.ndarray, actual: np.ndarray | None) -> float:
    if actual is None:
        return math.nan
    error = np.mean((expected.astype(np.float64) - actual.astype(np.float64)) ** 2)
    return math.inf if error == 0 else 10 * math.log10(255**2 / error)


def engines(bench: Bench, runs_for: Callable[[BenchImage], int], with_libsixel_python: bool):
    def run(name: str, image: BenchImage, rgb: Path, png: Path) -> Result:
        runs = runs_for(image)
        match name:
            case "tavrine.encode":
                return bench.child(FRONT_CHILD, image, rgb, runs)
            case "tavrine._bands":
                return bench.child(BANDS_CHILD, image, rgb, runs)
            case "tavrine_ext":
                return bench.child(MODULE_CHILD, image, rgb, runs)
            case "libsixel from C":
                return bench.c_floor(image, rgb, runs)
            case "libsixel-python (ctypes)":
                return bench.child(LIBSIXEL_PYTHON_CHILD, image, rgb, runs)
            case "img2sixel":
                argv = ["img2sixel", "-p", "256", "-d", "fs", "-f", "norm", "-s", "center"]
                return bench.command([*argv, "-q", "high", str(png)], runs)
            case "ImageMagick":
                return bench.command(["convert", str(png), "sixel:-"], runs)
            case "chafa":
                return bench.command(chafa_sixel(png, image.size[0]), runs)
        raise ValueError(name)

    names = [
        "tavrine.encode",
        "tavrine_ext",
        "libsixel from C",
        "img2sixel",
        "ImageMagick",
        "chafa",
    ]
    if with_libsixel_python:
        names.insert(2, "libsixel-python (ctypes)")
    return names, run


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--harness", type=Path, required=True)
    parser.add_argument("--quick", action="store_true", help="fewer and smaller images")
    parser.add_argument("--libsixel-python", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work_dir:
        work = Path(work_dir)
        bench = Bench(work, args.harness, runs=5)

        def runs_for(image: BenchImage) -> int:
            pixels = image.size[0] * image.size[1]
            return 15 if pixels < 500_000 else 9 if pixels < 3_000_000 else 5

        names, run = engines(bench, lambda image: 1, args.libsixel_python)
        rows = []
        for image in images(args.quick):
            rgb, png = bench.files(image)
            results: dict[str, Result] = {}
            for _ in range(runs_for(image)):
                for name in names:
                    result = run(name, image, rgb, png)
                    if name in results:
                        results[name].seconds.extend(result.seconds)
                    else:
                        results[name] = result
            for name in names:
                result = results[name]
                quality = psnr(image.pixels, decode(result.stream, work, image.size))
                rows.append((image.name, name, result, quality))
                print(f"{image.name:40} {name:26} {min(result.seconds):9.4f} s", flush=True)
        growth = scaling(bench, args.quick)
        threaded = threads()
        tavrine = Path(sys.executable).with_name("tavrine")
        whole = end_to_end(tavrine, work, rounds=25)
        start = startup(tavrine, rounds=25)
        preview = preview_lines(work)
        steps = stages(work, rounds=15)
    write_results(rows, growth, threaded, args, results_lines(whole, start, steps) + preview)
    plot(rows, whole)
    return 0


def uniform_noise(width: int, height: int) -> BenchImage:
    rgb = np.random.default_rng(5).integers(0, 256, (height, width, 3), np.uint8)
    return BenchImage(f"uniform noise {width}x{height}", rgb)


def scaling(bench: Bench, quick: bool) -> list[tuple[str, str, float]]:
    """How the time of each encoder grows with width, with noise, and with the pixel
    count of pure noise: (image, encoder, median seconds)."""
    cases = [gradient(w, 270) for w in (240, 480, 960, 1920)]
    cases += [noisy(480, 270, amplitude) for amplitude in (0, 4, 16, 64, 128)]
    sizes = [(480, 270), (960, 540), (1920, 1080)] + ([] if quick else [(3840, 2160)])
    out = []
    for image in cases + [uniform_noise(*size) for size in sizes]:
        rgb, _ = bench.files(image)
        pixels = image.size[0] * image.size[1]
        engines = [("tavrine.encode", FRONT_CHILD, 3)]
        # libsixel's own band writer takes about a minute on 1920 x 1080 noise.
        if not image.name.startswith("uniform noise") or pixels <= 1920 * 1080:
            engines.append(("tavrine_ext", MODULE_CHILD, 1 if pixels >= 1920 * 1080 else 3))
        for name, code, runs in engines:
            seconds = statistics.median(bench.child(code, image, rgb, runs).seconds)
            out.append((image.name, name, seconds))
            print(f"{image.name:40} {name:16} {seconds:9.4f} s", flush=True)
    return out


THREADS_CHILD = """
import json, sys, time
from concurrent.futures import ThreadPoolExecutor
from PIL import Image
import tavrine, tavrine_ext

names, width, height, count, rounds = sys.argv[1].split(","), *map(int, sys.argv[2:6])
pictures = [Image.open(name).convert("RGB").resize((width, height)).tobytes() for name in names]
jobs = [pictures[n % len(pictures)] for n in range(count)]
encoders = {"tavrine.encode_rgb": tavrine.encode_rgb,
            "tavrine_ext": tavrine_ext.sixel_encode_bytes}
times = {}
with ThreadPoolExecutor(max_workers=4) as pool:
    for _ in range(rounds):
        for name, encode in encoders.items():
            start = time.perf_counter()
            serial = [encode(job, width, height) for job in jobs]
            middle = time.perf_counter()
            threaded = list(pool.map(lambda job: encode(job, width, height), jobs))
            end = time.perf_counter()
            assert serial == threaded
            times.setdefault(name, {"one thread": [], "four threads": []})
            times[name]["one thread"].append(middle - start)
            times[name]["four threads"].append(end - middle)
print(json.dumps(times))
"""


GRID_CHILD = """
import io, json, os, sys, tempfile, threading, time
import numpy as np
from PIL import Image
import tavrine
from tavrine import _grid, _grid_threads, _terminal
from tavrine._terminal import Terminal

names, rounds = sys.argv[1].split(","), int(sys.argv[2])
sources = [Image.open(name).convert("RGB").resize((960, 540)) for name in names]
sources.append(sources[0].transpose(Image.Transpose.FLIP_LEFT_RIGHT))
folder = tempfile.mkdtemp()
pngs, jpegs = [], []
for index, picture in enumerate(sources[:4]):
    pngs.append(os.path.join(folder, f"{index}.png"))
    picture.save(pngs[-1])
    jpegs.append(os.path.join(folder, f"{index}.jpg"))
    picture.save(jpegs[-1], quality=90)
batch = np.stack([np.asarray(picture) for picture in sources[:4]])
# A terminal of 160 x 48 cells of 12 x 25 pixels: two rows of two cells.
facts = Terminal(sixel=True, rows=48, columns=160, cell=(12, 25), background=(0, 0, 0))
_terminal.terminal = lambda: facts

def drain(master):
    try:
        while os.read(master, 1 << 16):
            pass
    except OSError:  # the far side closed
        pass

def on_pty(show):
    master, slave = os.openpty()
    drained = threading.Thread(target=drain, args=(master,))
    drained.start()
    with open(slave, "wb", buffering=0) as out:
        start = time.perf_counter()
        show(out)
        seconds = time.perf_counter() - start
    drained.join()
    os.close(master)
    return seconds

def to_file(show):
    with open(os.path.join(folder, "grid.six"), "wb") as out:
        start = time.perf_counter()
        show(out)
        return time.perf_counter() - start

# A PNG is decoded as it is opened, before the grid (Pillow reads its EXIF orientation,
# which may follow the pixels), so only its resize is left to the grid's threads.
cases = {
    "grid of 4 JPEG files 960x540, to a file": (to_file, jpegs),
    "grid of 4 JPEG files 960x540, to a pty": (on_pty, jpegs),
    "grid of 4 PNG files 960x540, to a file": (to_file, pngs),
    "grid of 4 PNG files 960x540, to a pty": (on_pty, pngs),
    "batch of 4 960x540, to a file": (to_file, batch),
    "batch of 4 960x540, to a pty": (on_pty, batch),
}
times = {}
for measured in [False] + [True] * rounds:
    for label, (where, pictures) in cases.items():
        for threads, name in ((1, "one thread"), (4, "four threads")):
            _grid_threads.GRID_THREADS = threads
            seconds = where(lambda out: tavrine.show(pictures, file=out))
            if measured:
                times.setdefault(label, {}).setdefault(name, []).append(seconds)
print(json.dumps(times))
"""


def threads() -> list[tuple[str, str, dict[str, list[float]]]]:
    """A grid's pieces and an animation's frames, encoded one after another and on four
    threads: the band writer lets go of the interpreter lock for all but libsixel's
    palette choice; tavrine_ext keeps it throughout. Then a grid of four pictures shown
    whole by `show()`, its cells' pictures made on one thread and on four (its rows'
    streams on a thread of their own either way)."""
    names = ",".join(str(SKIMAGE_DATA / f"{n}.png") for n in ("astronaut", "coffee", "chelsea"))
    cases = [("grid of 4 pictures 960x540", 960, 540, 4), ("animation of 24 frames 480x270",
                                                           480, 270, 24)]  # fmt: skip
    out = []
    for label, width, height, count in cases:
        args = [sys.executable, "-c", THREADS_CHILD, names, str(width), str(height), str(count)]
        report = json.loads(subprocess.run([*args, "7"], check=True, capture_output=True).stdout)
        for encoder, timings in report.items():
            out.append((label, encoder, timings))
            one, four = min(timings["one thread"]), min(timings["four threads"])
            print(f"{label:32} {encoder:20} {one:.4f} s, 4 threads {four:.4f} s", flush=True)
    args = [sys.executable, "-c", GRID_CHILD, names, "9"]
    report = json.loads(subprocess.run(args, check=True, capture_output=True).stdout)
    for label, timings in report.items():
        out.append((label, "show()", timings))
        one, four = min(timings["one thread"]), min(timings["four threads"])
        print(f"{label:32} show() {one:.4f} s, 4 threads {four:.4f} s", flush=True)
    return out


def write_results(rows, growth, threaded, args, end_to_end_lines: list[str]) -> None:
    fastest = {(image, name): min(r.seconds) for image, name, r, _ in rows}
    medians = {(image, name): statistics.median(r.seconds) for image, name, r, _ in rows}
    lines = [
        "# Benchmark results",
        "",
        "Made by `make bench` (`bench/run.py`). Each engine encodes each image in several",
        "interleaved rounds (A B A B ...); the table gives the fastest run and the median,",
        "and the ratio to C is of the fastest runs, which noise cannot shorten. The module",
        "and libsixel from C are timed around the call alone; the",
        "commands (img2sixel, ImageMagick, chafa) as whole processes, reading a PNG. Peak",
        "memory is how far resident memory peaks above where it stood before the first",
        "encoding, for the module (less the result `bytes` object) and for C, and the whole",
        "process's peak for the commands. Quality is the PSNR of the stream decoded by",
        "`sixel2png` against the input. chafa is a different encoder that picks its own",
        "size; its picture is scaled back to the input's size for the PSNR.",
        "",
        f"Machine: {os.cpu_count()} cores, Python {sys.version.split()[0]}.",
        "",
        "| image | encoder | runs | fastest s | median s | ÷ C, fastest | ÷ C, median |"
        " peak KiB | stream bytes | PSNR dB |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for image, name, result, quality in rows:
        ratio = fastest[(image, name)] / fastest[(image, "libsixel from C")]
        median_ratio = medians[(image, name)] / medians[(image, "libsixel from C")]
        peak = "" if result.peak_kb is None else f"{result.peak_kb}"
        lines.append(
            f"| {image} | {name} | {len(result.seconds)} | {fastest[(image, name)]:.4f} |"
            f" {medians[(image, name)]:.4f} | {ratio:.3f} | {median_ratio:.3f} | {peak} |"
            f" {len(result.stream)} | {quality:.1f} |"
        )
    lines += [
        "",
        "## tavrine.encode against tavrine_ext",
        "",
        '`tavrine.encode(..., palette="libsixel")` on an array of the pixels (the band'
        " writer, `tavrine._bands`,"
        " with the array's conversion) beside `tavrine_ext.sixel_encode_bytes` on the same"
        " pixels; the streams are the same, byte for byte.",
        "",
        "| image | ÷ tavrine_ext, fastest | ÷ tavrine_ext, median | same stream |",
        "|---|---:|---:|---|",
    ]
    streams = {(image, name): r.stream for image, name, r, _ in rows}
    for image in dict.fromkeys(image for image, *_ in rows):
        ours, theirs = (image, "tavrine.encode"), (image, "tavrine_ext")
        lines.append(
            f"| {image} | {fastest[ours] / fastest[theirs]:.3f} |"
            f" {medians[ours] / medians[theirs]:.3f} | {streams[ours] == streams[theirs]} |"
        )
    encoders = list(dict.fromkeys(name for _, name, _ in growth))
    by_image = {(image, name): seconds for image, name, seconds in growth}
    lines += [
        "",
        "## How the time grows",
        "",
        "Median seconds; libsixel's band writer (in tavrine_ext) grows with the width and"
        " the noise, the band writer with the pixel count. tavrine_ext is left out on noise"
        " beyond 1920x1080, and runs once there.",
        "",
        "| image | " + " | ".join(f"{name} s" for name in encoders) + " |",
        "|---|" + "---:|" * len(encoders),
        *(
            f"| {image} | "
            + " | ".join(
                f"{by_image[(image, name)]:.4f}" if (image, name) in by_image else ""
                for name in encoders
            )
            + " |"
            for image in dict.fromkeys(image for image, _, _ in growth)
        ),
        "",
        "## Threads",
        "",
        "The same pictures encoded one after another and on a pool of four threads, fastest"
        " of 7 rounds (median in brackets); then `show()` of a grid of four (two rows of two"
        " on a terminal of 160 x 48 cells of 12 x 25 pixels, one sheet off it), its cells'"
        " pictures and rows' streams made on one thread each or on four each, fastest of 9.",
        "",
        "| case | encoder | one thread s | four threads s | speed-up, fastest | speed-up, median |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for label, encoder, timings in threaded:
        one, four = timings["one thread"], timings["four threads"]
        lines.append(
            f"| {label} | {encoder} | {min(one):.4f} ({statistics.median(one):.4f}) |"
            f" {min(four):.4f} ({statistics.median(four):.4f}) | {min(one) / min(four):.2f} |"
            f" {statistics.median(one) / statistics.median(four):.2f} |"
        )
    lines += end_to_end_lines
    (ROOT / "bench" / "results.md").write_text("\n".join(lines))


def grouped_bars(axes, groups: list[str], series: dict[str, list[float]], ylabel: str,
                 title: str) -> None:  # fmt: skip
    """One bar per series in each group, on a log scale."""
    width = 0.8 / len(series)
    for index, (label, values) in enumerate(series.items()):
        axes.bar([i + index * width for i in range(len(groups))], values, width, label=label)
    axes.set_yscale("log")
    axes.set_ylabel(ylabel)
    axes.set_xticks([i + 0.4 - width / 2 for i in range(len(groups))])
    axes.set_xticklabels(groups, rotation=30, ha="right", fontsize=8)
    axes.legend(fontsize=8)
    axes.set_title(title, fontsize=10)


def plot(rows, whole) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    image_names = list(dict.fromkeys(image for image, *_ in rows))
    engine_names = list(dict.fromkeys(name for _, name, *_ in rows))
    fastest = {(image, name): min(r.seconds) for image, name, r, _ in rows}
    figure, (axes, command_axes) = plt.subplots(
        1, 2, figsize=(14, 5.5), gridspec_kw={"width_ratios": [3, 1.2]}
    )
    grouped_bars(
        axes,
        image_names,
        {e: [fastest[(image, e)] for image in image_names] for e in engine_names},
        "seconds per image (fastest run, log scale)",
        "Encoding: tavrine.encode and tavrine_ext beside libsixel from C and the peers",
    )
    pictures = [name for name, _ in whole]
    grouped_bars(
        command_axes,
        pictures,
        {
            c: [t[c].fastest for _, t in whole]
            for c in ("tavrine", "Pillow and the encoder", "img2sixel", "chafa")
        },
        "seconds, whole command (fastest run, log scale)",
        "The command, 720 wide, from a JPEG",
    )
    figure.tight_layout()
    figure.savefig(ROOT / "docs" / "bench.png", dpi=100)


if __name__ == "__main__":
    sys.exit(main())
