"""The `tavrine` command: prints pictures in a sixel terminal. It only reads the command
line; `_display` does the work."""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from typing import Any

from tavrine import _display

PROG = "tavrine"


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more: {value}")
    return value


def whole_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {value}")
    return value


def colour(text: str) -> _display.Colour:
    try:
        return _display.parse_colour(text)
    except ValueError as failure:
        raise argparse.ArgumentTypeError(str(failure)) from None


class VersionAction(argparse.Action):
    """--version, reading the installed version only when asked: importlib.metadata
    alone takes longer to import than the rest of the command."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, help="print the version and exit")

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        from importlib import metadata

        try:
            version = metadata.version("tavrine")
        except metadata.PackageNotFoundError:
            version = "unknown"
        parser.exit(message=f"{PROG} {version}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Print pictures in a sixel terminal. With no FILE, prints a demo picture.",
    )
    parser.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help="an image in any format Pillow reads; an animation plays on a terminal, "
        "elsewhere its first frame is written; - reads standard input",
    )
    parser.add_argument("--width", type=positive_int, metavar="N", help="width in pixels")
    parser.add_argument("--height", type=positive_int, metavar="N", help="height in pixels")
    parser.add_argument(
        "-o", "--output", metavar="FILE", help="write the sixel stream to FILE instead"
    )
    parser.add_argument(
        "--background",
        type=colour,
        metavar="COLOR",
        help="colour under transparent parts: a name (white, black, ...) or #rrggbb; "
        "by default the terminal's own background, else black",
    )
    parser.add_argument(
        "--max-pixels",
        type=whole_number,
        metavar="N",
        help="refuse pictures of more than N pixels (width x height); 0 for no limit",
    )
    parser.add_argument(
        "--loops",
        type=positive_int,
        metavar="N",
        help="play an animation N times in all (by default as often as the file says)",
    )
    parser.add_argument(
        "--no-passthrough",
        action="store_true",
        help="inside tmux, write the stream as it is instead of wrapping it for the outer "
        "terminal (for a tmux that draws sixel itself)",
    )
    parser.add_argument(
        "--detect",
        action="store_true",
        help="print what the terminal says about itself, and exit",
    )
    parser.add_argument("--version", action=VersionAction)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.detect:
        return _display.detect()
    return _display.run(
        _display.Command(
            files=args.files,
            width=args.width,
            height=args.height,
            output=args.output,
            passthrough=not args.no_passthrough,
            background=args.background,
            max_pixels=args.max_pixels,
            loops=args.loops,
        )
    )
