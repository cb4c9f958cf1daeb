"""How true sixel pictures are: each stream decoded by sixel2png and compared with its
source at the same size, for the faithful palette, libsixel's (the band writer's stream,
byte for byte tavrine_ext's) and chafa's `-f sixels`; the faithful palette's encode timed
against libsixel's; and narrow pictures swept for lost colours. Adds its section to
bench/results.md.

Closeness is the PSNR over the RGB channels and the mean CIE76 colour difference (ΔE*ab,
the Euclidean distance in CIELAB from sRGB under D65). Pixels a stream leaves unpainted
are taken as the background the picture is shown over, as a terminal shows them.
"""

from __future__ import annotations

import argparse
import fcntl
import io
import os
import pty
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
from collections.abc import Callable
from functools import partial
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from end_to_end import SKIMAGE_DATA
from PIL import Image, ImageDraw
from ways import write

from tavrine._bands import sixel_encode_bytes, sixel_encode_faithful

ROOT = Path(__file__).resolve().parent.parent
HEADING = "## Sixel colours: the faithful palette and libsixel's"
REGISTER = re.compile(rb"#(\d+);2;\d+;\d+;\d+")
WHITE, BLACK = (255, 255, 255), (0, 0, 0)
# The 24 patches of a colour checker, in sRGB: colours anywhere on the cube.
CHECKER = [
    (115, 82, 68), (194, 150, 130), (98, 122, 157), (87, 108, 67), (133, 128, 177),
    (103, 189, 170), (214, 126, 44), (80, 91, 166), (193, 90, 99), (94, 60, 108),
    (157, 188, 64), (224, 163, 46), (56, 61, 150), (70, 148, 73), (175, 54, 60),
    (231, 199, 31), (187, 86, 149), (8, 133, 161), (243, 243, 242), (200, 200, 200),
    (160, 160, 160), (122, 122, 121), (85, 85, 85), (52, 52, 52),
]  # fmt: skip


class Picture:
    """A source picture: RGB, or RGBA shown over `under`."""

    def __init__(self, name: str, image: Image.Image, under: tuple[int, int, int] = BLACK):
        # Heights in whole bands: chafa draws no partial one.
        width, height = image.size
        self.name = name
        self.image = image.crop((0, 0, width, height - height % 6))
        self.under = under

    @property
    def alpha(self) -> bool:
        return self.image.mode == "RGBA"

    def shown(self) -> np.ndarray:
        """What a perfect terminal would show: the picture over its background."""
        if not self.alpha:
            return np.asarray(self.image.convert("RGB"), np.float64)
        under = Image.new("RGBA", self.image.size, (*self.under, 255))
        return np.asarray(Image.alpha_composite(under, self.image).convert("RGB"), np.float64)

    def composited(self) -> bytes:
        return self.shown().astype(np.uint8).tobytes()


def photograph(name: str, width: int) -> Image.Image:
    image = Image.open(SKIMAGE_DATA / name).convert("RGB")
    return image.resize((width, round(image.height * width / image.width)), Image.LANCZOS)


def figure() -> Image.Image:
    """A 640 x 480 matplotlib figure on white: lines, a filled contour, text."""
    fig, (left, right) = plt.subplots(1, 2, figsize=(6.4, 4.8), dpi=100, facecolor="white")
    x = np.linspace(0, 6, 200)
    for shift in range(4):
        left.plot(x, np.sin(x + shift), label=f"phase {shift}")
    left.legend()
    left.set_title("lines")
    grid = np.meshgrid(np.linspace(-2, 2, 100), np.linspace(-2, 2, 100))
    right.contourf(*grid, np.exp(-(grid[0] ** 2 + grid[1] ** 2)), levels=20, cmap="viridis")
    right.set_title("contour")
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", facecolor="white")
    plt.close(fig)
    return Image.open(buffer).convert("RGB")


def chart(colours: list[tuple[int, int, int]]) -> Image.Image:
    """Flat patches, six across, 60 pixels a side."""
    image = Image.new("RGB", (360, 60 * -(-len(colours) // 6)), WHITE)
    draw = ImageDraw.Draw(image)
    for n, colour in enumerate(colours):
        x, y = n % 6 * 60, n // 6 * 60
        draw.rectangle((x, y, x + 59, y + 59), fill=colour)
    return image


def register_steps() -> list[tuple[int, int, int]]:
    """Colours a register in whole percent says exactly: each channel 255 p / 100."""
    steps = [round(255 * p / 100) for p in (0, 10, 25, 40, 50, 60, 75, 90, 100)]
    return [(steps[n % 9], steps[n * 4 % 9], steps[n * 7 % 9]) for n in range(24)]


def logo() -> Image.Image:
    """A 320 x 240 logo on a clear ground: smooth edges and a translucent part."""
    big = Image.new("RGBA", (1280, 960), (0, 0, 0, 0))
    draw = ImageDraw.Draw(big)
    draw.ellipse((80, 80, 880, 880), fill=(220, 40, 40, 255))
    draw.rectangle((560, 320, 1200, 800), fill=(30, 90, 200, 255))
    draw.polygon([(100, 900), (640, 300), (1180, 900)], fill=(250, 200, 30, 180))
    return big.resize((320, 240), Image.LANCZOS)


def pictures() -> list[Picture]:
    return [
        Picture("photograph: astronaut 512 x 512", photograph("astronaut.png", 512)),
        Picture("photograph: coffee 600 x 400", photograph("coffee.png", 600)),
        Picture("photograph: chelsea 451 x 300", photograph("chelsea.png", 451)),
        Picture("matplotlib figure 640 x 480", figure()),
        Picture("flat chart, colour checker", chart(CHECKER)),
        Picture("flat chart, whole-percent colours", chart(register_steps())),
        Picture("transparent logo over white", logo(), WHITE),
        Picture("transparent logo over black", logo(), BLACK),
    ]


def decoded(stream: bytes, size: tuple[int, int], under: tuple[int, int, int]) -> np.ndarray:
    """The stream as sixel2png decodes it, its unpainted pixels the background: sixel2png
    decodes those as black, so they are found by decoding it again with every colour
    register white."""
    with tempfile.TemporaryDirectory() as folder:
        colours, mask = Path(folder, "colours.png"), Path(folder, "mask.png")
        for target, data in (
            (colours, stream),
            (mask, REGISTER.sub(rb"#\1;2;100;100;100", stream)),
        ):
            source = Path(folder, "in.six")
            source.write_bytes(data)
            subprocess.run(["sixel2png", "-i", str(source), "-o", str(target)], check=True)
        shown = np.zeros((size[1], size[0], 3))
        shown[:] = under
        image = np.asarray(Image.open(colours).convert("RGB"), np.float64)
        painted = np.asarray(Image.open(mask).convert("L")) > 127
        height, width = painted.shape
        region = shown[:height, :width]
        region[painted] = image[painted]
        return shown


def chafa(picture: Picture, folder: Path) -> bytes:
    """chafa's `-f sixels` at the picture's own size: on a pseudo-terminal whose cells
    are one pixel, sized to the picture, so that it fits it exactly."""
    path = folder / "chafa.png"
    picture.image.save(path)
    width, height = picture.image.size
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", height, width, width, height))
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST  # the stream as chafa writes it, no CR added
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    colour = "#{:02x}{:02x}{:02x}".format(*picture.under)
    process = subprocess.Popen(
        ["chafa", "-f", "sixels", "--bg", colour, "-s", f"{width}x{height}", "--scale", "max",
         str(path)],
        stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
    )  # fmt: skip
    os.close(slave)
    out = bytearray()
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # the other end closed
            break
        if not chunk:
            break
        out += chunk
    process.wait()
    os.close(master)
    start = out.find(b"\x1bP")
    return bytes(out[start : out.find(b"\x1b\\", start) + 2])


def lab(rgb: np.ndarray) -> np.ndarray:
    """sRGB (0..255) to CIELAB, D65."""
    unit = rgb / 255
    linear = np.where(unit <= 0.04045, unit / 12.92, ((unit + 0.055) / 1.055) ** 2.4)
    matrix = np.array(
        [[0.4124, 0.3576, 0.1805], [0.2126, 0.7152, 0.0722], [0.0193, 0.1192, 0.9505]]
    )
    xyz = linear @ matrix.T / np.array([0.95047, 1.0, 1.08883])
    f = np.where(xyz > (6 / 29) ** 3, np.cbrt(xyz), xyz / (3 * (6 / 29) ** 2) + 4 / 29)
    return np.stack(
        [116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]), 200 * (f[..., 1] - f[..., 2])],
        axis=-1,
    )


def closeness(source: np.ndarray, shown: np.ndarray) -> tuple[float, float, int]:
    """PSNR (dB), mean ΔE*ab (CIE76) and the largest channel error."""
    error = float(np.mean((source - shown) ** 2))
    psnr = float("inf") if error == 0 else 10 * np.log10(255**2 / error)
    delta_e = float(np.mean(np.linalg.norm(lab(source) - lab(shown), axis=-1)))
    return psnr, delta_e, int(np.abs(source - shown).max())


def streams(picture: Picture, folder: Path) -> dict[str, bytes]:
    """Each encoder's stream of the picture. A transparent one three times in the
    faithful palette: composited over the background as libsixel's is (`--background`);
    its clear pixels unpainted and the others composited over the background the
    terminal told (`tavrine` on a terminal); and as in a preview, where nothing is
    known of it (`--at`)."""
    width, height = picture.image.size
    made = {"libsixel's palette": sixel_encode_bytes(picture.composited(), width, height)}
    made["faithful"] = sixel_encode_faithful(picture.composited(), width, height)
    if picture.alpha:
        rgba = picture.image.tobytes()
        made["faithful, clear unpainted"] = sixel_encode_faithful(
            rgba, width, height, True, picture.under
        )
        made["faithful, clear unpainted, nothing known"] = sixel_encode_faithful(
            rgba, width, height, True
        )
    made["chafa -f sixels"] = chafa(picture, folder)
    return made


def timed(encoders: dict[str, Callable[[], bytes]], rounds: int) -> dict[str, list[float]]:
    """Seconds of each call, in interleaved rounds, after one unmeasured call each: the
    thread's processor time, which the other work of a shared machine does not add to
    as it adds to the wall clock's (the encoders run on the calling thread)."""
    seconds: dict[str, list[float]] = {name: [] for name in encoders}
    for encode in encoders.values():
        encode()
    for _ in range(rounds):
        for name, encode in encoders.items():
            start = time.thread_time()
            encode()
            seconds[name].append(time.thread_time() - start)
    return seconds


def speed(pictures: list[Picture], rounds: int) -> list[str]:
    lines = [
        "",
        f"Encoding time, in the process (the thread's processor time), {rounds} interleaved"
        " rounds: the faithful palette against libsixel's (the band writer's stream as it"
        " was); a transparent picture's faithful stream from its RGBA, clear pixels"
        " unpainted, libsixel's from it composited.",
        "",
        "| picture | libsixel's, fastest ms | faithful, fastest ms | ÷, fastest |"
        " libsixel's, median ms | faithful, median ms | ÷, median |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for picture in pictures:
        data, (width, height) = picture.composited(), picture.image.size
        # A transparent picture in the faithful palette as the terminal gets it: its RGBA,
        # clear pixels unpainted, over the background the terminal told.
        faithful = (
            partial(
                sixel_encode_faithful, picture.image.tobytes(), width, height, True, picture.under
            )
            if picture.alpha
            else partial(sixel_encode_faithful, data, width, height)
        )
        seconds = timed(
            {"libsixel": partial(sixel_encode_bytes, data, width, height), "faithful": faithful},
            rounds,
        )
        fast = {name: min(values) * 1000 for name, values in seconds.items()}
        middle = {name: statistics.median(values) * 1000 for name, values in seconds.items()}
        lines.append(
            f"| {picture.name} | {fast['libsixel']:.2f} | {fast['faithful']:.2f} |"
            f" {fast['faithful'] / fast['libsixel']:.3f} | {middle['libsixel']:.2f} |"
            f" {middle['faithful']:.2f} | {middle['faithful'] / middle['libsixel']:.3f} |"
        )
    return lines


def colours_of(stream: bytes) -> int:
    return len(set(re.findall(rb"#\d+;2;(\d+;\d+;\d+)", stream)))


def sweep() -> list[str]:
    """Narrow pictures of 2 to 256 colours, as stripes and as columns cycling through
    them: how many come out with fewer colours than they have."""
    counts = [2, 3, 4, 5, 8, 12, 16, 64, 256]
    widths, heights = range(1, 41), [1, 2, 5, 6, 7, 12, 600]
    lost = {"libsixel's palette": 0, "faithful": 0}
    total = 0
    widest_lost = 0
    for count in counts:
        colours = [((n * 37) % 256, (n * 101) % 256, (n * 7) % 256) for n in range(count)]
        for width in widths:
            for height in heights:
                rows = (
                    [colours[x * count // width] for x in range(width)],
                    [colours[x % count] for x in range(width)],
                )
                for row in rows:
                    data = b"".join(bytes(c) for c in row) * height
                    present = len(set(row))
                    total += 1
                    for name, encode in (
                        ("libsixel's palette", sixel_encode_bytes),
                        ("faithful", sixel_encode_faithful),
                    ):
                        if colours_of(encode(data, width, height)) < present:
                            lost[name] += 1
                            if name != "faithful":
                                widest_lost = max(widest_lost, width)
    return [
        "",
        f"Narrow pictures: {total} of them (widths 1 to 40; heights"
        f" {', '.join(map(str, heights))}; {', '.join(map(str, counts))} colours; as stripes"
        " and as columns cycling through the colours), counted where the stream has fewer"
        " colours than the picture.",
        "",
        "| palette | pictures that lose a colour | widest of them |",
        "|---|---:|---:|",
        f"| libsixel's | {lost["libsixel's palette"]} | {widest_lost} |",
        f"| faithful | {lost['faithful']} | |",
    ]


def section(rows: list[tuple[str, str, tuple[float, float, int], int]]) -> list[str]:
    lines = [
        HEADING,
        "",
        "Made by `make bench` (`bench/fidelity.py`). Each stream decoded by `sixel2png` and",
        "compared with its source at the same size: PSNR over RGB, the mean CIE76 ΔE*ab",
        "(CIELAB from sRGB, D65) and the largest error of a channel. A transparent picture's",
        "source is it composited over the background; its unpainted pixels are taken as that",
        "background. libsixel's stream, and the faithful one on the same row's terms, get the",
        'picture composited over it (`--background`); "clear unpainted" is the faithful',
        "stream with alpha, its part-clear pixels over the background the terminal told",
        "(`tavrine` on a terminal) or, with nothing known, as they are (a preview, `--at`);",
        "chafa gets `--bg` and the picture with its alpha.",
        "",
        "| picture | encoder | PSNR dB | mean ΔE76 | largest error | colours |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for picture, encoder, (psnr, delta_e, largest), colours in rows:
        lines.append(
            f"| {picture} | {encoder} | {psnr:.2f} | {delta_e:.3f} | {largest} | {colours} |"
        )
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=60)
    args = parser.parse_args()
    chosen = pictures()
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for picture in chosen:
            source = picture.shown()
            for encoder, stream in streams(picture, Path(work)).items():
                shown = decoded(stream, picture.image.size, picture.under)
                rows.append((picture.name, encoder, closeness(source, shown), colours_of(stream)))
    lines = section(rows) + speed(chosen, args.rounds) + sweep()
    print("\n".join(lines))
    write(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
