"""Animations played in place on a display: each frame drawn over the last from the
picture's top left corner, on time, as many times or for as long as asked, the frames
kept for the next play while they fit in memory."""

from __future__ import annotations

import math
import os
import time
from collections import deque
from collections.abc import Iterator
from typing import TYPE_CHECKING

from tavrine._place import below, make_room
from tavrine._sequences import BEGIN_SYNCHRONIZED, END_SYNCHRONIZED, RESTORE_CURSOR, SAVE_CURSOR
from tavrine._write import Piece, killable, write_pieces

if TYPE_CHECKING:
    from tavrine._colour import Colour
    from tavrine._display import Display
    from tavrine._fit import Size
    from tavrine._pictures.picture import Picture

# Encoded frames are kept for the next play up to this much; beyond it they are made again.
FRAME_CACHE_LIMIT = 256 << 20
# Frames made ahead of the one showing, each on a thread of its own: four, as the
# benchmark measures, which also bounds the pixels held ahead.
MAX_ENCODING_THREADS = 4


def play(
    display: Display,
    picture: Picture,
    size: Size,
    colour: Colour | None,
    loops: int | None,
    start: tuple[bytes, bytes],
    duration: float | None,
) -> None:
    """Plays an animation in place `loops` times (None: as often as the file says, 0: for
    ever), for at most `duration` seconds, after the new line and with the indent `start`
    gives."""
    plays = loops if loops is not None else (1 if picture.loops is None else picture.loops)
    rows = display.rows(size[1])
    # Each frame starts from the picture's top left corner and leaves the cursor below
    # the picture, so that the terminal is clean whenever the playing stops.
    after = below(rows) if rows is not None else b""
    lead, indent = start
    corner = make_room(rows, indent) if rows is not None else indent + SAVE_CURSOR
    write_pieces(display.out, [Piece(lead + corner)])
    cache: list[tuple[Piece, float]] = []
    cached = True  # whether the cache holds every frame
    cache_size = 0
    due = time.monotonic()
    ends = math.inf if duration is None else due + duration
    played = 0
    checked = False
    try:
        while plays == 0 or played < plays:
            source = iter(cache) if played and cached else _frames(display, picture, size, colour)
            for piece, shown_for in source:
                if not checked:
                    display.warn_if_tmux_drops(piece)
                    checked = True
                if due >= ends:
                    # The last frame stays up until the time asked, then the playing stops.
                    time.sleep(max(0.0, ends - time.monotonic()))
                    return
                time.sleep(max(0.0, due - time.monotonic()))
                write_pieces(
                    display.out,
                    [
                        Piece(BEGIN_SYNCHRONIZED + RESTORE_CURSOR),
                        piece,
                        Piece(after + END_SYNCHRONIZED),
                    ],
                )
                # A frame late for its time shortens none of the next ones.
                due = max(due + shown_for, time.monotonic())
                if not played and cached:
                    cache.append((piece, shown_for))
                    cache_size += len(piece.data)
                    if cache_size > FRAME_CACHE_LIMIT:
                        cached = False
                        cache.clear()
            played += 1
    finally:
        if rows is None:
            write_pieces(display.out, [Piece(b"\n")])


def _frames(
    display: Display, picture: Picture, size: Size, colour: Colour | None
) -> Iterator[tuple[Piece, float]]:
    """The frames' streams and durations, the next ones made on other threads, one a
    core, while one is showing: the band writer lets go of the interpreter lock for most
    of its work. The frames are read in order on this thread."""
    from concurrent.futures import Future, ThreadPoolExecutor

    frames = picture.frames(size, colour, display.way.reducing)
    # Each frame drawn under one id replaces the last, for the ways that keep pictures by
    # number: one id per animation, apart from this process's others.
    display.animations += 1
    image_id = (os.getpid() << 8 | display.animations & 0xFF) & 0xFFFFFFFF or 1
    ahead = min(os.cpu_count() or 1, MAX_ENCODING_THREADS)
    pending: deque[tuple[Future[Piece], float]] = deque()
    pool = ThreadPoolExecutor(max_workers=ahead)
    try:
        read_all = False
        while True:
            while not read_all and len(pending) < ahead:
                with killable(display.killable):
                    frame = next(frames, None)
                if frame is None:
                    read_all = True
                    break
                made = pool.submit(
                    display.stream, frame.pixels, (frame.width, frame.height), colour, image_id
                )
                pending.append((made, frame.duration))
            if not pending:
                return
            made, duration = pending.popleft()
            with killable(display.killable):
                piece = made.result()
            yield piece, duration
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
