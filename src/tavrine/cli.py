"""The `tavrine` command: prints pictures in a sixel terminal."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from importlib import metadata
from typing import BinaryIO

from tavrine import _demo, _terminal
from tavrine._encode import encode_rgb
from tavrine._image import ImageError, load_image, pil_to_rgb

Size = tuple[int, int]
AskedSize = tuple[int | None, int | None]

PROG = "tavrine"


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more: {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Print pictures in a sixel terminal. With no FILE, prints a demo picture.",
    )
    parser.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help="an image in any format Pillow reads (the first frame of an animation); "
        "- reads standard input",
    )
    parser.add_argument("--width", type=positive_int, metavar="N", help="width in pixels")
    parser.add_argument("--height", type=positive_int, metavar="N", help="height in pixels")
    parser.add_argument(
        "-o", "--output", metavar="FILE", help="write the sixel stream to FILE instead"
    )
    parser.add_argument(
        "--no-passthrough",
        action="store_true",
        help="inside tmux, write the stream as it is instead of wrapping it for the outer terminal",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    return parser


def _version() -> str:
    try:
        return metadata.version("tavrine")
    except metadata.PackageNotFoundError:
        return "unknown"


def fit(width: int, height: int, asked: AskedSize, area: Size | None) -> Size:
    """The size to print at: what the options ask, the other side following the aspect
    ratio; else scaled down, never up, to fit the area."""
    asked_width, asked_height = asked
    if asked_width and asked_height:
        return asked_width, asked_height
    if asked_width:
        return asked_width, max(1, round(height * asked_width / width))
    if asked_height:
        return max(1, round(width * asked_height / height)), asked_height
    if area is None:
        return width, height
    scale = min(1.0, area[0] / width, area[1] / height)
    return max(1, int(width * scale)), max(1, int(height * scale))


def render(name: str | None, asked: AskedSize, area: Size | None) -> bytes:
    """The sixel stream of a file, or of the demo picture when name is None."""
    if name is None:
        width, height = fit(_demo.WIDTH, _demo.HEIGHT, asked, area)
        pixels = _demo.demo_rgb(width, height)
    else:
        rgb = pil_to_rgb(load_image(sys.stdin.buffer if name == "-" else name), (0, 0, 0))
        from PIL import Image

        width, height = fit(rgb.width, rgb.height, asked, area)
        if (width, height) != rgb.size:
            rgb = rgb.resize((width, height), Image.Resampling.LANCZOS)
        pixels = rgb.tobytes()
    try:
        return encode_rgb(pixels, width, height)
    except (ValueError, MemoryError) as failure:
        raise ImageError(f"cannot encode at {width} x {height}: {failure}") from None


def error(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr)


def run(args: argparse.Namespace) -> int:
    to_terminal = args.output is None and sys.stdout.isatty()
    passthrough = args.output is None and bool(os.environ.get("TMUX")) and not args.no_passthrough
    asked = (args.width, args.height)
    area: Size | None = None
    if to_terminal:
        terminal = _terminal.probe(want_size=not (args.width and args.height))
        area = terminal.picture_area
        # Inside tmux the answer is tmux's own, not the outer terminal's.
        if terminal.speaks_sixel is False and not passthrough:
            error("warning: the terminal does not say it speaks sixel; the picture may not show")

    try:
        out: BinaryIO = open(args.output, "wb") if args.output else sys.stdout.buffer
    except OSError as failure:
        error(f"{args.output}: {failure.strerror or failure}")
        return 1
    status = 0
    try:
        for name in args.files or [None]:
            try:
                stream = render(name, asked, area)
            except ImageError as failure:
                error(f"{'standard input' if name == '-' else name}: {failure}")
                status = 1
                continue
            out.write(_terminal.tmux_passthrough(stream) if passthrough else stream)
            if to_terminal:
                out.write(b"\n")
            out.flush()
    finally:
        if out is not sys.stdout.buffer:
            out.close()
    return status


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return run(args)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (`tavrine x.png | head`): say nothing, like other filters,
        # and keep the interpreter's last flush from failing on the closed pipe too.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
