"""Text cells measured: tavrine's cells and chafa's (`-f symbols`, the same symbols),
each rendered back to pixels exactly and compared with the source at the same cells, and
the time tavrine takes for a full screen. Adds its section to bench/results.md.

Rendering back: each cell is a grid of two by six pixels, each symbol a known pattern of
its two colours over them, read from the symbol's Unicode name (UPPER HALF BLOCK,
QUADRANT UPPER LEFT AND LOWER RIGHT, BLOCK SEXTANT-1346), not from tavrine's tables. The
source is brought to the same grid with Pillow's box filter, the mean of the pixels each
sub-pixel covers. Scores are the PSNR over the RGB channels and the mean CIE76 colour
difference (ΔE*ab, the Euclidean distance in CIELAB, D65) per sub-pixel.

Every timing is interleaved (A B A B ...); the steady figure is the fastest run, with the
median beside it.
"""

from __future__ import annotations

import argparse
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unicodedata
from pathlib import Path

import numpy as np
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results.md"
HEADING = "## Text cells"
ACROSS, DOWN = 2, 6  # sub-pixels a cell
SCREEN = (200, 60)  # the cells of the timed full screen
SYMBOLS = "half+quad+sextant"
SGR = re.compile(r"\x1b\[([\d;?]*)([A-Za-z])")


def symbol_pattern(symbol: str) -> np.ndarray:
    """The DOWN x ACROSS sub-pixels a symbol draws in its foreground colour, from its
    Unicode name."""
    pattern = np.zeros((DOWN, ACROSS), dtype=bool)
    if symbol == " ":
        return pattern
    name = unicodedata.name(symbol)
    if name == "FULL BLOCK":
        pattern[:] = True
    elif name.endswith("HALF BLOCK"):
        side = name.removesuffix(" HALF BLOCK")
        rows = {"UPPER": slice(0, 3), "LOWER": slice(3, 6)}.get(side, slice(0, 6))
        columns = {"LEFT": slice(0, 1), "RIGHT": slice(1, 2)}.get(side, slice(0, 2))
        pattern[rows, columns] = True
    elif name.startswith("QUADRANT "):
        for quadrant in name.removeprefix("QUADRANT ").split(" AND "):
            vertical, horizontal = quadrant.split()
            rows = slice(0, 3) if vertical == "UPPER" else slice(3, 6)
            pattern[rows, 0 if horizontal == "LEFT" else 1] = True
    elif name.startswith("BLOCK SEXTANT-"):
        for digit in name.removeprefix("BLOCK SEXTANT-"):
            index = int(digit) - 1
            pattern[index // 2 * 2 : index // 2 * 2 + 2, index % 2] = True
    else:
        raise ValueError(f"not a symbol drawn here: {name}")
    return pattern


def palette_colour(index: int) -> tuple[int, int, int]:
    """xterm's colour of a 256-colour palette entry from 16 on: the cube, then the greys."""
    if index >= 232:
        grey = 8 + 10 * (index - 232)
        return (grey, grey, grey)
    levels = (0, 95, 135, 175, 215, 255)
    index -= 16
    return (levels[index // 36], levels[index // 6 % 6], levels[index % 6])


def _colour(codes: list[int], at: int) -> tuple[tuple[int, int, int], int]:
    """The colour an SGR's 38 or 48 at `at` sets, and where its codes end."""
    if codes[at + 1] == 2:
        return (codes[at + 2], codes[at + 3], codes[at + 4]), at + 5
    return palette_colour(codes[at + 2]), at + 3


def render_back(text: str) -> np.ndarray:
    """The sub-pixels (rows x 6, columns x 2, RGB) that text cells in SGR colours draw: each
    symbol's pattern of its foreground over its background, inverse video swapping them.
    Every cell drawn must have the colours it shows set; other sequences move nothing."""
    lines: list[list[np.ndarray]] = [[]]
    foreground = background = None
    inverse = False
    at = 0
    while at < len(text):
        match = SGR.match(text, at)
        if match:
            at = match.end()
            if match[2] == "C" and lines[-1]:
                raise ValueError("a move across inside a line")
            if match[2] != "m" or match[1].startswith("?"):
                continue
            codes = [int(code) if code else 0 for code in match[1].split(";")]
            index = 0
            while index < len(codes):
                code = codes[index]
                index += 1
                if code == 0:
                    foreground = background = None
                    inverse = False
                elif code == 7:
                    inverse = True
                elif code == 27:
                    inverse = False
                elif code == 39:
                    foreground = None
                elif code == 49:
                    background = None
                elif code == 38:
                    foreground, index = _colour(codes, index - 1)
                elif code == 48:
                    background, index = _colour(codes, index - 1)
            continue
        symbol = text[at]
        at += 1
        if symbol == "\r":
            continue
        if symbol == "\n":
            lines.append([])
            continue
        pattern = symbol_pattern(symbol)
        front, back = (background, foreground) if inverse else (foreground, background)
        if (pattern.any() and front is None) or ((~pattern).any() and back is None):
            raise ValueError(f"{symbol!r} drawn in a colour not set")
        cell = np.zeros((DOWN, ACROSS, 3), dtype=np.uint8)
        cell[pattern] = front if front is not None else (0, 0, 0)
        cell[~pattern] = back if back is not None else (0, 0, 0)
        lines[-1].append(cell)
    while lines and not lines[-1]:
        lines.pop()
    if len({len(line) for line in lines}) != 1:
        raise ValueError("lines of different lengths")
    return np.concatenate([np.concatenate(line, axis=1) for line in lines], axis=0)


def at_cells(image: Image.Image, columns: int, rows: int) -> np.ndarray:
    """The source on the sub-pixel grid of `columns` x `rows` cells."""
    return np.asarray(
        image.convert("RGB").resize((columns * ACROSS, rows * DOWN), Image.Resampling.BOX)
    )


def psnr(shown: np.ndarray, wanted: np.ndarray) -> float:
    mse = float(np.mean((shown.astype(np.float64) - wanted.astype(np.float64)) ** 2))
    return float("inf") if mse == 0 else 10 * np.log10(255**2 / mse)


def _lab(pixels: np.ndarray) -> np.ndarray:
    """sRGB to CIELAB (D65)."""
    rgb = pixels.astype(np.float64) / 255
    linear = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    xyz = (
        linear
        @ np.array([[0.4124, 0.3576, 0.1805], [0.2126, 0.7152, 0.0722], [0.0193, 0.1192, 0.9505]]).T
    )
    xyz /= np.array([0.95047, 1.0, 1.08883])
    f = np.where(xyz > (6 / 29) ** 3, np.cbrt(xyz), xyz / (3 * (6 / 29) ** 2) + 4 / 29)
    return np.stack(
        [116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]), 200 * (f[..., 1] - f[..., 2])],
        axis=-1,
    )


def delta_e76(shown: np.ndarray, wanted: np.ndarray) -> float:
    """The mean CIE76 colour difference, ΔE*ab."""
    return float(np.mean(np.linalg.norm(_lab(shown) - _lab(wanted), axis=-1)))


def tavrine_cells(image: Image.Image, columns: int, rows: int, symbols: str) -> str:
    """tavrine's cells for the picture at `columns` x `rows`, as its way draws them: the
    picture resized to the sub-pixel grid by the way's own filter, then the choice."""
    from tavrine._pictures.picture import PILPicture
    from tavrine._ways.cells import Cells, symbol_set

    size = (columns * ACROSS, rows * DOWN)
    way = Cells(True, symbol_set(symbols))
    pixels = PILPicture(image.convert("RGB")).still(size, (0, 0, 0), way.reducing)
    return way.draw(pixels, size).decode()


def chafa_cells(path: Path, columns: int, rows: int, symbols: str, work: int) -> str:
    """chafa's cells for the file at exactly `columns` x `rows` (stretched to them), in
    24-bit colour, limited to `symbols`, at its effort `work` (1 to 9)."""
    command = ["chafa", "-f", "symbols", "-c", "full", "--symbols", symbols,
               "--size", f"{columns}x{rows}", "--stretch", "-w", str(work),
               "--animate", "off", "--polite", "on", str(path)]  # fmt: skip
    return subprocess.run(command, capture_output=True, check=True, text=True).stdout


def pictures(work: Path) -> dict[str, tuple[Path, tuple[int, int]]]:
    """The pictures compared, each with its cells: photographs and a matplotlib figure."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    found = {}
    data = ROOT / "tests" / "data"
    for name in ("coffee", "astronaut"):
        found[name] = (data / f"{name}.png", (100, 33 if name == "coffee" else 50))
    skimage = Path("/usr/lib/python3/dist-packages/skimage/data")
    chelsea = skimage / "chelsea.png"
    if chelsea.exists():
        found["chelsea"] = (chelsea, (120, 40))
    figure, axes = plt.subplots(figsize=(8, 5), dpi=100)
    x = np.linspace(0, 10, 400)
    for shift in range(4):
        axes.plot(x, np.sin(x + shift) * (1 + shift / 3), label=f"phase {shift}")
    axes.set_title("A matplotlib figure")
    axes.legend()
    axes.grid(True)
    figure.savefig(work / "figure.png")
    plt.close(figure)
    found["matplotlib figure"] = (work / "figure.png", (100, 31))
    return found


def quality_rows(work: Path) -> list[str]:
    rows = []
    for name, (path, (columns, lines)) in pictures(work).items():
        image = Image.open(path).convert("RGB")
        wanted = at_cells(image, columns, lines)
        drawn = {
            f"tavrine, {SYMBOLS}": tavrine_cells(image, columns, lines, SYMBOLS),
            "tavrine, vhalf (half blocks alone)": tavrine_cells(image, columns, lines, "vhalf"),
        }
        if shutil.which("chafa"):
            drawn[f"chafa, {SYMBOLS}"] = chafa_cells(path, columns, lines, SYMBOLS, 5)
            drawn[f"chafa -w 9, {SYMBOLS}"] = chafa_cells(path, columns, lines, SYMBOLS, 9)
        for who, text in drawn.items():
            shown = render_back(text)
            assert shown.shape == wanted.shape, (who, shown.shape, wanted.shape)
            rows.append(
                f"| {name} | {columns} x {lines} | {who} | {psnr(shown, wanted):.2f} "
                f"| {delta_e76(shown, wanted):.2f} |"
            )
    return rows


def speed_rows(rounds: int) -> list[str]:
    """A full screen of 200 x 60 cells, the way's drawing alone and the display's whole
    path from a decoded photograph (fit, resize, draw), in 24-bit colour and in 256."""
    import io

    from tavrine import _draw
    from tavrine._display import Display
    from tavrine._pictures.picture import PILPicture
    from tavrine._terminal import Terminal
    from tavrine._ways.cells import Cells

    image = Image.open(ROOT / "tests" / "data" / "astronaut.png").convert("RGB")
    image = image.resize((1600, 1200), Image.Resampling.LANCZOS)
    size = (SCREEN[0] * ACROSS, SCREEN[1] * DOWN)
    fitted = image.resize(size, Image.Resampling.LANCZOS).tobytes()
    # 61 rows: the picture's 60 and one for the prompt; cells of 8 x 20, so that the
    # photograph fills 200 x 60 of them.
    facts = Terminal(sixel=False, rows=SCREEN[1] + 1, columns=SCREEN[0], cell=(8, 20))

    def show(truecolor: bool) -> None:
        display = Display(io.BytesIO(), True, facts, lambda message: None, way=Cells(truecolor))
        _draw.draw(display, PILPicture(image))

    cases = {
        "draw, 24-bit": lambda: Cells(True).draw(fitted, size),
        "draw, 256 colours": lambda: Cells(False).draw(fitted, size),
        "show, 24-bit": lambda: show(True),
        "show, 256 colours": lambda: show(False),
    }
    seconds: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(rounds):
        for name, case in cases.items():
            start = time.perf_counter()
            case()
            seconds[name].append(time.perf_counter() - start)
    return [
        f"| {name} | {rounds} | {min(runs) * 1000:.2f} | {statistics.median(runs) * 1000:.2f} |"
        for name, runs in seconds.items()
    ]


def section(rounds: int) -> str:
    with tempfile.TemporaryDirectory() as work:
        quality = quality_rows(Path(work))
    speed = speed_rows(rounds)
    version = ""
    if shutil.which("chafa"):
        version = subprocess.run(
            ["chafa", "--version"], capture_output=True, text=True, check=True
        ).stdout.splitlines()[0]
    return "\n".join(
        [
            HEADING,
            "",
            "Made by `bench/cells.py`. Each picture as text cells, rendered back to pixels",
            "exactly (two by six sub-pixels a cell, each symbol's pattern of its two colours,",
            "read from its Unicode name) and compared with the source brought to the same",
            "sub-pixels by a box filter: PSNR over RGB, and the mean CIE76 ΔE*ab. chafa",
            f"({version or 'not installed'}) is asked for exactly the same cells",
            f"(`-f symbols -c full --symbols {SYMBOLS} --size CxR --stretch`), at its",
            "default effort and at its most (`-w 9`).",
            "",
            "| picture | cells | drawn by | PSNR dB | mean ΔE76 |",
            "|---|---|---|---:|---:|",
            *quality,
            "",
            f"A full screen of {SCREEN[0]} x {SCREEN[1]} cells, in milliseconds, interleaved:",
            "the way's drawing alone (fitted pixels to bytes), and the display's whole path",
            "from a decoded 1600 x 1200 photograph (fit, resize, draw).",
            "",
            "| case | runs | fastest ms | median ms |",
            "|---|---:|---:|---:|",
            *speed,
            "",
        ]
    )


def replace_section(text: str, new: str) -> str:
    """results.md with this benchmark's section replaced, or added at the end."""
    start = text.find(HEADING)
    if start < 0:
        return text.rstrip("\n") + "\n\n" + new
    end = text.find("\n## ", start + len(HEADING))
    return text[:start] + new + (text[end + 1 :] if end >= 0 else "")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--print", action="store_true", help="print, do not write results.md")
    args = parser.parse_args()
    new = section(args.rounds)
    if args.print:
        sys.stdout.write(new)
        return
    RESULTS.write_text(replace_section(RESULTS.read_text(), new))
    sys.stdout.write(new)


if __name__ == "__main__":
    main()
