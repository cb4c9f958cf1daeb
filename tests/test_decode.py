"""What the streams show: decoded by independent decoders and compared with the input,
and compared byte for byte with libsixel driven from C."""

from __future__ import annotations

from pathlib import Path

import pytest
from conftest import (
    DECODERS,
    PHOTOGRAPHS,
    RGBImage,
    drawn_images,
    encode_with_c,
    flat_bands,
    photograph,
    psnr,
)

import tavrine_ext

IMAGES = [photograph(name) for name in PHOTOGRAPHS] + drawn_images()

# Measured with both decoders: 33.1 to 36.4 dB over these images (flat colours
# lose a little to the 5-bit palette and the percent registers too).
PSNR_FLOOR_DB = 32.0


def encode(image: RGBImage) -> bytes:
    return tavrine_ext.sixel_encode_bytes(image.data, image.width, image.height)


@pytest.mark.parametrize("image", IMAGES, ids=lambda image: image.name)
def test_byte_identical_to_libsixel_from_c(image: RGBImage, sixel_reference: Path) -> None:
    assert encode(image) == encode_with_c(sixel_reference, image)


@pytest.mark.parametrize("decoder", DECODERS)
@pytest.mark.parametrize("image", IMAGES, ids=lambda image: image.name)
def test_decodes_back_to_the_input(image: RGBImage, decoder: str, tmp_path: Path) -> None:
    decoded = DECODERS[decoder](encode(image), tmp_path)
    assert decoded.size == (image.width, image.height)
    assert psnr(image.data, decoded.tobytes()) > PSNR_FLOOR_DB


@pytest.mark.parametrize("decoder", DECODERS)
def test_flat_colours_decode_to_themselves(decoder: str, tmp_path: Path) -> None:
    colours = [(0, 0, 0), (255, 255, 255), (200, 16, 46), (0, 122, 51), (40, 80, 160)]
    image = flat_bands(colours, width=24, band=6)
    decoded = DECODERS[decoder](encode(image), tmp_path).tobytes()
    # Registers hold percentages and libsixel keeps 5 bits a channel, so a
    # channel comes back within 8 levels (5 bits) plus one percent.
    assert max(abs(a - b) for a, b in zip(image.data, decoded, strict=True)) <= 8 + 3
