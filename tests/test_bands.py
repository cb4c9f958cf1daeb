"""The band writer, tavrine._bands: for every input, the bytes tavrine_ext gives, and the
same answers to bad input; the front falls back to tavrine_ext where it was not built."""

from __future__ import annotations

import array
import os
import random
import subprocess
import textwrap
from pathlib import Path

import numpy as np
import pytest
from conftest import PHOTOGRAPHS, RGBImage, drawn_images, gradient, photograph, run_python
from PIL import Image

import tavrine_ext
from tavrine import _bands

SDIST = os.environ.get("TAVRINE_SDIST", "")
OTHER_PYTHON = os.environ.get("TAVRINE_OTHER_PYTHON", "")


def assert_same_stream(image: RGBImage) -> None:
    expected = tavrine_ext.sixel_encode_bytes(image.data, image.width, image.height)
    stream = _bands.sixel_encode_bytes(image.data, image.width, image.height)
    if stream != expected:
        at = next(
            (i for i, (a, b) in enumerate(zip(stream, expected, strict=False)) if a != b),
            min(len(stream), len(expected)),
        )
        pytest.fail(
            f"{image.name}: streams differ at byte {at} of {len(expected)}: "
            f"{stream[max(at - 30, 0) : at + 30]!r} against {expected[max(at - 30, 0) : at + 30]!r}"
        )


def palette_image(width: int, height: int, colours: int, seed: int) -> RGBImage:
    """Pixels drawn at random from `colours` random colours."""
    generator = random.Random(seed)
    palette = [generator.randbytes(3) for _ in range(colours)]
    data = b"".join(generator.choices(palette, k=width * height))
    return RGBImage(f"palette-{colours}-{width}x{height}", data, width, height)


def exact_colours(width: int, height: int, colours: int) -> RGBImage:
    """Exactly `colours` distinct colours, each kept apart by libsixel's 5-bit histogram,
    every pixel sampled: 255 and 256 make the palette as they are, 257 the median cut."""
    distinct = [bytes((i % 8 * 32, i // 8 % 8 * 32, i // 64 * 32 + 8)) for i in range(colours)]
    data = b"".join(distinct[i % colours] for i in range(width * height))
    return RGBImage(f"exact-{colours}", data, width, height)


def saturated_edge(size: int, seed: int) -> RGBImage:
    """The astronaut with a white last column and noise in the column before it: a row's
    last pixel takes the row above's down-right share and then its own first pixel's
    down-left one, and saturated, it shows their order (the band writer maps two rows at
    once, and holds the second back until the first row has ended)."""
    generator = random.Random(seed)
    picture = Image.open(Path(__file__).parent / "data" / "astronaut.png").convert("RGB")
    data = bytearray(picture.resize((size, size)).tobytes())
    for y in range(size):
        at = (y * size + size - 2) * 3
        data[at : at + 6] = generator.randbytes(3) + b"\xff\xff\xff"
    return RGBImage(f"saturated-edge-{size}-{seed}", bytes(data), size, size)


def noise(width: int, height: int, seed: int = 7) -> RGBImage:
    return RGBImage(
        f"noise-{width}x{height}", random.Random(seed).randbytes(width * height * 3), width, height
    )


@pytest.mark.parametrize(
    "image",
    [photograph(name) for name in PHOTOGRAPHS]
    + drawn_images()
    + [RGBImage.from_pil("astronaut-1024x1024", Image.open(Path(__file__).parent / "data" /
                                                           "astronaut.png").resize((1024, 1024)))]
    + [exact_colours(40, 30, n) for n in (1, 2, 255, 256, 257)]
    + [noise(300, 200), noise(1000, 7), noise(13, 700)]
    # Diffused (more colours than the palette) and narrow: at two columns a row's last
    # pixel is its first one's right neighbour; at three and four the second row starts
    # before the first has ended, or just not.
    + [noise(2, 3000), noise(3, 2000), noise(4, 1500)]
    + [saturated_edge(128, seed) for seed in (0, 2)],
    ids=lambda image: image.name,
)  # fmt: skip
def test_same_stream_as_tavrine_ext(image: RGBImage) -> None:
    assert_same_stream(image)


@pytest.mark.parametrize("colours", [1, 2, 6, 300])
def test_same_stream_at_every_small_size(colours: int) -> None:
    # Every width and height from 1 to 13: bands of one to six rows, the new line
    # libsixel writes before the first band of a picture under six rows high, runs
    # that end at the right edge, gaps shorter and longer than ten columns.
    for width in range(1, 14):
        for height in range(1, 14):
            assert_same_stream(palette_image(width, height, colours, seed=width * 100 + height))


@pytest.mark.parametrize("length", [1, 2, 9, 10, 11, 255, 256, 257, 600, 5000])
def test_same_stream_for_one_row_and_one_column(length: int) -> None:
    # Repeats longer than 255 split as libsixel splits them; gaps around ten wide.
    for width, height in ((length, 1), (1, length)):
        assert_same_stream(palette_image(width, height, 3, seed=length))
        assert_same_stream(noise(width, height, seed=length))
        assert_same_stream(gradient(width, height))


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ((b"", 0, 0), None),
        ((b"abc", -1, 1), None),
        ((b"", 1, -(2**31)), None),
        ((b"\0" * 5, 2, 1), ValueError),
        ((bytes(3), 8388608, 1), ValueError),
        ((bytes(3), 46341, 46341), ValueError),
        (("\0\0\0", 1, 1), TypeError),
        ((3, 1, 1), TypeError),
        ((b"\0\0\0", 1.0, 1), TypeError),
        ((b"\0\0\0", 2**31, 1), TypeError),
    ],
)
def test_same_answer_to_odd_arguments(args: tuple, error: type[Exception] | None) -> None:
    if error is None:
        assert _bands.sixel_encode_bytes(*args) == tavrine_ext.sixel_encode_bytes(*args) == b""
        return
    with pytest.raises(error) as ours:
        _bands.sixel_encode_bytes(*args)
    with pytest.raises(error) as theirs:
        tavrine_ext.sixel_encode_bytes(*args)
    if error is ValueError:
        assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize(
    "wrap",
    [
        bytearray,
        memoryview,
        lambda data: array.array("B", data),
        lambda data: np.frombuffer(data, np.uint8).reshape(37, 62, 3).copy(),
        lambda data: np.frombuffer(data, np.uint16).copy(),
    ],
    ids=["bytearray", "memoryview", "array", "numpy-rgb", "numpy-uint16"],
)
def test_takes_any_contiguous_buffer_as_is_and_leaves_it_unchanged(wrap) -> None:
    # tavrine_ext takes bytes only; the band writer reads any buffer in place, and the
    # diffusion must not write into it.
    image = noise(62, 37, seed=3)
    buffer = wrap(image.data)
    stream = _bands.sixel_encode_bytes(buffer, image.width, image.height)
    assert stream == tavrine_ext.sixel_encode_bytes(image.data, image.width, image.height)
    assert bytes(memoryview(buffer).cast("B")) == image.data


def test_refuses_a_buffer_that_is_not_contiguous() -> None:
    strided = np.zeros((4, 8, 3), np.uint8)[:, ::2]
    with pytest.raises((BufferError, ValueError)):
        _bands.sixel_encode_bytes(strided, 4, 4)


def test_module_is_a_stable_abi_build_for_its_libsixel() -> None:
    assert Path(_bands.__file__).name == "_bands.abi3.so"
    assert _bands.libsixel_version == "1.10.3"
    stream = _bands.sixel_encode_bytes(pixel_data=b"\0\0\0", width=1, height=1)
    assert stream == b'\x1bPq"1;1;1;1#0;2;0;0;0-#0@\x1b\\'


def test_front_uses_the_band_writer_and_falls_back_without_it() -> None:
    # Blocking the import is what a build without the band writer looks like to the
    # front: tavrine_ext then encodes, and the streams are the same.
    child = run_python(
        """
        import sys
        sys.modules["tavrine._bands"] = None
        import tavrine, tavrine._encode, tavrine_ext
        stream = tavrine.encode_rgb(bytes(range(48)), 4, 4)
        print(tavrine._encode._encode_pixels is tavrine_ext.sixel_encode_bytes, stream.hex())
        """
    )
    assert child.returncode == 0, child.stderr
    fallback, stream = child.stdout.split()
    assert fallback == "True"
    assert bytes.fromhex(stream) == _bands.sixel_encode_bytes(bytes(range(48)), 4, 4)
    import tavrine._encode

    assert tavrine._encode._encode_pixels is _bands.sixel_encode_bytes


@pytest.mark.skipif(
    not (SDIST and OTHER_PYTHON), reason="needs TAVRINE_SDIST and TAVRINE_OTHER_PYTHON (make test)"
)
@pytest.mark.distribution
def test_sdist_against_another_libsixel_builds_without_the_band_writer(tmp_path: Path) -> None:
    # The machine's libsixel, announced by pkg-config as another version.
    announced = tmp_path / "pkgconfig"
    announced.mkdir()
    real = subprocess.run(
        ["pkg-config", "--variable=pcfiledir", "libsixel"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    description = (Path(real) / "libsixel.pc").read_text()
    (announced / "libsixel.pc").write_text(
        "\n".join(
            "Version: 1.10.4" if line.startswith("Version:") else line
            for line in description.splitlines()
        )
        + "\n"
    )
    venv = tmp_path / "venv"
    subprocess.run([OTHER_PYTHON, "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    subprocess.run(
        [
            python,
            "-m",
            "pip",
            "install",
            "-q",
            "--no-binary",
            "tavrine",
            str(Path(SDIST).resolve()),
        ],
        check=True,
        env={**os.environ, "PKG_CONFIG_PATH": str(announced)},
    )
    result = subprocess.run(
        [
            python,
            "-c",
            textwrap.dedent(
                """
                import importlib.util, tavrine, tavrine_ext
                print(importlib.util.find_spec("tavrine._bands") is None)
                print(tavrine.encode_rgb(bytes(range(48)), 4, 4).hex())
                """
            ),
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        check=True,
    )
    missing, stream = result.stdout.split()
    assert missing == "True"
    assert bytes.fromhex(stream) == tavrine_ext.sixel_encode_bytes(bytes(range(48)), 4, 4)
