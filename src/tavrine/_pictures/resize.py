"""Resizing with LANCZOS (or another of Pillow's filters when reducing), in bands on
several threads for a large picture, the same picture on every machine however many
threads."""

from __future__ import annotations

import itertools
import os
import threading
from collections.abc import Callable

from tavrine._pictures.bounds import Size

# typing is for the checker alone: importing it would slow every start of the command.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from PIL import Image

# A resize that shrinks more than this first reduces by a whole factor (JPEG's scaled
# DCT, or box averaging), leaving LANCZOS at least this much to do. Measured on tiled
# photographs from 24 megapixels down to 200 to 1000 wide: at 4 the picture is within
# 0.5 dB PSNR of a full LANCZOS resize, or better; at 2 it lost up to 5 dB, at 3 up to 2.
REDUCING_GAP = 4

# Pillow resizes on one core, with the interpreter lock released. A large resize runs in
# bands on this many threads at most: beyond four the bands cost more to cut and join
# than they save.
RESIZE_THREADS = 4
# A resize reading fewer pixels than this is quicker on one thread; on threads, each
# takes bands of about this many pixels at a time, so that the crops stay small beside
# the picture.
BANDED_RESIZE_PIXELS = 1 << 18


def resized(image: Image.Image, size: Size, reducing: str = "LANCZOS") -> Image.Image:
    """LANCZOS to `size`, on several threads when the picture is large; a pass that
    reduces uses the filter Pillow names `reducing` instead (BOX: the area mean).

    As Pillow's `resize(size, LANCZOS, reducing_gap=REDUCING_GAP)`: a reduction by a
    whole factor first, then two passes, one across the rows and one down the columns.
    The rows of the first pass, and the columns of the second, are resized in bands, each
    band cropped whole and resized over exactly the span of the whole pass, so that the
    bands join without a seam. The passes always go across first, however many bands:
    Pillow goes down first for some shapes, which differs from this only by rounding,
    but this way the picture is the same on every machine.
    """
    from PIL import Image

    lanczos = Image.Resampling.LANCZOS
    reducer = Image.Resampling[reducing]
    width, height = image.size
    factor_x = int(width / size[0] / REDUCING_GAP) or 1
    factor_y = int(height / size[1] / REDUCING_GAP) or 1
    if factor_x > 1 or factor_y > 1:
        image = image.reduce((factor_x, factor_y))
    # Loaded here: a lazily decoded image must not be loaded by several threads at once.
    image.load()
    span_x, span_y = width / factor_x, height / factor_y
    rows, columns = image.height, size[0]
    threads = 1
    if image.width * image.height >= BANDED_RESIZE_PIXELS:
        threads = min(RESIZE_THREADS, cores(), columns, rows)

    filter_x = reducer if columns < span_x else lanczos

    def across(top: int, bottom: int) -> Image.Image:
        band = image if bottom - top == rows else image.crop((0, top, image.width, bottom))
        return band.resize((columns, bottom - top), filter_x, (0, 0, span_x, bottom - top))

    wide = image
    if (columns, span_x) != (image.width, image.width):
        band = max(1, BANDED_RESIZE_PIXELS // image.width)
        wide = _joined(image.mode, (columns, rows), across, band, threads, along_rows=True)

    filter_y = reducer if size[1] < span_y else lanczos

    def down(left: int, right: int) -> Image.Image:
        band = wide if right - left == columns else wide.crop((left, 0, right, rows))
        return band.resize((right - left, size[1]), filter_y, (0, 0, right - left, span_y))

    if (size[1], span_y) == (rows, rows):
        return wide
    band = max(1, BANDED_RESIZE_PIXELS // rows)
    return _joined(image.mode, size, down, band, threads, along_rows=False)


def resized_keeping_alpha(image: Image.Image, size: Size, reducing: str = "LANCZOS") -> Image.Image:
    """`resized`, an RGBA image resized premultiplied as Pillow resizes it, so that the
    colours of transparent pixels do not bleed into their neighbours; once for both
    passes, not once a pass."""
    if image.mode != "RGBA":
        return resized(image, size, reducing)
    return resized(image.convert("RGBa"), size, reducing).convert("RGBA")


def _joined(
    mode: str,
    size: Size,
    work: Callable[[int, int], Image.Image],
    band: int,
    threads: int,
    *,
    along_rows: bool,
) -> Image.Image:
    """An image of `size` made of bands of `band` rows or columns, each made by `work`
    from its first and last row or column, on `threads` threads."""
    from PIL import Image

    length = size[1] if along_rows else size[0]
    if threads == 1:
        return work(0, length)
    spans = [(start, min(start + band, length)) for start in range(0, length, band)]
    joined = Image.new(mode, size)
    for (start, _), made in zip(spans, in_parallel(work, spans, threads), strict=True):
        joined.paste(made, (0, start) if along_rows else (start, 0))
    return joined


def cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def in_parallel(
    work: Callable[[int, int], Image.Image], spans: list[tuple[int, int]], threads: int
) -> list[Image.Image]:
    """`work` on every span, shared out among this thread and `threads` - 1 others; a
    failure in any is raised here, once all have ended."""
    results: list[Any] = [None] * len(spans)
    failures: list[BaseException] = []
    next_span = itertools.count()  # handing out the spans, one at a time under the GIL

    def run() -> None:
        while not failures:
            index = next(next_span)
            if index >= len(spans):
                return
            try:
                results[index] = work(*spans[index])
            except BaseException as failure:  # handed to the calling thread
                failures.append(failure)
                return

    helpers = []
    for _ in range(threads - 1):
        helper = threading.Thread(target=run)
        try:
            helper.start()
        except RuntimeError:  # no more threads to be had: fewer share the work
            break
        helpers.append(helper)
    run()
    for helper in helpers:
        helper.join()
    if failures:
        raise failures[0]
    return results
