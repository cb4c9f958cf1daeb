"""Benchmark: tavrine_ext beside libsixel called from C and the other ways to make sixel,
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
from end_to_end import end_to_end, results_lines, startup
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


MODULE_CHILD = textwrap.dedent(
    """
    import json, sys, time
    import tavrine_ext
    path, width, height, runs, out = sys.argv[1:]
    data = open(path, "rb").read()
    width, height, runs = int(width), int(height), int(runs)

    def status_kb(field):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith(field))

    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # start the peak (VmHWM) afresh from here
    before = status_kb("VmRSS:")
    seconds = []
    for run in range(runs):
        start = time.perf_counter()
        stream = tavrine_ext.sixel_encode_bytes(data, width, height)
        seconds.append(time.perf_counter() - start)
        if run == 0:
            # The result object is the caller's; what the binding itself needs is the rest.
            grown = status_kb("VmHWM:") - before - len(stream) // 1024
    open(out, "wb").write(stream)
    print(json.dumps({"seconds": seconds, "peak_growth_kb": grown}))
    """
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
        width, height = image.size
        match name:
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
                size = f"--size={max(1, width // 10)}x{max(1, height // 20)}"
                return bench.command(["chafa", "-f", "sixels", size, str(png)], runs)
        raise ValueError(name)

    names = ["tavrine_ext", "libsixel from C", "img2sixel", "ImageMagick", "chafa"]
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
        growth = scaling(bench)
        tavrine = Path(sys.executable).with_name("tavrine")
        whole = end_to_end(tavrine, work, rounds=25)
        start = startup(tavrine, rounds=25)
        preview = preview_lines(work)
    write_results(rows, growth, args, results_lines(whole, start) + preview)
    plot(rows, whole)
    return 0


def scaling(bench: Bench) -> list[tuple[str, float]]:
    """How libsixel's time grows with width, and with noise."""
    cases = [gradient(w, 270) for w in (240, 480, 960, 1920)]
    cases += [noisy(480, 270, amplitude) for amplitude in (0, 4, 16, 64, 128)]
    out = []
    for image in cases:
        rgb, _ = bench.files(image)
        seconds = bench.child(MODULE_CHILD, image, rgb, 3).seconds
        out.append((image.name, statistics.median(seconds)))
        print(f"{image.name:40} {statistics.median(seconds):9.4f} s")
    return out


def write_results(rows, growth, args, end_to_end_lines: list[str]) -> None:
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
        "## How libsixel's time grows",
        "",
        "| image | median s |",
        "|---|---:|",
        *(f"| {name} | {seconds:.4f} |" for name, seconds in growth),
        *end_to_end_lines,
    ]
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
        "Encoding: tavrine_ext beside libsixel from C and the peers",
    )
    pictures = [name for name, _ in whole]
    grouped_bars(
        command_axes,
        pictures,
        {
            c: [t[c].fastest for _, t in whole]
            for c in ("tavrine", "Pillow and the module", "img2sixel", "chafa")
        },
        "seconds, whole command (fastest run, log scale)",
        "The command, 720 wide, from a JPEG",
    )
    figure.tight_layout()
    figure.savefig(ROOT / "docs" / "bench.png", dpi=100)


if __name__ == "__main__":
    sys.exit(main())
