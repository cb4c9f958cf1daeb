"""tavrine.encode and tavrine.encode_rgb give the extension's stream for the same pixels."""

from __future__ import annotations

import array
from collections.abc import Buffer, Callable

import numpy as np
import pytest
from conftest import photograph
from PIL import Image

import tavrine
import tavrine_ext

PHOTO = photograph("coffee")


def expected(rgb: bytes, width: int, height: int) -> bytes:
    return tavrine_ext.sixel_encode_bytes(rgb, width, height)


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


@pytest.mark.parametrize("mode", ["RGB", "L", "1", "P", "CMYK", "YCbCr", "I;16", "HSV"])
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
    under = background or (0, 0, 0)
    kwargs = {} if background is None else {"background": background}
    assert tavrine.encode(image, **kwargs) == expected(composited(as_rgba, under), *image.size)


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


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (np.zeros((4, 4, 2), np.uint8), "height x width x 3"),
        (np.zeros((4,), np.uint8), "height x width x 3"),
        (np.zeros((4, 4, 3), np.float32), "uint8"),
        (np.zeros((4, 4, 3), np.int64), "uint8"),
    ],
)
def test_arrays_of_the_wrong_shape_or_type(value: np.ndarray, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        tavrine.encode(value)


@pytest.mark.parametrize("background", [(0, 0), (0, 0, 256), (-1, 0, 0), "red"])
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


def test_encode_rgb_passes_bytes_without_a_copy(monkeypatch: pytest.MonkeyPatch) -> None:
    seen = []

    def spy(pixel_data: bytes, width: int, height: int) -> bytes:
        seen.append(pixel_data)
        return b""

    monkeypatch.setattr(tavrine_ext, "sixel_encode_bytes", spy)
    tavrine.encode_rgb(PHOTO.data, PHOTO.width, PHOTO.height)
    assert seen[0] is PHOTO.data


@pytest.mark.parametrize("data", [b"\0" * 11, bytearray(11), memoryview(b"\0" * 11)])
def test_encode_rgb_too_little_data(data: object) -> None:
    with pytest.raises(ValueError, match="need 12 bytes, 11 given"):
        tavrine.encode_rgb(data, 2, 2)  # type: ignore[arg-type]
