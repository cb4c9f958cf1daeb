"""The threads a grid's work is made on: the cells' pictures, in order and a bounded way
ahead, each picture object in one cell at a time, and the rows' streams, in order for a
way that numbers its pictures."""

from __future__ import annotations

import threading
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING

from tavrine._pictures.picture import Picture

if TYPE_CHECKING:
    from concurrent.futures import Future, ThreadPoolExecutor

Size = tuple[int, int]
Colour = tuple[int, int, int]

# The cells' pictures are decoded and resized on this many threads at most (Pillow lets go
# of the interpreter lock for both), and the rows' streams encoded on as many besides (the
# band writer lets go of it for all but libsixel's palette choice): four, as the benchmark
# measures for the encoder.
GRID_THREADS = 4


def cells_first(stream: Future[bytes], pictures: Sequence[Future[bytes]]) -> bool:
    """Whether the next row's cells' `pictures` are all made (each, or a failure of its
    own to show in its cell) before this row's `stream` is: then that row is laid out
    and encoded while this one is written. Waits for whichever comes first; any other
    failure is left to be raised in its turn, after this row is written."""
    from concurrent.futures import FIRST_COMPLETED, wait

    from tavrine._pictures.bounds import ImageError

    while not stream.done():
        waiting = [making for making in pictures if not making.done()]
        if not waiting:
            break
        wait([stream, *waiting], return_when=FIRST_COMPLETED)
    if not all(making.done() for making in pictures):
        return False
    failures = [making.exception() for making in pictures]
    return all(failure is None or isinstance(failure, ImageError) for failure in failures)


def threads() -> int:
    """The threads each of a grid's pools has: GRID_THREADS, or fewer cores."""

    from tavrine._pictures.resize import cores

    return max(1, min(GRID_THREADS, cores()))


def picture_pool() -> ThreadPoolExecutor:
    """The threads the cells' pictures are made on."""
    from concurrent.futures import ThreadPoolExecutor

    return ThreadPoolExecutor(threads(), thread_name_prefix="tavrine-grid-picture")


def stream_pool(numbers_pictures: bool) -> ThreadPoolExecutor:
    """The threads the rows' streams are made on: one only for a way that numbers its
    pictures (kitty's), so that the rows take their numbers in order and the stream is
    the same whatever the threads."""
    from concurrent.futures import ThreadPoolExecutor

    count = 1 if numbers_pictures else threads()
    return ThreadPoolExecutor(count, thread_name_prefix="tavrine-grid-stream")


def picture_maker(
    cell: Picture, size: Size, colour: Colour, reducing: str, locks: dict[int, threading.Lock]
) -> Callable[[], bytes]:
    """What makes `cell`'s picture at `size`, on whichever thread runs it. A picture shown
    in several cells (a PIL image given twice) is made in one at a time, under its lock
    in `locks`: Pillow loads and seeks an image in place."""
    lock = locks.setdefault(id(cell), threading.Lock())

    def make() -> bytes:
        with lock:
            return cell.still(size, colour, reducing)

    return make


def in_order(
    makers: Iterable[Callable[[], bytes]], pool: ThreadPoolExecutor, ahead: int
) -> Iterator[Future[bytes]]:
    """Each maker's work, in order, on `pool`, at most `ahead` asked for beyond the one
    the caller has."""
    pending: deque[Future[bytes]] = deque()
    waiting = iter(makers)
    while True:
        while len(pending) < ahead:
            maker = next(waiting, None)
            if maker is None:
                break
            pending.append(pool.submit(maker))
        if not pending:
            return
        yield pending.popleft()
