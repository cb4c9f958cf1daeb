"""Many calls and concurrent calls: no growth of memory, no difference in output."""

from __future__ import annotations

import os
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import DATA, RGBImage, gradient, photograph, skip_if_sanitized
from PIL import Image

import tavrine_ext
from tavrine import _bands


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


ENCODERS = [tavrine_ext.sixel_encode_bytes, _bands.sixel_encode_bytes]


@skip_if_sanitized
@pytest.mark.parametrize("encode", ENCODERS)
def test_thousands_of_calls_do_not_grow_memory(encode: Callable[..., bytes]) -> None:
    # Small images keep thousands of calls quick; the photograph's crop has
    # more than 256 colours, so the median cut and the diffusion run too.
    photo = Image.open(DATA / "coffee.png").crop((50, 30, 90, 60))
    images = [gradient(24, 18), RGBImage.from_pil("coffee-crop", photo)]
    assert images[1].distinct_colours() > 256

    def encode_all(rounds: int) -> None:
        for _ in range(rounds):
            for image in images:
                encode(image.data, image.width, image.height)
                with pytest.raises(ValueError):
                    encode(image.data[:-1], image.width, image.height)

    encode_all(300)  # let the allocator settle
    before = resident_bytes()
    encode_all(3000)
    # A leak of even one byte-sized stream per call would add megabytes here.
    assert resident_bytes() - before < 1 << 20


@pytest.mark.parametrize("encode", [*ENCODERS, _bands.sixel_encode_faithful])
def test_threads_calling_at_once_get_identical_streams(encode: Callable[..., bytes]) -> None:
    # The band writer lets go of the interpreter lock for all but libsixel's palette
    # choice, so its threads map and write at the same time as others run libsixel.
    few_colours = RGBImage("bands-4", bytes(range(12)) * 60 * 12, 240, 12)
    images = [photograph("astronaut"), photograph("coffee"), gradient(120, 80), few_colours]
    # The faithful palette's stream is its own, as one call alone makes it.
    alone = tavrine_ext.sixel_encode_bytes if encode in ENCODERS else encode
    expected = [alone(i.data, i.width, i.height) for i in images]
    jobs = [images[n % len(images)] for n in range(96)]
    with ThreadPoolExecutor(max_workers=8) as pool:
        streams = list(pool.map(lambda i: encode(i.data, i.width, i.height), jobs))
    assert streams == [expected[n % len(images)] for n in range(96)]
