"""tavrine.encode and tavrine.encode_rgb give the extension's stream for the same pixels:
every PIL mode and every array by docs/python.md's rules, pixels as they are."""

from __future__ import annotations

import array
from collections.abc import Buffer, Callable
from pathlib import Path

import numpy as np
import pytest
from conftest import front_stream, photograph
from PIL import Image

import tavrine
import tavrine._encode

PHOTO = photograph("coffee")


def expected(rgb: bytes, width: int, height: int) -> bytes:
    return front_stream(rgb, width, height)


def photo_image() -> Image.Image:
    return Image.frombytes("RGB", (PHOTO.width, PHOTO.height), PHOTO.data)


def with_alpha_mask() -> Image.Image:
    """The photograph with its left third transparent: alpha only 0 or 255, so that
    compositing has one right answer."""
    image = photo_image().convert("RGBA")
    alpha = Image.new("L", image.size, 255)
    alpha.paste(0, (0, 0, image.width // 3, image.height))
    image.putalpha(alpha)
    return image


def composited(image: Image.Image, background: tuple[int, int, int]) -> bytes:
    out = bytearray()
    for r, g, b, a in zip(*(iter(image.tobytes()),) * 4, strict=True):
        out += bytes((r, g, b)) if a == 255 else bytes(background)
    return bytes(out)


@pytest.mark.parametrize("mode", ["RGB", "L", "1", "P", "CMYK", "YCbCr", "HSV", "RGBX"])
def test_pil_modes_without_alpha(mode: str) -> None:
    image = photo_image().convert(mode)
    rgb = image.convert("RGB")
    assert tavrine.encode(image) == expected(rgb.tobytes(), *rgb.size)


@pytest.mark.parametrize("mode", ["RGBA", "LA", "PA"])
@pytest.mark.parametrize("background", [None, (255, 255, 255), (20, 200, 90)])
def test_pil_alpha_composited_over_background(mode: str, background: tuple | None) -> None:
    rgba = with_alpha_mask()
    image = rgba.convert(mode) if mode != "PA" else rgba.convert("P").convert("PA")
    as_rgba = image.convert("RGBA")
    if background is None:
        # Nothing to composite over: the clear third is left unpainted.
        unpainted = front_stream(as_rgba.tobytes(), *image.size, alpha=True)
        assert tavrine.encode(image) == unpainted
        return
    composited_rgb = composited(as_rgba, background)
    assert tavrine.encode(image, background=background) == expected(composited_rgb, *image.size)


# 16-bit values and their 8-bit greys, rounded to nearest: 65535 / 257 = 255.
SIXTEEN_BIT = [0, 128, 129, 257, 385, 386, 32767, 32768, 65535]
SIXTEEN_TO_EIGHT = [0, 0, 1, 1, 1, 2, 127, 128, 255]
# Floats from 0 to 1, clipped outside, and their greys.
UNIT = [0.0, 0.5 / 255 - 1e-6, 0.5, 1.0, 1.5, -0.5, 0.25]
UNIT_TO_EIGHT = [0, 0, 128, 255, 255, 0, 64]
# Float arrays that run outside 0..1 are stretched instead (tests/test_arrays.py).
ARRAY_UNIT = [0.0, 0.5 / 255 - 1e-6, 0.5, 1.0, 0.25]
ARRAY_UNIT_TO_EIGHT = [0, 0, 128, 255, 64]


def grey_rgb(values: list[int]) -> bytes:
    return bytes(v for v in values for _ in range(3))


@pytest.mark.parametrize(
    ("image", "greys"),
    [
        (Image.frombytes("I;16", (9, 1), np.array(SIXTEEN_BIT, "<u2").tobytes()), SIXTEEN_TO_EIGHT),
        (
            Image.frombytes("I;16B", (9, 1), np.array(SIXTEEN_BIT, ">u2").tobytes()),
            SIXTEEN_TO_EIGHT,
        ),
        (Image.fromarray(np.array([SIXTEEN_BIT], np.int32)), SIXTEEN_TO_EIGHT),
        (Image.fromarray(np.array([UNIT], np.float32)), UNIT_TO_EIGHT),
    ],
    ids=["I;16", "I;16B", "I", "F"],
)
def test_high_bit_depth_modes_are_scaled_not_clipped(image: Image.Image, greys: list) -> None:
    assert image.mode in ("I;16", "I;16B", "I", "F")
    assert tavrine.encode(image) == expected(grey_rgb(greys), len(greys), 1)


def test_palette_transparency_is_composited() -> None:
    image = Image.new("P", (30, 12), 0)
    image.putpalette([255, 0, 0, 0, 0, 255])
    image.paste(1, (10, 0, 30, 12))
    image.info["transparency"] = 1
    rgb = b"".join(b"\xff\0\0" if x < 10 else b"\xff\xff\xff" for _ in range(12) for x in range(30))
    assert tavrine.encode(image, background=(255, 255, 255)) == expected(rgb, 30, 12)


def test_arrays() -> None:
    pixels = np.frombuffer(PHOTO.data, dtype=np.uint8).reshape(PHOTO.height, PHOTO.width, 3)
    assert tavrine.encode(pixels) == expected(PHOTO.data, PHOTO.width, PHOTO.height)

    flipped = pixels[::2, ::-1]
    assert not flipped.flags.c_contiguous
    assert tavrine.encode(flipped) == expected(flipped.tobytes(), *flipped.shape[1::-1])

    grey = pixels[:, :, 1]
    assert tavrine.encode(grey) == expected(np.repeat(grey, 3).tobytes(), *grey.shape[::-1])

    rgba = np.asarray(with_alpha_mask())
    assert tavrine.encode(rgba, background=(9, 8, 7)) == expected(
        composited(with_alpha_mask(), (9, 8, 7)), rgba.shape[1], rgba.shape[0]
    )

    nested = [[[255, 0, 0], [0, 0, 255]]]
    assert tavrine.encode(np.array(nested, dtype=np.uint8)) == expected(b"\xff\0\0\0\0\xff", 2, 1)


ARRAYS = [
    (np.array([[True, False]]), grey_rgb([255, 0])),
    (np.array([SIXTEEN_BIT], np.uint16), grey_rgb(SIXTEEN_TO_EIGHT)),
    (np.array([SIXTEEN_BIT], np.uint16)[:, :, np.newaxis], grey_rgb(SIXTEEN_TO_EIGHT)),
    (np.array([ARRAY_UNIT]), grey_rgb(ARRAY_UNIT_TO_EIGHT)),
    (np.array([ARRAY_UNIT], np.float16), grey_rgb(ARRAY_UNIT_TO_EIGHT)),
    (np.array([[np.nan, np.inf, -np.inf]]), grey_rgb([0, 255, 0])),
    (np.array([[[1.0, 0.5, 0.0]]], np.float32), bytes([255, 128, 0])),
    (np.array([[[0, 65535, 257]]], np.uint16), bytes([0, 255, 1])),
    (np.array([[7], [200]], np.uint8), grey_rgb([7, 200])),
    (np.array([[[255, 0, 0], [0, 0, 255]]]), b"\xff\0\0\0\0\xff"),  # int64, as numpy makes
    (np.array([[0, 255]], np.int16), grey_rgb([0, 255])),
    # Alpha in the array's own scale, composited over the background (9, 8, 7).
    (np.array([[[65535, 0, 0, 65535], [65535, 0, 0, 0]]], np.uint16), b"\xff\0\0\x09\x08\x07"),
    (np.array([[[0.0, 1.0, 0.0, 1.0], [0.0, 1.0, 0.0, 0.0]]]), b"\0\xff\0\x09\x08\x07"),
    (np.array([[[True, True, True, False]]]), b"\x09\x08\x07"),
]


@pytest.mark.parametrize(
    ("array", "rgb"),
    ARRAYS,
    ids=[f"{array.dtype}-{'x'.join(map(str, array.shape))}" for array, _ in ARRAYS],
)
@pytest.mark.filterwarnings("ignore:float pixels hold:UserWarning")  # tests/test_arrays.py
def test_arrays_of_every_kind(array: np.ndarray, rgb: bytes) -> None:
    height, width = array.shape[:2]
    assert tavrine.encode(array, background=(9, 8, 7)) == expected(rgb, width, height)


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (np.zeros((2, 5, 5, 2), np.uint8), "height x width x 3"),
        (np.zeros((4,), np.uint8), "height x width x 3"),
        (np.zeros((2, 2, 5, 5), np.uint8), "height x width x 3"),
        (np.zeros((5, 4, 2), np.uint8), "5 pictures .*show\\(\\) lays them out as a grid"),
        (np.array([[0, 256]]), "from 0 to 255, not 0 to 256"),
        (np.array([[-1, 3]], np.int8), "from 0 to 255, not -1 to 3"),
        (np.zeros((4, 4), np.complex64), "not complex64"),
    ],
)
def test_arrays_of_the_wrong_shape_or_values(value: np.ndarray, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        tavrine.encode(value)


@pytest.mark.parametrize(
    ("value", "hint"),
    [
        ("photo.png", "open it first"),
        (Path("photo.png"), "open it first"),
        (b"\0\0\0", "encode_rgb"),
        (None, "not NoneType"),
        ({"pixels": 1}, "not dict"),
        (np.array(["photo.png"]), "not an array of strings (dtype <U9): pixels are numbers"),
        (np.full((2, 2), None), "not an array of Python objects (dtype object)"),
        (np.zeros((2, 2), [("r", "u1"), ("g", "u1")]),
         "not a structured array (fields r, g): take one field, as array['r']"),
        (np.array(7, np.uint8), "not an array of no axes (the single number 7)"),
    ],
)  # fmt: skip
def test_what_is_not_a_picture_is_a_type_error(value: object, hint: str) -> None:
    with pytest.raises(TypeError, match="encode\\(\\) takes a PIL image or an array") as raised:
        tavrine.encode(value)
    assert hint in str(raised.value)


@pytest.mark.parametrize("background", [(0, 0), (0, 0, 256), (-1, 0, 0), "reddish"])
def test_bad_background(background: object) -> None:
    with pytest.raises(ValueError, match="background"):
        tavrine.encode(with_alpha_mask(), background=background)  # type: ignore[arg-type]


def as_rows(data: bytes) -> memoryview:
    return memoryview(data).cast("B", (PHOTO.height, PHOTO.width * 3))


@pytest.mark.parametrize(
    "wrap", [bytes, bytearray, memoryview, lambda data: array.array("B", data), as_rows]
)
def test_encode_rgb_takes_any_buffer(wrap: Callable[[bytes], Buffer]) -> None:
    assert tavrine.encode_rgb(wrap(PHOTO.data), PHOTO.width, PHOTO.height) == expected(
        PHOTO.data, PHOTO.width, PHOTO.height
    )


@pytest.mark.parametrize(
    ("palette", "encoder"), [("faithful", "_encode_faithful"), ("libsixel", "_encode_pixels")]
)
def test_encode_rgb_passes_bytes_without_a_copy(
    monkeypatch: pytest.MonkeyPatch, palette: str, encoder: str
) -> None:
    seen = []

    def spy(pixel_data: bytes, *_: object) -> bytes:
        seen.append(pixel_data)
        return b""

    monkeypatch.setattr(tavrine._encode, encoder, spy)
    tavrine.encode_rgb(PHOTO.data, PHOTO.width, PHOTO.height, palette=palette)
    assert seen[0] is PHOTO.data


@pytest.mark.parametrize("data", [b"\0" * 11, bytearray(11), memoryview(b"\0" * 11)])
def test_encode_rgb_too_little_data(data: object) -> None:
    with pytest.raises(ValueError, match="need 12 bytes, 11 given"):
        tavrine.encode_rgb(data, 2, 2)  # type: ignore[arg-type]
