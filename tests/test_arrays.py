"""Arrays beyond height x width x channels: tensors taken through __dlpack__ or __array__
without their library, channels first, batches, and floats outside 0..1."""

from __future__ import annotations

import re
import warnings
from typing import Any

import numpy as np
import pytest

import tavrine
from tavrine._pictures import arrays


class DLPackTensor:
    """Gives its pixels only through DLPack, as a CPU tensor of PyTorch or JAX can."""

    def __init__(self, array: np.ndarray) -> None:
        self.array = array

    def __dlpack__(self, **options: Any) -> Any:
        return self.array.__dlpack__(**options)

    def __dlpack_device__(self) -> tuple[int, int]:
        return self.array.__dlpack_device__()


class ArrayTensor:
    """Gives its pixels only through __array__, as older tensor libraries do."""

    def __init__(self, array: np.ndarray) -> None:
        self.array = array

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        return self.array


class GPUTensor:
    """Refuses both ways, as a tensor on a GPU does."""

    def __dlpack__(self, **options: Any) -> Any:
        raise BufferError("the tensor is on cuda:0")

    def __dlpack_device__(self) -> tuple[int, int]:
        return (2, 0)

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        raise TypeError("can't convert cuda:0 device type tensor to numpy")


def picture(height: int = 6, width: int = 8) -> np.ndarray:
    """Height x width x 3 uint8 whose every pixel differs from its neighbours."""
    values = np.arange(height * width * 3, dtype=np.uint16) * 37 % 256
    return values.reshape(height, width, 3).astype(np.uint8)


@pytest.mark.parametrize("tensor", [DLPackTensor, ArrayTensor], ids=["dlpack", "array"])
def test_a_tensor_channels_first_shows_as_its_array(tensor: type) -> None:
    pixels = picture()
    chw = np.ascontiguousarray(pixels.transpose(2, 0, 1)).astype(np.float32) / 255
    assert tavrine.encode(tensor(chw)) == tavrine.encode(pixels)


def test_a_tensor_that_cannot_leave_its_device_says_how() -> None:
    with pytest.raises(TypeError, match=r"GPUTensor.*tensor\.detach\(\)\.cpu\(\)"):
        tavrine.encode(GPUTensor())


# Shape, `channels`, and the N x height x width x channels it is taken as, and whether it
# is a batch of pictures; None where it is refused.
SHAPES = [
    ((28, 28), None, (1, 28, 28, 1), False),
    ((28, 28, 3), None, (1, 28, 28, 3), False),
    ((28, 28, 1), None, (1, 28, 28, 1), False),
    ((3, 28, 28), None, (1, 28, 28, 3), False),
    ((1, 28, 28), None, (1, 28, 28, 1), False),
    ((4, 28, 28), None, (1, 28, 28, 4), False),
    # Both ends fit: channels last unless told.
    ((3, 5, 4), None, (1, 3, 5, 4), False),
    ((3, 5, 4), "first", (1, 5, 4, 3), False),
    ((3, 5, 4), "last", (1, 3, 5, 4), False),
    ((10, 28, 28), None, (10, 28, 28, 1), True),
    ((10, 28, 3), None, (1, 10, 28, 3), False),
    ((16, 3, 32, 32), None, (16, 32, 32, 3), True),
    ((16, 32, 32, 3), None, (16, 32, 32, 3), True),
    ((16, 3, 32, 4), "first", (16, 32, 4, 3), True),
    ((3, 28, 28), "last", None, None),
    ((10, 28, 28), "first", None, None),
    ((2, 5, 5, 2), None, None, None),
    ((28,), None, None, None),
    ((1, 2, 3, 4, 5), None, None, None),
]


@pytest.mark.parametrize(("shape", "channels", "taken_as", "batch"), SHAPES)
def test_where_the_channels_are(shape: tuple, channels: str | None, taken_as, batch) -> None:
    array = np.arange(np.prod(shape), dtype=np.uint32).reshape(shape) % 256
    if taken_as is None:
        with pytest.raises(ValueError, match="array must be height x width x 3"):
            arrays.array_batch(array, channels)
        return
    pixels, is_batch = arrays.array_batch(array, channels)
    assert (pixels.shape, is_batch) == (taken_as, batch)


def test_a_batch_channels_first_keeps_each_pixel() -> None:
    nchw = np.stack([picture().transpose(2, 0, 1), picture()[::-1].transpose(2, 0, 1)])
    pixels, batch = arrays.array_batch(nchw)
    assert batch
    assert np.array_equal(pixels[1], picture()[::-1])


def test_channels_must_be_first_or_last() -> None:
    with pytest.raises(ValueError, match='channels must be "first", "last" or None'):
        arrays.array_batch(picture(), "middle")


def test_floats_outside_0_to_1_are_stretched_with_one_warning() -> None:
    raw = np.linspace(-3.0, 5.0, 6 * 8 * 3).reshape(6, 8, 3)
    expected = np.floor((raw + 3.0) / 8.0 * 255 + 0.5).astype(np.uint8)
    with pytest.warns(UserWarning, match=r"^float pixels run from -3 to 5, outside 0\.\.1: st"):
        stream = tavrine.encode(raw)
    assert stream == tavrine.encode(expected)


def test_each_picture_of_a_batch_is_stretched_by_its_own_range() -> None:
    batch = np.stack([np.full((4, 5), 0.5), np.linspace(0, 10, 20).reshape(4, 5)])
    with pytest.warns(UserWarning, match=r"in 1 of 2 pictures run from 0 to 10.*picture by"):
        first, second = arrays.batch_pixels(arrays.array_batch(batch)[0])
    assert first[0, 0, 0] == 128  # within 0..1: as it is
    assert (second[0, 0, 0], second[-1, -1, 0]) == (0, 255)


def test_floats_of_one_value_outside_0_to_1_say_they_are_clipped() -> None:
    batch = np.stack([np.full((4, 5), 7.0), np.full((4, 5), -2.0)])
    with pytest.warns(UserWarning, match=r"in 2 of 2 pictures are all 7, .*clipped to 0\.\.1"):
        white, black = arrays.batch_pixels(arrays.array_batch(batch)[0])
    assert (white[0, 0, 0], black[0, 0, 0]) == (255, 0)
    with pytest.warns(UserWarning, match=r"^float pixels are all 7, "):
        tavrine.encode(np.full((4, 5), 7.0))


def test_floats_that_need_no_stretching_say_nothing() -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tavrine.encode(np.array([[0.0, 0.5, 1.0]]))


BIGGEST = np.finfo(np.float64).max

# Floats at the ends of what a float holds, and none at all: the greys they are drawn as,
# and the one warning that says so.
EXTREME_FLOATS = [
    ([-1e308, 0.0, 1e308], [0, 128, 255], r"^float pixels run from -1e\+308 to 1e\+308, "),
    ([-BIGGEST, BIGGEST / 2, BIGGEST], [0, 191, 255], r"^float pixels run from -1\.798e\+308 "),
    ([np.inf] * 3, [255] * 3, r"^float pixels hold \+inf \(drawn as 255\)$"),
    ([-np.inf] * 3, [0] * 3, r"^float pixels hold -inf \(drawn as 0\)$"),
    ([np.nan] * 3, [0] * 3, r"^float pixels hold NaN \(drawn as 0\)$"),
    ([np.nan, 0.25, np.inf], [0, 64, 255], r"^float pixels hold \+inf \(drawn as 255\) and NaN "),
    (
        [-3.0, np.inf, 5.0, -np.inf],
        [0, 255, 255, 0],
        r"^float pixels run from -3 to 5, outside 0\.\.1: stretched to 0\.\.255; float pixels"
        r" hold \+inf \(drawn as 255\) and -inf \(drawn as 0\)$",
    ),
]


@pytest.mark.parametrize(
    ("values", "greys", "message"),
    EXTREME_FLOATS,
    ids=["1e308", "float-max", "plus-inf", "minus-inf", "nan", "nan-and-inf", "stretched-inf"],
)
def test_extreme_floats_give_one_warning_and_no_numpy_warning(
    values: list[float], greys: list[int], message: str
) -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pixels = arrays.array_pixels(np.array([values]))
    assert pixels[0, :, 0].tolist() == greys
    assert [(warning.category, warning.filename) for warning in caught] == [(UserWarning, __file__)]
    assert re.search(message, str(caught[0].message))
