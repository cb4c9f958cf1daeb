"""The module's surface, its argument handling and the exact small streams it writes."""

from __future__ import annotations

import importlib
import multiprocessing
import re
import subprocess
from pathlib import Path

import pytest
from conftest import decode_with_sixel2png, gradient, photograph
from PIL import Image

import tavrine_ext

encode = tavrine_ext.sixel_encode_bytes

BLACK_1X1 = b'\x1bPq"1;1;1;1#0;2;0;0;0-#0@\x1b\\'


def test_module_surface() -> None:
    own = {name for name in vars(tavrine_ext) if not name.startswith("__")}
    assert own == {"sixel_encode_bytes"}
    assert tavrine_ext.__doc__ is None
    assert encode.__name__ == encode.__qualname__ == "sixel_encode_bytes"
    assert encode.__module__ == "tavrine_ext"
    assert encode.__doc__ == (
        "sixel_encode_bytes(pixel_data: bytes, width: int, height: int) -> bytes\n\n"
        "Encode 'pixel_data' RGB data (3 bytes per pixel) into sixels format."
    )


@pytest.mark.parametrize("module", ["tavrine_ext", "tavrine._bands"])
def test_worker_processes_take_the_encoder_once_the_package_loaded_it(module: str) -> None:
    # Each worker is a fresh interpreter (spawn): it finds the function by its name alone.
    importlib.import_module("tavrine._encode")
    function = importlib.import_module(module).sixel_encode_bytes
    jobs = [(bytes([level, 255 - level, 0]) * 12, 4, 3) for level in (0, 128, 255)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        assert pool.starmap(function, jobs) == [function(*job) for job in jobs]


def test_installed_as_stable_abi_extension() -> None:
    # nanobind quietly builds a version-specific module when CMake lacks the
    # stable-ABI component; the file name is what tells.
    assert Path(tavrine_ext.__file__).name == "tavrine_ext.abi3.so"


@pytest.mark.parametrize(
    ("pixels", "width", "height", "expected"),
    [
        (b"\0\0\0", 1, 1, BLACK_1X1),
        # One register for both: the palette pass samples every sixth pixel of
        # a small image, and 5-bit channels make 255 into 248, 97 percent.
        (b"\xff\0\0\0\0\xff", 2, 1, b'\x1bPq"1;1;2;1#0;2;97;0;0-#0@@\x1b\\'),
    ],
)
def test_exact_small_streams(pixels: bytes, width: int, height: int, expected: bytes) -> None:
    assert encode(pixels, width, height) == expected


@pytest.mark.parametrize(("width", "height"), [(1, 1), (3, 2), (7, 13), (200, 1)])
def test_stream_envelope_and_raster_attributes(width: int, height: int) -> None:
    stream = encode(gradient(width, height).data, width, height)
    assert stream.startswith(f'\x1bPq"1;1;{width};{height}#'.encode())
    assert stream.endswith(b"\x1b\\")
    registers = re.findall(rb"#(\d+);2;(\d+);(\d+);(\d+)", stream)
    assert 1 <= len(registers) <= 256
    assert all(int(value) <= 100 for register in registers for value in register[1:])


def test_keywords_subclass_and_trailing_bytes() -> None:
    image = photograph("coffee")
    expected = encode(image.data, image.width, image.height)

    class Pixels(bytes):
        pass

    assert encode(pixel_data=image.data, width=image.width, height=image.height) == expected
    assert encode(Pixels(image.data), image.width, image.height) == expected
    assert encode(image.data + b"\xff" * 1000, image.width, image.height) == expected


def test_input_unchanged_and_output_repeatable() -> None:
    image = photograph("astronaut")
    assert image.distinct_colours() > 256
    before = bytes(bytearray(image.data))
    first = encode(image.data, image.width, image.height)
    assert image.data == before
    assert encode(image.data, image.width, image.height) == first


@pytest.mark.parametrize(
    ("pixel_data", "width", "height"),
    [
        (b"", 0, 0),
        (b"\0" * 30, 0, 10),
        (b"\0" * 30, 10, 0),
        (b"abc", -1, 1),
        (b"", 1, -5),
        (b"", -(2**31), 2**31 - 1),
    ],
)
def test_sizes_below_one_give_empty_bytes(pixel_data: bytes, width: int, height: int) -> None:
    assert encode(pixel_data, width, height) == b""


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((b"\0\0\0", 1), {}),
        ((b"\0\0\0", 1, 1, 1), {}),
        ((b"\0\0\0", 1), {"depth": 1}),
        ((b"\0\0\0",), {"width": 1, "heigth": 1}),
        ((bytearray(3), 1, 1), {}),
        ((memoryview(b"\0\0\0"), 1, 1), {}),
        (("\0\0\0", 1, 1), {}),
        ((None, 1, 1), {}),
        ((b"\0\0\0", 1.0, 1), {}),
        ((b"\0\0\0", None, 1), {}),
        ((b"\0\0\0", 2**31, 1), {}),
        ((b"\0\0\0", 1, -(2**31) - 1), {}),
    ],
)
def test_mismatched_arguments_raise_type_error(args: tuple, kwargs: dict) -> None:
    with pytest.raises(TypeError, match="sixel_encode_bytes"):
        encode(*args, **kwargs)


@pytest.mark.parametrize(
    ("length", "width", "height", "needed"),
    [(0, 1, 1, 3), (2, 1, 1, 3), (299, 10, 10, 300), (5, 2, 1, 6)],
)
def test_too_little_pixel_data(length: int, width: int, height: int, needed: int) -> None:
    with pytest.raises(ValueError, match=f"need {needed} bytes, {length} given"):
        encode(b"\x80" * length, width, height)


def test_what_the_palette_does_to_colours(tmp_path: Path) -> None:
    # The figures docs/python.md gives. Colour registers are in percent: white is 97 %,
    # which terminals show as 247 or 248; a grey of 230 is 88 % (224).
    for grey, register in [(255, b"#0;2;97;97;97#"), (230, b"#0;2;88;88;88#")]:
        assert register in encode(bytes([grey]) * 3 * 144, 12, 12)
    # A 16-bit ramp, brought to 8 bits, has 256 greys: no more than the palette holds, so nothing is
    # diffused: libsixel's 5-bit bins leave 32 flat bands.
    ramp = bytes(grey for grey in range(256) for _ in range(3)) * 12
    decoded = decode_with_sixel2png(encode(ramp, 256, 12), tmp_path)
    assert len({decoded.getpixel((x, 6)) for x in range(256)}) == 32
    # img2sixel, with its defaults, gives the same bytes.
    Image.frombytes("RGB", (256, 12), ramp).save(tmp_path / "ramp.png")
    made = subprocess.run(["img2sixel", str(tmp_path / "ramp.png")], capture_output=True)
    assert made.stdout == encode(ramp, 256, 12)
