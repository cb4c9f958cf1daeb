"""The `tavrine` command: prints pictures in the terminal, in the best way it draws them.
It only reads the command line; `_command` does the work."""

from __future__ import annotations

import argparse
import gc
import os
import re
import sys

# Only argparse is imported before the arguments are read: `--version` and `--help` need
# nothing else, and typing alone takes a good part of the start-up time allowed.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence
    from typing import Any, NoReturn

    from _typeshed import SupportsWrite

    from tavrine._colour import Colour
    from tavrine._fit import Box, Length

PROG = "tavrine"


# The largest side any number on the command line may give: the encoder's widest picture
# (tavrine._pictures.bounds.MAX_WIDTH, not imported before the arguments are read). A
# larger number could make nothing drawable, and a float of it would overflow.
LARGEST = 8388607


def whole_number(minimum: int, maximum: int | None = None) -> Callable[[str], int]:
    """An argument type: a whole number no less than `minimum`, and no more than
    `maximum` when given."""

    def parse(text: str) -> int:
        if re.fullmatch(r"\s*[0-9]{21,}\s*", text):
            # Far past any bound, and may be past the digits int() reads at all.
            bound = "too large" if maximum is None else f"must be at most {maximum:,}"
            raise argparse.ArgumentTypeError(f"{bound}: {_shown(text)}")
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be {minimum} or more: {value}")
        if maximum is not None and value > maximum:
            raise argparse.ArgumentTypeError(f"must be at most {maximum:,}: {value}")
        return value

    return parse


def _shown(text: str) -> str:
    """A number the user typed, cut short when it would fill lines."""
    text = text.strip()
    return text if len(text) <= 20 else f"{text[:12]}... ({len(text)} digits)"


def _side(text: str) -> int:
    """One side of a pair given as digits (`40` of `40x20`): 0 or more, at most LARGEST."""
    if not re.fullmatch(r"[0-9]+", text):  # str.isdigit takes "²", which int() refuses
        raise ValueError(text)
    if len(text.lstrip("0")) > len(str(LARGEST)) or int(text) > LARGEST:
        raise argparse.ArgumentTypeError(f"must be at most {LARGEST:,} a side: {_shown(text)}")
    return int(text)


def length(text: str) -> Length:
    """--width and --height: pixels, or a share of the window's room (`50%`)."""
    from tavrine._fit import Share

    if text.endswith("%"):
        try:
            percent = float(text[:-1])
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a percentage: {text!r}") from None
        if not 0 < percent <= 100:
            raise argparse.ArgumentTypeError(f"must be more than 0% and at most 100%: {text}")
        return Share(percent / 100)
    return whole_number(1, LARGEST)(text)


def box(text: str) -> Box:
    """--size COLSxROWS in text cells, either side left out (`40x`, `x10`) for the
    window's own."""
    columns, times, rows = text.lower().partition("x")
    try:
        if not times or not (columns or rows):
            raise ValueError
        width, height = (_side(side) if side else None for side in (columns, rows))
        if width != 0 and height != 0:
            return width, height
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(
        f"not a size in cells: {text!r} (give COLSxROWS, COLSx or xROWS)"
    )


def cell_size(text: str) -> tuple[int, int]:
    """--cell WxH, a text cell's size in pixels."""
    width, times, height = text.lower().partition("x")
    try:
        if times:
            sides = _side(width), _side(height)
            if all(sides):
                return sides
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"not a cell size in pixels: {text!r} (give WxH)")


def cell_place(text: str) -> tuple[int, int]:
    """--at X,Y: a cell, column and row from 0."""
    column, comma, row = text.partition(",")
    try:
        if comma:
            return _side(column.strip()), _side(row.strip())
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"not a cell: {text!r} (give X,Y, from 0,0)")


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be more than 0 seconds: {text}")
    return value


def grid_shape(text: str) -> tuple[int, int | None]:
    """--grid's COLS or COLSxROWS."""
    columns, _, rows = text.lower().partition("x")
    try:
        shape = (_side(columns), _side(rows) if rows else None)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not COLS or COLSxROWS: {text!r}") from None
    if shape[0] < 1 or (shape[1] is not None and shape[1] < 1):
        raise argparse.ArgumentTypeError(f"must be 1 or more: {text!r}")
    return shape


def colour(text: str) -> Colour:
    from tavrine._colour import parse_colour

    try:
        return parse_colour(text)
    except ValueError as failure:
        raise argparse.ArgumentTypeError(str(failure)) from None


def symbols(text: str) -> int:
    """--symbols: the classes of symbols text cells may use."""
    from tavrine._ways.cells import symbol_set

    try:
        return symbol_set(text)
    except ValueError as failure:
        raise argparse.ArgumentTypeError(str(failure)) from None


def installed_version() -> str:
    """The version pip installed, read from the package's own dist-info beside it;
    importlib.metadata (for a package found elsewhere) takes several times longer to
    import than the rest of the command."""
    site = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        found = [
            n for n in os.listdir(site) if n.startswith("tavrine-") and n.endswith(".dist-info")
        ]
    except OSError:
        found = []
    for name in found:
        try:
            with open(os.path.join(site, name, "METADATA"), encoding="utf-8") as metadata:
                for line in metadata:
                    if line.startswith("Version:"):
                        return line.removeprefix("Version:").strip()
                    if not line.strip():  # the headers end here
                        break
        except OSError:
            continue
    from importlib import metadata as package_metadata

    try:
        return package_metadata.version("tavrine")
    except package_metadata.PackageNotFoundError:
        return "unknown"


class VersionAction(argparse.Action):
    """--version, with the version read only when asked."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, help="print the version and exit")

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        from tavrine import _output

        _output.standard_output().write(f"{PROG} {installed_version()}\n")
        parser.exit()


def terminal_columns() -> int:
    """The width shutil.get_terminal_size gives: $COLUMNS, else standard output's
    terminal, else 80."""
    try:
        columns = int(os.environ.get("COLUMNS", ""))
    except ValueError:
        columns = 0
    if columns > 0:
        return columns
    stdout = sys.__stdout__
    if stdout is None:  # an interpreter started without standard output
        return 80
    try:
        return os.get_terminal_size(stdout.fileno()).columns or 80
    except (ValueError, OSError):
        return 80


class HelpFormatter(argparse.HelpFormatter):
    """argparse's own, at the width argparse gives it, without importing shutil for it
    (3 ms). argparse makes one for every argument added, the command's every start: the
    width is read once for the parser, by `at_window_width`, not for each (a fifth of
    making the parser)."""

    width = 78

    def __init__(self, prog: str) -> None:
        super().__init__(prog, width=self.width)

    @classmethod
    def at_window_width(cls) -> type[HelpFormatter]:
        return type(cls.__name__, (cls,), {"width": terminal_columns() - 2})


class Parser(argparse.ArgumentParser):
    def print_help(self, file: SupportsWrite[str] | None = None) -> None:
        """argparse's own, but a help that cannot be written is a failure: argparse's
        would swallow it, or print the help on standard error when the output is closed."""
        from tavrine import _output

        (file or _output.standard_output()).write(self.format_help())

    def error(self, message: str) -> NoReturn:
        """argparse's own, but never on standard output (argparse's prints the usage there
        when standard error is closed), and with what the user typed shown escaped."""
        from tavrine._messages import printable

        if sys.stderr is not None:
            self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {printable(message)}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        description="Print pictures in the terminal: sixel, kitty's graphics protocol, iTerm2's "
        "inline images or text cells. With no FILE, prints a demo picture.",
        formatter_class=HelpFormatter.at_window_width(),
    )
    parser.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help="an image in any format Pillow reads; an animation plays on a terminal, "
        "elsewhere its first frame is written; - reads standard input",
    )
    parser.add_argument(
        "-w",
        "--width",
        type=length,
        metavar="N",
        help="width in pixels, or N%% of the window's; the height follows unless given",
    )
    parser.add_argument(
        "-H",
        "--height",
        type=length,
        metavar="N",
        help="height in pixels, or N%% of the window's; the width follows unless given",
    )
    parser.add_argument(
        "-s",
        "--size",
        type=box,
        metavar="COLSxROWS",
        help="fit inside this many text cells (40x20; 40x or x20 leave the other side "
        "the window's)",
    )
    parser.add_argument(
        "--at",
        type=cell_place,
        metavar="X,Y",
        help="draw with the top left corner at this cell (from 0,0), the cursor put back "
        "after, asking the terminal nothing: for file managers' previews",
    )
    parser.add_argument(
        "--clear",
        action="store_true",
        help="erase the screen first; with --at, the picture's region (--size, else to "
        "the window's edges)",
    )
    parser.add_argument(
        "--cell",
        type=cell_size,
        metavar="WxH",
        help="a text cell's size in pixels, for --size where the terminal does not tell it",
    )
    parser.add_argument(
        "--stretch",
        action="store_true",
        help="fill the size (or the window) exactly, not keeping the aspect ratio",
    )
    parser.add_argument(
        "--upscale",
        action="store_true",
        help="enlarge a picture smaller than the window (or the size) to fit it",
    )
    parser.add_argument(
        "--center", action="store_true", help="centre the picture across the window"
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write the stream to FILE instead; - is standard output",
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
        type=whole_number(0),
        metavar="N",
        help="refuse pictures of more than N pixels (width x height); 0 for no limit",
    )
    parser.add_argument(
        "--loops",
        type=whole_number(0),
        metavar="N",
        help="play an animation N times in all, 0 for ever (by default as often as the file says)",
    )
    parser.add_argument(
        "-t",
        "--duration",
        type=seconds,
        metavar="SECONDS",
        help="stop an animation after this many seconds",
    )
    parser.add_argument(
        "--grid",
        type=grid_shape,
        metavar="COLS[xROWS]",
        help="show the files in a grid, COLS across; with ROWS, each cell a window's "
        "height divided by ROWS; a directory stands for the pictures in it, sorted",
    )
    parser.add_argument(
        "--title", action="store_true", help="with --grid, each file's name under it"
    )
    parser.add_argument(
        "--no-passthrough",
        action="store_true",
        help="inside tmux or GNU screen, write the stream as it is instead of wrapping it "
        "for the outer terminal (for a tmux that draws sixel itself)",
    )
    parser.add_argument(
        "--leave-passthrough-off",
        action="store_true",
        help="inside a tmux whose allow-passthrough is off, leave it so (by default it is "
        "turned on for the pane while tavrine runs, then put back)",
    )
    parser.add_argument(
        "--protocol",
        choices=("auto", "sixel", "kitty", "iterm2", "blocks"),
        help="how to draw: sixel, kitty's graphics protocol, iTerm2's inline images, or "
        "blocks (text cells, in any terminal); by default $TAVRINE_PROTOCOL, else on a "
        "terminal the best it speaks, elsewhere sixel",
    )
    parser.add_argument(
        "--palette",
        choices=("faithful", "libsixel"),
        default="faithful",
        help="sixel's colours: faithful, the picture's own (exactly, up to 256 of them; "
        "clear pixels left unpainted unless --background is given), or libsixel, "
        "libsixel's palette and stream byte for byte; faithful by default",
    )
    parser.add_argument(
        "--symbols",
        type=symbols,
        metavar="CLASSES",
        help="the symbols text cells are drawn with, as chafa names them: classes joined by "
        "+ or -, from space, solid, vhalf, hhalf, half, quad, sextant, all (the default); "
        "half+quad for a font without sextants",
    )
    parser.add_argument(
        "--detect",
        action="store_true",
        help="print what the terminal says about itself, and exit",
    )
    parser.add_argument("--version", action=VersionAction)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    from tavrine import _output

    _output.plug_closed_standard_streams()
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if args.detect and args.files:
            parser.error("--detect takes no FILE")
        if args.output == "":
            parser.error("-o needs a file name")
        if (dashes := args.files.count("-")) > 1:
            parser.error(f"standard input can be read once: - is given {dashes} times")
    except SystemExit as leaving:  # --help, --version, or a usage error said on stderr
        try:
            if sys.stdout is not None:
                sys.stdout.flush()
        except OSError as failure:
            return _output.failed(failure, "standard output")
        return int(leaving.code or 0)
    except OSError as failure:
        return _output.failed(failure, "standard output")
    from tavrine import _command

    if args.detect:
        return _command.detect(args.protocol)
    return _command.run(
        _command.Command(
            files=args.files,
            width=args.width,
            height=args.height,
            output=None if args.output == "-" else args.output,
            passthrough=not args.no_passthrough,
            set_tmux_passthrough=not args.leave_passthrough_off,
            background=args.background,
            max_pixels=args.max_pixels,
            loops=args.loops,
            box=args.size,
            stretch=args.stretch,
            upscale=args.upscale,
            center=args.center,
            duration=args.duration,
            cell=args.cell,
            at=args.at,
            clear=args.clear,
            protocol=args.protocol,
            palette=args.palette,
            symbols=args.symbols,
            grid=args.grid,
            titles=args.title,
        )
    )


# The garbage collector's first threshold while the command runs: imports make objects by
# the hundred thousand, all living until the process ends, and at the interpreter's 700
# the collector ran 26 times during a preview's imports, twice over everything; at this,
# 5 times, and the whole preview runs 1.8% fewer instructions. An animation played for
# ever still has its garbage collected.
COMMAND_GC_THRESHOLD = 100_000


def console_script() -> None:
    """`tavrine` itself: main(), then an exit without the interpreter's last garbage
    collection, which walks every object Pillow and the command made, all about to go
    with the process anyway: about 5 ms of a picture's 130."""
    gc.set_threshold(COMMAND_GC_THRESHOLD)
    status = main()
    gc.freeze()
    sys.exit(status)
