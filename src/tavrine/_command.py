"""What the command does with its parsed options: every file shown in turn on one
display, or all of them in a grid, and `--detect`; a failure told in one line each."""

from __future__ import annotations

import errno
import os
import sys
from collections import namedtuple
from collections.abc import Sequence

from tavrine import _draw
from tavrine._display import Display
from tavrine._fit import Box, Length, NoRoomError, Share, Size
from tavrine._write import killable

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO

    from tavrine._colour import Colour
    from tavrine._pictures.picture import Picture


# What a closed standard input is said to be, as a closed output is.
CLOSED = os.strerror(errno.EBADF)
STANDARD_OUTPUT = 1  # its descriptor


class Command(
    namedtuple(
        "Command",
        "files width height output passthrough set_tmux_passthrough background max_pixels"
        " loops box stretch upscale center duration cell at clear protocol palette symbols"
        " grid titles",
        defaults=(
            None,  # width
            None,  # height
            None,  # output
            True,  # passthrough
            True,  # set_tmux_passthrough
            None,  # background
            None,  # max_pixels
            None,  # loops
            None,  # box
            False,  # stretch
            False,  # upscale
            False,  # center
            None,  # duration
            None,  # cell
            None,  # at
            False,  # clear
            None,  # protocol
            "faithful",  # palette
            None,  # symbols
            None,  # grid
            False,  # titles
        ),
    )
):
    """What the command line asked for: the files, and the options, each by default as
    the command is when the option is not given."""

    __slots__ = ()
    files: list[str]
    width: Length | None
    height: Length | None
    output: str | None
    passthrough: bool
    set_tmux_passthrough: bool
    background: Colour | None
    max_pixels: int | None
    loops: int | None
    box: Box | None
    stretch: bool
    upscale: bool
    center: bool
    duration: float | None
    cell: Size | None
    at: Size | None
    clear: bool
    protocol: str | None
    palette: str
    symbols: int | None  # the text cells' symbols, as `_ways.cells.symbol_set` reads
    grid: tuple[int, int | None] | None  # columns, and rows when given
    titles: bool


def detect(protocol: str | None = None) -> int:
    """`--detect`: what the terminal says about itself, and the way chosen for it (the
    one `protocol` names, when it names one)."""
    from tavrine import _describe, _output, _terminal

    try:
        out = _output.standard_output()
        out.write(_describe.describe(_terminal.terminal(), protocol) + "\n")
        out.flush()
    except OSError as failure:
        return _output.failed(failure, "standard output")
    return 0


def run(command: Command) -> int:
    """The command: every file shown in turn; 1 if any could not be, 130 on Ctrl-C."""
    from tavrine import _output

    try:
        return _run(command)
    except KeyboardInterrupt:
        return 130
    except OSError as failure:
        # Reading the pictures fails as ImageError; what is left is the output.
        return _output.failed(failure, command.output or "standard output")
    finally:
        # tmux's setting, if it was turned on, is put back as soon as the pictures are out.
        from tavrine import _tmux_setting

        _tmux_setting.put_back()


def _run(command: Command) -> int:
    from tavrine import _messages, _output

    inputs = [n for n in (grid_files(command.files) if command.grid else command.files) if n != "-"]
    output = None
    if command.output is not None:
        same = _output.same_file(command.output, inputs)
        if same is not None:
            _messages.error(f"-o {command.output} is the input {same}; nothing written")
            return 1
        output = _output.FileOutput(command.output)
    else:
        # `tavrine x.png >> x.png`: the stream would be appended to the picture it is
        # read from, as -o would replace it.
        same = _output.same_file(STANDARD_OUTPUT, inputs)
        if same is not None:
            _messages.error(f"standard output is the input {same}; nothing written")
            return 1
    try:
        out = output.stream if output else _output.standard_output().buffer
        display = Display.open(
            out,
            _messages.warn,
            passthrough=command.passthrough,
            set_tmux_passthrough=command.set_tmux_passthrough,
            killable=True,
            cell=command.cell,
            ask=command.at is None,
            protocol=command.protocol,
            palette=command.palette,
            symbols=command.symbols,
        )
        display.max_pixels = command.max_pixels
        if command.grid is not None:
            status = _run_grid(command, display)
        else:
            status = _run_files(command, display)
        if output is not None and status == 0:
            # Only a whole stream replaces the file; after any failure it stays as it was.
            output.commit()
    finally:
        if output is not None:
            output.discard()
    return status


def _run_files(command: Command, display: Display) -> int:
    """Every file drawn in turn (the demo picture when none is given); 1 if any could not
    be, 2 for a size the window's unknown size cannot give."""
    from tavrine import _messages
    from tavrine._pictures.bounds import ImageError, TooManyPixelsError
    from tavrine._pictures.open import open_picture
    from tavrine._pictures.picture import DemoPicture

    layout = _placing(command)
    status = 0
    names: list[str | None] = [*command.files] or [None]
    for name in names:
        label = "standard input" if name == "-" else name
        if name == "-" and sys.stdin is None:
            _messages.error(f"standard input: {CLOSED}")
            status = 1
            continue
        if name == "-" and sys.stdin.isatty():
            # Nobody types a picture: most likely the pipe was forgotten.
            _messages.error("reading a picture from standard input (pipe one in: tavrine - < FILE)")
        try:
            with killable(True):
                if name is None:
                    picture: Picture = DemoPicture()
                elif command.max_pixels is None:
                    picture = open_picture(_source(name))
                else:
                    picture = open_picture(_source(name), max_pixels=command.max_pixels)
            loops = command.loops
            if loops is None and len(names) > 1 and picture.loops == 0:
                # An animation that asks to play for ever would hold up the files
                # after it: among several, each plays once, as chafa does.
                loops = 1
            _draw.draw(
                display,
                picture,
                width=command.width,
                height=command.height,
                background=command.background,
                loops=loops,
                layout=layout,
                duration=command.duration,
            )
        except NoRoomError as failure:
            _messages.error(str(failure))
            return 2
        except FileNotFoundError:
            _messages.error(f"{label}: no such file")
            status = 1
        except TooManyPixelsError as failure:
            _messages.error(f"{label}: {failure}; --max-pixels N allows more")
            status = 1
        except ImageError as failure:
            _messages.error(f"{label}: {failure}")
            status = 1
    return status


def _placing(command: Command) -> _draw.Layout:
    """How the command line sizes and places a picture, or a grid as a whole."""
    return _draw.Layout(
        command.box,
        command.stretch,
        command.upscale,
        command.center,
        command.at,
        command.clear,
    )


def _source(name: str) -> str | BinaryIO:
    """What a picture is read from: the file, or for `-` standard input's bytes."""
    return sys.stdin.buffer if name == "-" else name


def grid_files(names: Sequence[str]) -> list[str]:
    """The files of a grid: a directory stands for the pictures in it (by the endings
    Pillow knows, hidden ones left out), sorted by name."""
    files = []
    for name in names:
        if name != "-" and os.path.isdir(name):
            from PIL import Image

            endings = set(Image.registered_extensions())
            try:
                inside = sorted(os.listdir(name))
            except OSError:
                files.append(name)  # refused when opened, in its cell
                continue
            files += [
                os.path.join(name, entry)
                for entry in inside
                if not entry.startswith(".")
                and os.path.splitext(entry)[1].lower() in endings
                and os.path.isfile(os.path.join(name, entry))
            ]
        else:
            files.append(name)
    return files


def _run_grid(command: Command, display: Display) -> int:
    """`--grid`: the files in one grid; one that cannot be read becomes a line in its cell,
    and its one-line error comes after the grid, so that the grid stays whole."""
    from tavrine import _grid, _messages
    from tavrine._grid_layout import GridError
    from tavrine._pictures.bounds import DEFAULT_MAX_PIXELS, ImageError, TooManyPixelsError
    from tavrine._pictures.open import open_picture

    assert command.grid is not None
    names = grid_files(command.files or [])
    if not names:
        _messages.error("--grid: no pictures to show")
        return 1
    cells: list[Picture | str] = []
    errors = []
    limit = DEFAULT_MAX_PIXELS if command.max_pixels is None else command.max_pixels
    for name in names:
        label = "standard input" if name == "-" else _messages.printable(name)
        try:
            if name == "-" and sys.stdin is None:
                cells.append(f"{label}: {CLOSED}")
                errors.append(f"{label}: {CLOSED}")
                continue
            with killable(True):
                cells.append(open_picture(_source(name), max_pixels=limit))
        except FileNotFoundError:
            cells.append(f"{os.path.basename(label)}: no such file")
            errors.append(f"{label}: no such file")
        except ImageError as failure:
            hint = "; --max-pixels N allows more" if isinstance(failure, TooManyPixelsError) else ""
            cells.append(f"{os.path.basename(label)}: {failure}")
            errors.append(f"{label}: {failure}{hint}")
    columns, rows = command.grid
    if isinstance(command.width, Share) or isinstance(command.height, Share):
        _messages.error("--grid takes --width and --height in pixels, each picture's")
        return 2
    try:
        _grid.show_grid(
            display,
            cells,
            titles=[os.path.basename(name) for name in names] if command.titles else None,
            columns=columns,
            rows=rows,
            width=command.width,
            height=command.height,
            background=command.background,
            placing=_placing(command),
        )
    except NoRoomError as failure:
        _messages.error(str(failure))
        return 2
    except GridError as failure:
        _messages.error(f"--grid: {failure}")
        return 2
    except TooManyPixelsError as failure:
        _messages.error(f"--grid: {failure}; --max-pixels N allows more")
        return 1
    except ImageError as failure:
        _messages.error(f"--grid: {failure}")
        return 1
    for error in errors:
        _messages.error(error)
    return 1 if errors else 0
