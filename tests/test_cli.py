"""The `tavrine` command with standard output a file or a pipe."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import DATA, HANG_TIMEOUT, decode_with_sixel2png, front_stream, photograph
from PIL import Image

PHOTO_FILE = DATA / "coffee.png"
PHOTO = photograph("coffee")
PHOTO_STREAM = front_stream(PHOTO.data, PHOTO.width, PHOTO.height)


def tavrine(*args: str, stdin: bytes = b"", env: dict[str, str] | None = None):
    """Runs the command as `python -m tavrine`, outside any tmux and without a
    controlling terminal, whatever runs the tests."""
    environment = {k: v for k, v in os.environ.items() if k != "TMUX"} | (env or {})
    return subprocess.run(
        [sys.executable, "-m", "tavrine", *args],
        input=stdin,
        capture_output=True,
        env=environment,
        timeout=HANG_TIMEOUT,
        start_new_session=True,
    )


@pytest.mark.smoke
def test_photograph_at_its_own_size_and_nothing_else() -> None:
    result = tavrine(str(PHOTO_FILE))
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == PHOTO_STREAM


@pytest.mark.smoke
def test_standard_input_and_output_file(tmp_path: Path) -> None:
    assert tavrine("-", stdin=PHOTO_FILE.read_bytes()).stdout == PHOTO_STREAM
    target = tmp_path / "coffee.six"
    result = tavrine("-o", str(target), str(PHOTO_FILE))
    assert (result.returncode, result.stdout) == (0, b"")
    assert target.read_bytes() == PHOTO_STREAM


@pytest.mark.parametrize(
    ("options", "raster"),
    [
        # Two 150 x 100 side by side, 8 pixels apart, fitted whole into 200 x 96 pixels.
        (["--size", "20x5"], "200;64"),
        (["--size", "20x5", "--stretch"], "200;96"),
        # Into 198 pixels high, its width unbounded: enlarged only when asked.
        (["--size", "x10"], "308;100"),
        (["--size", "x10", "--upscale"], "602;198"),
    ],
    ids=["size", "stretch", "one-side", "upscale"],
)
def test_a_grid_off_a_terminal_is_fitted_whole_inside_the_size(
    options: list[str], raster: str
) -> None:
    result = tavrine("--grid", "2", "--cell", "10x20", *options, str(PHOTO_FILE), str(PHOTO_FILE))
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.startswith(b'\x1bPq"1;1;' + raster.encode() + b"#")


def test_a_region_cleared_at_a_cell_off_a_terminal_is_the_picture_s_cells() -> None:
    # No window to bound the box by: the cells the 150 x 100 picture covers, 19 columns of
    # 8 pixels and 7 rows of 16 (17 bands of 6 pixels), are erased.
    args = ["--at", "2,1", "--clear", "--size", "8388607x8388607", "--cell", "8x16"]
    result = tavrine(*args, str(PHOTO_FILE))
    assert (result.returncode, result.stderr) == (0, b"")
    erase = b"".join(b"\x1b[%d;3H\x1b[19X" % row for row in range(2, 9))
    assert result.stdout == b"\x1b7" + erase + b"\x1b[2;3H" + PHOTO_STREAM + b"\x1b8"


@pytest.mark.parametrize(
    ("options", "raster"),
    [
        (["--width", "50"], "50;33"),
        (["--height", "20"], "30;20"),
        (["--width", "40", "--height", "90"], "40;90"),
        (["--width", "300"], "300;200"),  # asked for, so scaled up
    ],
)
def test_asked_size(options: list[str], raster: str) -> None:
    result = tavrine(*options, str(PHOTO_FILE))
    assert result.returncode == 0
    assert result.stdout.startswith(f'\x1bPq"1;1;{raster}#'.encode())
    assert result.stdout.endswith(b"\x1b\\")


def test_demo_picture_with_no_file() -> None:
    result = tavrine()
    assert result.returncode == 0
    assert result.stdout.startswith(b'\x1bPq"1;1;480;270#')
    assert result.stdout.endswith(b"\x1b\\") and result.stdout.count(b"\x1b") == 2


def test_inside_tmux_a_file_gets_the_stream_as_it_is() -> None:
    # Wrapping for tmux is for a terminal; a file or pipe gets the picture itself.
    result = tavrine(str(PHOTO_FILE), env={"TMUX": "/tmp/tmux-0/default,1,0"})
    assert result.stdout == PHOTO_STREAM


@pytest.mark.parametrize(
    ("make_file", "reason"),
    [
        (lambda path: None, "no such file"),
        (lambda path: path.write_bytes(os.urandom(4096)), "not an image format Pillow can read"),
        (lambda path: path.write_bytes(PHOTO_FILE.read_bytes()[:2000]), "cannot decode"),
        (lambda path: path.mkdir(), "is a directory"),
    ],
    ids=["missing", "random-bytes", "truncated", "directory"],
)
def test_bad_file_gives_one_line_and_status_1(tmp_path: Path, make_file, reason: str) -> None:
    path = tmp_path / "picture.png"
    make_file(path)
    result = tavrine(str(path))
    assert (result.returncode, result.stdout) == (1, b"")
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1
    assert lines[0].startswith(f"tavrine: {path}: {reason}")


def test_good_files_still_print_beside_a_bad_one(tmp_path: Path) -> None:
    result = tavrine(str(PHOTO_FILE), str(tmp_path / "missing.png"), str(PHOTO_FILE))
    assert result.returncode == 1
    assert result.stdout == PHOTO_STREAM * 2
    assert result.stderr.decode().count("\n") == 1


@pytest.mark.parametrize(
    "options",
    [
        ["--width", "0"],
        ["--height", "x"],
        ["--frobnicate"],
        ["-w", "0%"],
        ["-H", "101%"],
        ["--size", "x"],
        ["--size", "0x3"],
        ["--size", "40"],
        ["--cell", "10"],
        ["--duration", "0"],
        ["--loops", "-1"],
        ["--detect", str(PHOTO_FILE)],
        ["--at", "3"],
        ["--at", "-1,2"],
        ["--symbols", "braille"],
        ["--symbols", "half-half"],
    ],
)
def test_usage_errors_exit_2(options: list[str]) -> None:
    result = tavrine(*options)
    assert (result.returncode, result.stdout) == (2, b"")
    assert b"usage: tavrine" in result.stderr


@pytest.mark.parametrize(
    ("options", "raster"),
    [
        (["-w", "50"], "50;33"),
        (["-H", "20"], "30;20"),
        # Text cells of 10 x 20 pixels: a box of 10 columns is 100 pixels wide.
        (["--size", "10x", "--cell", "10x20"], "100;66"),
        (["--size", "10x5", "--cell", "10x20"], "100;66"),
        (["--size", "x3", "--cell", "10x20"], "90;60"),
        (["--size", "40x", "--cell", "10x20"], "150;100"),  # never enlarged unasked
        (["--size", "40x", "--upscale", "--cell", "10x20"], "400;266"),
        (["--size", "40x3", "--stretch", "--cell", "10x20"], "400;60"),
        (["--loops", "0", "-o", "-"], "150;100"),
    ],
)
def test_sizes_in_cells_and_short_flags(options: list[str], raster: str) -> None:
    result = tavrine(*options, str(PHOTO_FILE))
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.startswith(f'\x1bPq"1;1;{raster}#'.encode())


def test_a_share_of_the_window_needs_one() -> None:
    # No controlling terminal to measure.
    result = tavrine("--width", "50%", str(PHOTO_FILE))
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.decode().startswith("tavrine: a size in % needs the window's size")


@pytest.mark.parametrize(
    ("options", "raster", "stderr"),
    [
        # No controlling terminal, no --cell: a usual cell of 10 x 20 pixels, said once.
        (["--size", "10x"], "100;66", "tavrine: warning: no terminal tells the cell size:"
         " taken as 10 x 20 pixels; --cell WxH gives another\n"),
        (["--size", "10x", "--cell", "5x10"], "50;33", ""),
    ],
    ids=["assumed", "given"],
)  # fmt: skip
def test_a_size_in_cells_off_a_terminal_takes_a_usual_cell(tmp_path, options, raster, stderr):
    target = tmp_path / "sized.six"
    result = tavrine(*options, "-o", str(target), str(PHOTO_FILE), str(PHOTO_FILE))
    assert (result.returncode, result.stderr.decode()) == (0, stderr)
    assert target.read_bytes().startswith(f'\x1bPq"1;1;{raster}#'.encode())


HUGE = "1" + "0" * 400


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--width", HUGE], "argument -w/--width: must be at most 8,388,607:"
         " 100000000000... (401 digits)"),
        (["--height", "8388608"], "argument -H/--height: must be at most 8,388,607: 8388608"),
        (["--cell", f"{HUGE}x16"], "argument --cell: must be at most 8,388,607 a side:"
         " 100000000000... (401 digits)"),
        (["--grid", HUGE], "argument --grid: must be at most 8,388,607 a side:"
         " 100000000000... (401 digits)"),
        (["--size", "x99999999"], "argument -s/--size: must be at most 8,388,607 a side:"
         " 99999999"),
        (["--at", f"0,{HUGE}"], "argument --at: must be at most 8,388,607 a side:"
         " 100000000000... (401 digits)"),
        # Digits int() does not read are no number.
        (["--at", "\u00b2,0"], "argument --at: not a cell: '\u00b2,0' (give X,Y, from 0,0)"),
        (["--cell", "\u00b2x16"], "argument --cell: not a cell size in pixels: '\u00b2x16'"
         " (give WxH)"),
    ],
    ids=["width", "height", "cell", "grid", "size", "at", "at-superscript", "cell-superscript"],
)  # fmt: skip
def test_every_number_is_bounded_where_it_is_read(options: list[str], message: str) -> None:
    result = tavrine(*options, str(PHOTO_FILE))
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.decode().splitlines()[-1] == f"tavrine: error: {message}"


def test_symbols_narrow_the_text_cells(tmp_path: Path) -> None:
    written = {}
    for symbols in ("vhalf", "all"):
        target = tmp_path / f"{symbols}.txt"
        result = tavrine(
            "--protocol", "blocks", "--symbols", symbols, "-o", str(target), str(PHOTO_FILE)
        )
        assert (result.returncode, result.stderr) == (0, b"")
        written[symbols] = set(re.sub(r"\x1b\[[\d;]*[mC]|\r\n", "", target.read_bytes().decode()))
    assert written["vhalf"] <= {" ", "\u2580", "\u2584"}
    assert any(0x1FB00 <= ord(symbol) <= 0x1FB3B for symbol in written["all"])


@pytest.mark.parametrize(
    "options", [["-", "-"], ["--grid", "2", "-", str(PHOTO_FILE), "-"]], ids=["files", "grid"]
)
def test_standard_input_given_twice_is_refused_as_read_once(options: list[str]) -> None:
    result = tavrine(*options, stdin=PHOTO_FILE.read_bytes())
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.decode().splitlines()[-1] == (
        "tavrine: error: standard input can be read once: - is given 2 times"
    )


@pytest.mark.parametrize(
    ("value", "start", "stderr"),
    [
        ("Kitty", b"\x1b_G", ""),
        (" BLOCKS ", (b"\x1b[38;", b"\x1b[48;"), ""),
        ("bogus", b"\x1bPq", "tavrine: warning: TAVRINE_PROTOCOL='bogus' is not a way of"
         " drawing: auto, sixel, kitty, iterm2, blocks; ignored\n"),
    ],
    ids=["any-case", "spaced", "no-way"],
)  # fmt: skip
def test_tavrine_protocol_in_any_case_and_a_wrong_one_ignored(tmp_path, value, start, stderr):
    target = tmp_path / "out"
    result = tavrine(
        "-o", str(target), str(PHOTO_FILE), str(PHOTO_FILE), env={"TAVRINE_PROTOCOL": value}
    )
    assert (result.returncode, result.stderr.decode()) == (0, stderr)
    assert target.read_bytes().startswith(start)


def test_without_pillow_it_names_the_extra(tmp_path: Path) -> None:
    # JPEG and PNG need no Pillow (tavrine._decode reads them); a GIF does.
    gif = tmp_path / "picture.gif"
    Image.open(PHOTO_FILE).save(gif)
    code = "import sys; sys.modules['PIL'] = None; from tavrine.cli import main; sys.exit(main())"
    result = subprocess.run(
        [sys.executable, "-c", code, str(gif)], capture_output=True, timeout=HANG_TIMEOUT
    )
    assert result.returncode == 1
    assert "pip install 'tavrine[image]'" in result.stderr.decode()
    for shown in ([], [str(PHOTO_FILE)]):
        run = subprocess.run(
            [sys.executable, "-c", code, *shown], capture_output=True, timeout=HANG_TIMEOUT
        )
        assert run.returncode == 0 and run.stdout.startswith(b"\x1bPq")


def encoding(pid: int) -> bool:
    """Whether the process has loaded the encoder and left SIGINT to its default action."""
    with open(f"/proc/{pid}/maps") as maps:
        if "tavrine_ext" not in maps.read():
            return False
    with open(f"/proc/{pid}/status") as status:
        caught = next(line.split()[1] for line in status if line.startswith("SigCgt:"))
    return not int(caught, 16) & 1 << (signal.SIGINT - 1)


@pytest.mark.serial
def test_ctrl_c_ends_a_long_encode_at_once(tmp_path: Path) -> None:
    # Uniform noise at 1920 x 1080 keeps tavrine_ext's libsixel busy for about a minute,
    # holding the interpreter lock all the while (the band writer, which the command
    # uses where it was built, takes a fraction of a second, so it is left out here);
    # the signal comes once the encode is well under way.
    noisy = tmp_path / "noise.png"
    Image.frombytes("RGB", (1920, 1080), os.urandom(1920 * 1080 * 3)).save(noisy)
    without_band_writer = (
        "import sys; sys.modules['tavrine._bands'] = None; "
        "from tavrine.cli import console_script; console_script()"
    )
    process = subprocess.Popen(
        [sys.executable, "-c", without_band_writer, str(noisy)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    # The signal goes once the encoder is loaded and SIGINT is back at its default
    # action, that is once the encode is under way, whatever the machine's speed.
    deadline = time.monotonic() + 60
    while not encoding(process.pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    signalled = time.monotonic()
    stdout, stderr = process.communicate(timeout=HANG_TIMEOUT)
    assert time.monotonic() - signalled < 5
    # The shell shows death by SIGINT as 130 too.
    assert process.returncode in (130, -signal.SIGINT)
    assert (stdout, stderr) == (b"", b"")


@pytest.mark.parametrize("unbuffered", ["", "1"])
def test_a_closed_pipe_gives_a_quiet_1(unbuffered: str) -> None:
    # Unbuffered, standard output is a raw file whose writes may take only part of what
    # they are given: every byte must still be written, or the failure seen.
    # Larger than a pipe's buffer, so that the writer is still writing when head leaves.
    command = f"{sys.executable} -m tavrine --width 1500 {PHOTO_FILE} | head -c 10 >/dev/null"
    environment = {k: v for k, v in os.environ.items() if k not in ("TMUX", "PYTHONUNBUFFERED")}
    if unbuffered:
        environment["PYTHONUNBUFFERED"] = unbuffered
    result = subprocess.run(
        ["bash", "-o", "pipefail", "-c", command],
        capture_output=True,
        env=environment,
        timeout=HANG_TIMEOUT,
    )
    assert (result.returncode, result.stderr) == (1, b"")


def test_background_colour_under_transparent_parts(tmp_path: Path) -> None:
    see_through = tmp_path / "clear.png"
    Image.new("RGBA", (12, 12), (0, 0, 0, 0)).save(see_through)
    # With no terminal to ask, black; libsixel's palette rounds flat colours a little.
    for options, expected in [
        (["--background", "white"], (255, 255, 255)),
        (["--background", "#3366cc"], (0x33, 0x66, 0xCC)),
        ([], (0, 0, 0)),
    ]:
        result = tavrine(*options, str(see_through))
        assert result.returncode == 0
        decoded = decode_with_sixel2png(result.stdout, tmp_path)
        assert decoded.getpixel((6, 6)) == pytest.approx(expected, abs=10)


@pytest.mark.parametrize("colour", ["purpleish", "#12345", "#gggggg"])
def test_a_colour_that_is_not_one_is_a_usage_error(colour: str) -> None:
    result = tavrine("--background", colour)
    assert result.returncode == 2
    assert "not a colour" in result.stderr.decode()


# What each kind of run must not import: the version and the help need nothing of the
# picture path, and a stream written to a file asks the terminal nothing.
HEAVY = frozenset({"numpy", "importlib.metadata", "tavrine._terminal", "dataclasses", "shutil"})
# Nor do the version and the help write a file: what holds signals and locks it waits.
FILE_ONLY = frozenset({"signal", "threading", "fcntl"})


@pytest.mark.parametrize(
    ("arguments", "not_imported"),
    [
        (["--help"], HEAVY | FILE_ONLY | {"PIL", "tavrine_ext", "tavrine._bands"}),
        (["--version"], HEAVY | FILE_ONLY | {"PIL", "tavrine_ext", "tavrine._bands"}),
        (["--width", "40", "-o", os.devnull, str(PHOTO_FILE)], HEAVY),
        # A file manager's preview: the driver's window size, nothing asked; a PNG read
        # without Pillow, and typing is for the checker alone.
        (
            ["--at", "0,0", "--size", "30x10", "-o", os.devnull, str(PHOTO_FILE)],
            HEAVY | {"PIL", "typing"},
        ),
    ],
)
def test_a_run_imports_only_what_it_needs(arguments: list[str], not_imported: set[str]) -> None:
    code = (
        "import sys\n"
        "from tavrine.cli import main\n"
        "try:\n"
        "    main(sys.argv[2:])\n"
        "except SystemExit:\n"
        "    pass\n"
        "print(sorted(set(sys.argv[1].split()) & set(sys.modules)))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code, " ".join(not_imported), *arguments],
        capture_output=True,
        text=True,
        timeout=HANG_TIMEOUT,
    )
    assert result.stdout.splitlines()[-1] == "[]"


def test_version() -> None:
    from importlib import metadata

    assert tavrine("--version").stdout.decode() == f"tavrine {metadata.version('tavrine')}\n"


def test_detect_without_a_terminal_says_what_is_unknown() -> None:
    result = tavrine("--detect")
    assert (result.returncode, result.stderr) == (0, b"")
    lines = result.stdout.decode().splitlines()
    assert "sixel: unknown" in lines and "tmux: no" in lines


@pytest.mark.parametrize(
    ("limit", "status", "message"),
    [("4799", 1, "4,800 pixels, more than the limit of 4,799; --max-pixels N allows more"),
     ("4800", 0, ""), ("0", 0, "")],
)  # fmt: skip
def test_pixel_limit(tmp_path: Path, limit: str, status: int, message: str) -> None:
    picture = tmp_path / "picture.png"
    Image.new("RGB", (80, 60), (10, 200, 30)).save(picture)
    result = tavrine("--max-pixels", limit, str(picture))
    assert result.returncode == status
    expected = f"tavrine: {picture}: 80 x 60 is {message}\n" if message else ""
    assert result.stderr.decode() == expected


@pytest.mark.smoke
def test_a_preview_at_a_cell_into_a_pipe() -> None:
    result = tavrine("--at", "4,1", "--size", "10x5", "--cell", "10x20", str(PHOTO_FILE))
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.startswith(b'\x1b7\x1b[2;5H\x1bPq"1;1;100;66#')
    assert result.stdout.endswith(b"\x1b\\\x1b8")


def test_standard_input_on_a_terminal_says_it_is_waiting_for_a_picture() -> None:
    master, slave = os.openpty()
    process = subprocess.Popen(
        [sys.executable, "-m", "tavrine", "-"],
        stdin=slave,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    os.close(slave)
    try:
        assert process.stderr is not None
        hint = process.stderr.readline().decode()
        os.write(master, b"\x04")  # Ctrl-D: the end of what was typed, nothing
        stdout, stderr = process.communicate(timeout=HANG_TIMEOUT)
    finally:
        os.close(master)
    assert hint.startswith("tavrine: reading a picture from standard input")
    assert (process.returncode, stdout) == (1, b"")
    assert stderr.decode().startswith("tavrine: standard input: ")
