"""Bad arguments and bad input to the Python API and the command: errors that name the
argument and what it takes, empty pictures, sizes beyond the encoder or the pixel limit
refused before anything is allocated, standard input and FIFOs read once and bounded,
every PIL mode docs/python.md lists, and what `tavrine` exports."""

from __future__ import annotations

import importlib
import io
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
from conftest import DATA, HANG_TIMEOUT, front_stream, run_python, skip_if_sanitized
from PIL import Image

import tavrine
import tavrine_ext
from tavrine._pictures.open import open_picture

PHOTO_FILE = DATA / "coffee.png"  # 150 x 100
PHOTO = Image.open(PHOTO_FILE).convert("RGB")
ENVIRONMENT = {k: v for k, v in os.environ.items() if k != "TMUX"}


def tavrine_command(*args: str, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "tavrine", *args],
        capture_output=True,
        env=ENVIRONMENT,
        timeout=HANG_TIMEOUT,
        **kwargs,
    )


def stream_of(rgb: bytes, width: int, height: int) -> bytes:
    return front_stream(rgb, width, height)


# --- Errors that say which argument and what it takes ---

ARRAY = np.zeros((4, 6, 3), np.uint8)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: tavrine.encode(5), TypeError, r"takes a PIL image or an array .* not int$"),
        (lambda: tavrine.encode(ARRAY, background=[1, 2]), ValueError,
         r"background must be three integers from 0 to 255, not \[1, 2\]"),
        (lambda: tavrine.encode(ARRAY, background="mauve-ish"), ValueError,
         r"background: not a colour: 'mauve-ish'"),
        (lambda: tavrine.encode_rgb(bytes(12), "2", 2), TypeError,
         r"width must be a whole number of pixels, not str"),
        (lambda: tavrine.encode_rgb(bytes(12), 2, 2.0), TypeError,
         r"height must be a whole number of pixels, not float"),
        (lambda: tavrine.show(ARRAY, width=-5, file=io.BytesIO()), ValueError,
         r"width must be 1 or more: -5"),
        (lambda: tavrine.show(ARRAY, width=0, file=io.BytesIO()), ValueError,
         r"width must be 1 or more: 0"),
        (lambda: tavrine.show(ARRAY, width=2.5, file=io.BytesIO()), TypeError,
         r"width must be a whole number of pixels or None, not 2\.5"),
        (lambda: tavrine.show(ARRAY, height=True, file=io.BytesIO()), TypeError,
         r"height must be a whole number"),
        # Past the encoder's widest picture, and past a float's range: no OverflowError,
        # and no float's digits in the message.
        (lambda: tavrine.show(ARRAY, width=10**400, file=io.BytesIO()), ValueError,
         r"^width must be at most 8,388,607 pixels: about 2\*\*1328$"),
        (lambda: tavrine.show(ARRAY, height=10**100, file=io.BytesIO()), ValueError,
         r"^height must be at most 8,388,607 pixels: about 2\*\*332$"),
        (lambda: tavrine.show(ARRAY, width=8388608, file=io.BytesIO()), ValueError,
         r"^width must be at most 8,388,607 pixels: 8388608$"),
        (lambda: tavrine.show(PHOTO_FILE, max_pixels=-1, file=io.BytesIO()), ValueError,
         r"max_pixels must be a whole number, 0 for no limit, or None, not -1"),
        (lambda: tavrine.show(ARRAY, loops=-1, file=io.BytesIO()), ValueError,
         r"loops must be a whole number, 0 for ever, or None, not -1"),
    ],
    ids=["encode-number", "background-pair", "background-name", "encode-rgb-str",
         "encode-rgb-float", "show-width-negative", "show-width-0", "show-width-float",
         "show-height-bool", "show-width-past-floats", "show-height-huge",
         "show-width-past-encoder", "max-pixels-negative", "loops-negative"],
)  # fmt: skip
def test_bad_arguments_name_themselves(call, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize(
    "call",
    [
        lambda: tavrine.encode(None),
        lambda: tavrine.show(None, file=io.BytesIO()),
        lambda: tavrine.show([PHOTO, None], file=io.BytesIO()),
        lambda: importlib.import_module("tavrine.rich").Picture(None),
        lambda: importlib.import_module("tavrine.textual").Picture(None),
    ],
    ids=["encode", "show", "show-grid", "rich", "textual"],
)
@pytest.mark.front
def test_none_is_no_picture_anywhere(call) -> None:
    # What a failed load returns (OpenCV's imread) must not show as the demo picture.
    with pytest.raises(TypeError):
        call()


def test_the_demo_picture_has_a_call_of_its_own() -> None:
    drawn = io.BytesIO()
    tavrine.demo(file=drawn, width=48)
    assert drawn.getvalue().startswith(b'\x1bPq"1;1;48;27#')
    assert drawn.getvalue().endswith(b"\x1b\\")


def test_a_width_of_0_is_refused_alike_by_show_and_the_command() -> None:
    result = tavrine_command("--width", "0", str(PHOTO_FILE))
    assert result.returncode == 2
    with pytest.raises(ValueError) as raised:
        tavrine.show(PHOTO_FILE, width=0, file=io.BytesIO())
    assert "must be 1 or more: 0" in str(raised.value)
    assert "must be 1 or more: 0" in result.stderr.decode()


@pytest.mark.parametrize(
    "call",
    [
        lambda: tavrine.encode(np.zeros((0, 5, 3), np.uint8)),
        lambda: tavrine.encode(np.zeros((5, 0))),
        lambda: tavrine.encode(Image.new("RGB", (0, 0))),
        lambda: tavrine.encode(Image.new("LA", (3, 0))),
        lambda: tavrine.encode_rgb(b"", 0, 0),
        lambda: tavrine.encode_rgb(b"", 4, 0),
        lambda: tavrine.show(np.zeros((0, 5, 3), np.uint8), file=io.BytesIO()),
        lambda: tavrine.show(Image.new("RGB", (0, 3)), file=io.BytesIO()),
    ],
    ids=["encode-array", "encode-grey-array", "encode-image", "encode-la-image",
         "encode-rgb", "encode-rgb-no-height", "show-array", "show-image"],
)  # fmt: skip
def test_an_empty_picture_is_a_value_error_everywhere(call) -> None:
    with pytest.raises(ValueError, match="has no pixels"):
        call()


# --- Sizes beyond the encoder or the pixel limit ---


@skip_if_sanitized
@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--width", "20000"], "20000 x 13333 is 266,660,000 pixels, more than the limit"
         " of 89,478,485; --max-pixels N allows more"),
        (["--width", "100000"], "100000 x 66667 is 6,666,700,000 pixels, more than the"
         " encoder takes (715,827,882)"),
        # The file is within the limit; the size asked is not.
        (["--max-pixels", "20000", "--width", "200"], "200 x 133 is 26,600 pixels, more than"
         " the limit of 20,000; --max-pixels N allows more"),
        (["--max-pixels", "0", "--height", "6000000"],
         "9000000 x 6000000 is wider than the encoder takes (8,388,607 pixels)"),
        (["--max-pixels", "0", "--width", "40000"], "40000 x 26667 is 1,066,680,000 pixels,"
         " more than the encoder takes (715,827,882)"),
        # Off a terminal a grid is one sheet of its pictures side by side, 8 pixels apart:
        # the sheet is refused before any picture is resized for it.
        (["--grid", "2", "--width", "20000", str(PHOTO_FILE)], "--grid: 40008 x 13333 is"
         " 533,426,664 pixels, more than the limit of 89,478,485; --max-pixels N allows more"),
        (["--grid", "2", "--width", "100000", str(PHOTO_FILE)], "--grid: 200008 x 66667 is"
         " 13,333,933,336 pixels, more than the encoder takes (715,827,882)"),
    ],
    ids=["width", "width-beyond-encoder", "max-pixels", "encoder-width", "encoder-pixels",
         "grid", "grid-beyond-encoder"],
)  # fmt: skip
def test_a_size_beyond_the_bounds_is_one_line_before_any_resize(options, message) -> None:
    # Held to 2 GiB of address space: a resize to any of these sizes would need more.
    result = subprocess.run(
        ["sh", "-c", 'ulimit -v 2097152; exec "$@"', "sh", sys.executable, "-m", "tavrine",
         *options, str(PHOTO_FILE)],
        capture_output=True, env=ENVIRONMENT, timeout=HANG_TIMEOUT,
    )  # fmt: skip
    assert (result.returncode, result.stdout) == (1, b"")
    about = "" if message.startswith("--grid") else f"{PHOTO_FILE}: "
    assert result.stderr.decode() == f"tavrine: {about}{message}\n"


@skip_if_sanitized
@pytest.mark.parametrize(
    ("code", "message"),
    [
        ("tavrine.show(photo, width=20000, file=io.BytesIO())", "more than the limit of"),
        ("tavrine.show(photo, width=10**6, file=io.BytesIO())", "more than the encoder takes"),
        ("tavrine.show(photo, width=10**6, max_pixels=0, file=io.BytesIO())",
         "more than the encoder takes"),
        # Pixels beyond what the encoder takes, refused before they are converted to RGB.
        ("tavrine.encode(Image.new('1', (30000, 30000)))", "more than the encoder takes"),
        ("tavrine.encode(np.broadcast_to(np.zeros(1, bool), (30000, 30000)))",
         "more than the encoder takes"),
        ("tavrine.encode(Image.new('1', (8388608, 1)))", "wider than the encoder takes"),
    ],
    ids=["show-width", "show-huge-width", "show-no-limit", "encode-image", "encode-array",
         "encode-wide"],
)  # fmt: skip
def test_the_api_refuses_sizes_beyond_the_bounds_before_allocating(code: str, message: str):
    child = run_python(
        f"""
        import io, resource
        import numpy as np
        from PIL import Image
        import tavrine
        photo = Image.open({str(PHOTO_FILE)!r})
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        try:
            {code}
        except ValueError as error:
            print(type(error).__name__, error)
        """
    )
    assert child.returncode == 0, child.stderr[-2000:]
    assert message in child.stdout


# --- Standard input and paths that can be read only once ---


def test_standard_input_is_bounded_by_the_pixel_limit() -> None:
    # /dev/zero never ends: the command stops at 8 bytes a pixel of the limit and
    # 16 MiB for headers.
    with open("/dev/zero", "rb") as endless:
        result = tavrine_command("--max-pixels", "100", "-", stdin=endless)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == (
        "tavrine: standard input: more than 16,778,016 bytes, more than a picture within the"
        " limit; --max-pixels N allows more\n"
    )


@pytest.mark.parametrize("max_pixels", ["0", str(10**12)], ids=["no-limit", "above-the-encoder"])
@pytest.mark.front
def test_standard_input_with_no_limit_is_bounded_by_the_encoder(max_pixels: str) -> None:
    # "No limit", or one above the largest picture the encoder takes, stops at 8 bytes a
    # pixel of that picture: 5.7 GB, so the child is told the encoder takes 100 pixels,
    # and its memory is bounded, so that a read without bound fails at once.
    code = (
        "import resource, sys\n"
        "resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))\n"
        "from tavrine._pictures import decode\n"
        "decode.MAX_ENCODED_PIXELS = 100\n"
        "from tavrine.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    with open("/dev/zero", "rb") as endless:
        result = subprocess.run(
            [sys.executable, "-c", code, "--max-pixels", max_pixels, "-"],
            stdin=endless, capture_output=True, env=ENVIRONMENT, timeout=HANG_TIMEOUT,
        )  # fmt: skip
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == (
        "tavrine: standard input: more than 16,778,016 bytes, more than any picture the"
        " encoder takes\n"
    )


@pytest.fixture(scope="module")
def jpeg(tmp_path_factory: pytest.TempPathFactory) -> Path:
    # A JPEG is read twice, once for its size and again from its start to decode it at
    # the size shown: what cannot be read again must still show.
    path = tmp_path_factory.mktemp("jpeg") / "coffee.jpg"
    PHOTO.save(path, quality=90)
    return path


def feed_fifo(path: Path, data: bytes) -> threading.Thread:
    os.mkfifo(path)

    def write() -> None:
        with open(path, "wb") as fifo:
            fifo.write(data)

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


@pytest.mark.parametrize("how", ["fifo", "dev-stdin", "process-substitution"])
@pytest.mark.front
def test_a_picture_that_can_be_read_only_once(tmp_path: Path, jpeg: Path, how: str) -> None:
    expected = tavrine_command("--width", "60", str(jpeg)).stdout
    assert expected.startswith(b'\x1bPq"1;1;60;40')
    if how == "fifo":
        feed_fifo(tmp_path / "pipe", jpeg.read_bytes())
        result = tavrine_command("--width", "60", str(tmp_path / "pipe"))
    elif how == "dev-stdin":
        result = tavrine_command("--width", "60", "/dev/stdin", input=jpeg.read_bytes())
    else:
        result = subprocess.run(
            ["bash", "-c", f'exec "$@" <(cat {jpeg})', "bash", sys.executable, "-m",
             "tavrine", "--width", "60"],
            capture_output=True, env=ENVIRONMENT, timeout=HANG_TIMEOUT,
        )  # fmt: skip
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == expected


@pytest.mark.parametrize("suffix", [".jpg", ".png", ".gif"])
@pytest.mark.front
def test_a_file_is_read_from_the_one_handle_it_was_opened_by(tmp_path: Path, suffix: str):
    # A JPEG is decoded from a fresh start for each size it is shown at: from the file
    # first opened, not from whatever the path names by then.
    path, other = tmp_path / f"shown{suffix}", tmp_path / f"other{suffix}"
    Image.new("RGB", (40, 30), (250, 10, 10)).save(path)
    Image.new("RGB", (40, 30), (10, 10, 250)).save(other)
    picture = open_picture(path)
    os.replace(other, path)
    for size in [(40, 30), (20, 15)]:
        red, _, blue = picture.still(size, (0, 0, 0))[:3]
        assert red > 200 and blue < 50


# --- Every PIL mode docs/python.md lists ---

# Two pixels: an opaque one of a known colour, and one wholly transparent where the mode
# has alpha (it shows the background, (9, 8, 7)).
BACKGROUND = (9, 8, 7)


def grey_and_clear(mode: str) -> Image.Image:
    return Image.frombytes("LA", (2, 1), bytes([100, 255, 30, 0])).convert(mode)


def colour_and_clear(mode: str) -> Image.Image:
    return Image.frombytes("RGBA", (2, 1), bytes([200, 50, 10, 255, 1, 2, 3, 0])).convert(mode)


def palette(transparent: bool) -> Image.Image:
    image = Image.new("P", (2, 1))
    image.putpalette([200, 50, 10, 1, 2, 3])
    image.putpixel((1, 0), 1)
    if transparent:
        image.info["transparency"] = 1
    return image


def sixteen_bit(mode: str) -> Image.Image:
    values = np.array([[25700, 65535]], "<u2" if mode != "I;16B" else ">u2")
    if mode == "I":
        return Image.fromarray(values.astype(np.int32))
    return Image.frombytes(mode, (2, 1), values.tobytes())


GREY_OPAQUE = bytes([100] * 3)
RED_OPAQUE = bytes([200, 50, 10])

MODES = [
    ("RGB", lambda: colour_and_clear("RGB"), RED_OPAQUE + bytes([1, 2, 3])),
    ("L", lambda: grey_and_clear("L"), GREY_OPAQUE + bytes([30] * 3)),
    ("1", lambda: Image.frombytes("L", (2, 1), bytes([255, 0])).convert("1"),
     bytes([255] * 3 + [0] * 3)),
    ("P", lambda: palette(False), RED_OPAQUE + bytes([1, 2, 3])),
    ("CMYK", lambda: Image.frombytes("CMYK", (2, 1), bytes([0, 0, 0, 0, 0, 0, 0, 255])),
     bytes([255] * 3 + [0] * 3)),
    ("YCbCr", lambda: Image.frombytes("YCbCr", (2, 1), bytes([255, 128, 128, 0, 128, 128])),
     bytes([255] * 3 + [0] * 3)),
    ("HSV", lambda: Image.frombytes("HSV", (2, 1), bytes([0, 0, 255, 0, 0, 0])),
     bytes([255] * 3 + [0] * 3)),
    ("RGBA", lambda: colour_and_clear("RGBA"), RED_OPAQUE + bytes(BACKGROUND)),
    ("LA", lambda: grey_and_clear("LA"), GREY_OPAQUE + bytes(BACKGROUND)),
    ("PA", lambda: palette(False).convert("PA"), RED_OPAQUE + bytes([1, 2, 3])),
    ("RGBa", lambda: colour_and_clear("RGBa"), RED_OPAQUE + bytes(BACKGROUND)),
    ("La", lambda: grey_and_clear("La"), GREY_OPAQUE + bytes(BACKGROUND)),
    ("P-transparency", lambda: palette(True), RED_OPAQUE + bytes(BACKGROUND)),
    ("I;16", lambda: sixteen_bit("I;16"), bytes([100] * 3 + [255] * 3)),
    ("I;16B", lambda: sixteen_bit("I;16B"), bytes([100] * 3 + [255] * 3)),
    ("I;16L", lambda: sixteen_bit("I;16L"), bytes([100] * 3 + [255] * 3)),
    ("I", lambda: sixteen_bit("I"), bytes([100] * 3 + [255] * 3)),
    ("F", lambda: Image.fromarray(np.array([[100 / 255, 1.5]], np.float32)),
     bytes([100] * 3 + [255] * 3)),
]  # fmt: skip


@pytest.mark.parametrize(("mode", "make", "rgb"), MODES, ids=[m for m, _, _ in MODES])
def test_every_mode_the_page_lists(mode: str, make, rgb: bytes) -> None:
    image = make()
    assert image.mode == mode.split("-")[0]
    expected = stream_of(rgb, 2, 1)
    assert tavrine.encode(image, background=BACKGROUND) == expected
    shown = io.BytesIO()
    tavrine.show(image, background=BACKGROUND, file=shown)
    assert shown.getvalue() == expected


@pytest.mark.front
def test_the_page_lists_the_modes_tested() -> None:
    page = (Path(__file__).parent.parent / "docs" / "python.md").read_text()
    table = page[page.index("| mode | taken as |") :].split("\n\n")[0]
    listed = set(re.findall(r"`([A-Za-z0-9;]+)`", table)) - {"transparency", "background"}
    assert listed <= {mode.split("-")[0] for mode, _, _ in MODES} | {"..."}


# --- What tavrine exports ---


def test_a_missing_file_is_file_not_found_with_its_path(tmp_path: Path) -> None:
    missing = tmp_path / "missing.png"
    with pytest.raises(FileNotFoundError) as raised:
        tavrine.show(missing, file=io.BytesIO())
    assert os.fspath(raised.value.filename) == str(missing)
    assert str(missing) in str(raised.value)


@pytest.mark.parametrize(
    "content", [b"", os.urandom(300), PHOTO_FILE.read_bytes()[:2000]], ids=["empty", "noise", "cut"]
)
def test_every_other_failure_to_read_is_an_image_error(tmp_path: Path, content: bytes) -> None:
    path = tmp_path / "bad.png"
    path.write_bytes(content)
    with pytest.raises(tavrine.ImageError) as raised:
        tavrine.show(path, file=io.BytesIO())
    assert isinstance(raised.value, ValueError)
    assert "ImageError" in tavrine.__all__ and tavrine.ImageError.__doc__


def test_a_background_of_none_leaves_clear_pixels_unpainted() -> None:
    half_clear = np.zeros((2, 4, 4), np.uint8)
    half_clear[:, :2] = (200, 30, 30, 255)
    unpainted = front_stream(half_clear.tobytes(), 4, 2, alpha=True)
    assert tavrine.encode(half_clear, background=None) == tavrine.encode(half_clear) == unpainted
    # libsixel's stream has no clear pixels: black under them, as with no palette asked
    # before.
    row = b"\xc8\x1e\x1e" * 2 + b"\0\0\0" * 2
    black_under = tavrine_ext.sixel_encode_bytes(row * 2, 4, 2)
    assert tavrine.encode(half_clear, palette="libsixel") == black_under


def test_encode_takes_the_colours_show_takes() -> None:
    clear = Image.new("RGBA", (4, 2), (0, 0, 0, 0))
    assert tavrine.encode(clear, background="white") == tavrine.encode(
        clear, background=(255, 255, 255)
    )
    assert tavrine.encode(clear, background="#336699") == stream_of(b"\x33\x66\x99" * 8, 4, 2)


@pytest.mark.front
def test_show_takes_a_matplotlib_figure() -> None:
    import matplotlib

    matplotlib.use("agg")
    from matplotlib.figure import Figure

    figure = Figure(figsize=(2, 1), dpi=50)
    figure.add_subplot().plot([0, 1], [1, 0])
    out = io.BytesIO()
    tavrine.show(figure, file=out)
    # Off a terminal, at the figure's own size, as the backend prints it.
    assert out.getvalue().startswith(b'\x1bPq"1;1;100;50#')
    out = io.BytesIO()
    tavrine.show(figure, width=40, file=out)
    assert out.getvalue().startswith(b'\x1bPq"1;1;40;20#')


@pytest.mark.front
def test_version() -> None:
    from importlib import metadata

    assert tavrine.__version__ == metadata.version("tavrine")
    assert "__version__" in dir(tavrine)


@pytest.mark.front
def test_plt_show_skips_an_empty_figure_with_one_warning_and_goes_on() -> None:
    child = run_python(
        """
        import io, sys, warnings
        import matplotlib
        matplotlib.use("module://tavrine.matplotlib")
        import matplotlib.pyplot as plt
        plt.figure(figsize=(0, 3))
        plt.figure(figsize=(2, 1), dpi=50)
        plt.plot([0, 1])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            plt.show()
        print([str(w.message) for w in caught], plt.get_fignums(), file=sys.stderr)
        """
    )
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.startswith('\x1bPq"1;1;100;50#')
    assert child.stderr.strip() == "['figure 1 is 0 x 300 pixels: not shown'] []"
