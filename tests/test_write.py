"""Writing without a terminal: a stream cut off anywhere is ended, short writes still
write everything, and Ctrl-C mid-stream ends the picture and still moves the cursor."""

from __future__ import annotations

import errno
import io
import re
import signal
import sys
from typing import Any

import numpy as np
import pytest
from conftest import front_stream, photograph, screen_forwards

import tavrine
import tavrine_ext
from tavrine import _place, _tmux, _write
from tavrine._sequences import end_string

PHOTO = photograph("coffee")
PHOTO_STREAM = front_stream(PHOTO.data, PHOTO.width, PHOTO.height)
SMALL_STREAM = tavrine_ext.sixel_encode_bytes(bytes(range(12)), 2, 2)


def dcs_left_open(data: bytes) -> bool:
    """Whether a terminal reading `data` would still be inside a device control string."""
    inside = escape = False
    for byte in data:
        if escape:
            inside = byte == ord("P") or (inside and byte != ord("\\"))
            escape = False
        elif byte == 0x1B:
            escape = True
    return inside or escape


def tmux_forwards(data: bytes) -> bytes:
    """What tmux hands the outer terminal from a passthrough sequence, however it ends."""
    body = data.removeprefix(_tmux.PASSTHROUGH_HEADER)
    return re.sub(rb"\x1b(.)", lambda m: b"\x1b" if m[1] == b"\x1b" else b"", body, flags=re.S)


def test_a_stream_cut_anywhere_is_ended() -> None:
    wrapped = _tmux.passthrough(SMALL_STREAM)
    for cut in range(len(SMALL_STREAM)):
        sent = SMALL_STREAM[:cut]
        assert not dcs_left_open(sent + end_string(sent)), cut
    for cut in range(len(wrapped)):
        sent = wrapped[:cut]
        ended = sent + _tmux.passthrough_closer(end_string)(sent)
        assert not dcs_left_open(ended), cut
        if cut > len(_tmux.PASSTHROUGH_HEADER):
            assert not dcs_left_open(tmux_forwards(ended)), cut


def kitty_like(payload: int) -> bytes:
    """An application program command with ESC \\ in it, as kitty's are."""
    return b"\x1b_Gf=24,s=1,v=1;" + b"A" * payload + b"\x1b\\"


@pytest.mark.parametrize(
    "data",
    [
        SMALL_STREAM,
        PHOTO_STREAM,
        _SAVE_RESTORE := b"\x1b7" + SMALL_STREAM + b"\x1b8",
        kitty_like(10) * 3,
        # A string terminator across a packet's end, and an ESC at its last byte.
        b"x" * (_tmux.SCREEN_PACKET - 1) + b"\x1b\\" + b"y" * 10,
        b"x" * (_tmux.SCREEN_PACKET - 1) + b"\x1b[1;1H",
        b"x" * (_tmux.SCREEN_PACKET - 2) + b"\x1b\x1b\\",
        b"",
    ],
    ids=["sixel", "photo", "cursor-saved", "kitty", "terminator-at-end", "escape-at-end",
         "escapes-at-end", "empty"],
)  # fmt: skip
def test_screen_hands_on_every_stream_whole(data: bytes) -> None:
    wrapped = _tmux.screen_passthrough(data)
    assert screen_forwards(wrapped) == (data, False)
    for packet in re.findall(rb"\x1bP(.*?)\x1b\\", wrapped, flags=re.S):
        assert len(packet) <= _tmux.SCREEN_PACKET


def test_a_stream_through_screen_cut_anywhere_is_ended() -> None:
    data = b"\x1b7" + SMALL_STREAM + b"\x1b8"
    wrapped = _tmux.screen_passthrough(data)
    closer = _tmux.screen_passthrough_closer(end_string)
    for cut in range(len(wrapped)):
        sent = wrapped[:cut]
        forwarded, inside = screen_forwards(sent + closer(sent))
        assert not inside, cut
        assert not dcs_left_open(forwarded), cut
        # What screen handed on before the cut is the stream's start.
        assert forwarded.startswith(screen_forwards(sent)[0]), cut


class ShortWriter(io.RawIOBase):
    """A raw stream that takes at most a few bytes a call, as a raw file may; optionally
    interrupted (Ctrl-C) once, partway."""

    def __init__(self, interrupt_after: int | None = None) -> None:
        self.data = bytearray()
        self.interrupt_after = interrupt_after

    def writable(self) -> bool:
        return True

    def write(self, chunk: Any) -> int:
        taken = bytes(chunk[:4099])
        self.data += taken
        if self.interrupt_after is not None and len(self.data) >= self.interrupt_after:
            self.interrupt_after = None
            signal.raise_signal(signal.SIGINT)
        return len(taken)


def test_short_writes_still_write_everything() -> None:
    out = ShortWriter()
    _write.write_pieces(out, [_write.Piece(b"\x1b7"), _write.Piece(PHOTO_STREAM)])
    assert bytes(out.data) == b"\x1b7" + PHOTO_STREAM


@pytest.mark.parametrize("wrapped", [False, True], ids=["plain", "tmux"])
def test_ctrl_c_while_writing_ends_the_stream_and_still_moves_the_cursor(wrapped: bool) -> None:
    stream = _tmux.passthrough(PHOTO_STREAM) if wrapped else PHOTO_STREAM
    closer = _tmux.passthrough_closer(end_string) if wrapped else end_string
    out = ShortWriter(interrupt_after=len(stream) // 3)
    with pytest.raises(KeyboardInterrupt):
        _write.write_pieces(out, [_write.Piece(stream, closer), _write.Piece(_place.below(5))])
    written = bytes(out.data)
    assert len(written) < len(stream)
    assert written.endswith(_place.below(5))
    picture = written.removesuffix(_place.below(5))
    assert not dcs_left_open(picture)
    if wrapped:
        assert not dcs_left_open(tmux_forwards(picture))


def test_after_a_cut_picture_its_rows_are_erased() -> None:
    out = ShortWriter(interrupt_after=len(PHOTO_STREAM) // 3)
    erase = b"\x1b8\x1b[J\r"
    below = _write.Piece(_place.below(5), when_cut=erase)
    with pytest.raises(KeyboardInterrupt):
        _write.write_pieces(out, [_write.Piece(PHOTO_STREAM, end_string), below])
    assert bytes(out.data).endswith(b"\x1b\\" + erase)
    # Not cut: the cursor goes below the picture.
    out = ShortWriter()
    _write.write_pieces(out, [_write.Piece(PHOTO_STREAM, end_string), below])
    assert bytes(out.data) == PHOTO_STREAM + _place.below(5)


@pytest.mark.parametrize(
    "call",
    [
        lambda: tavrine.show(np.zeros((6, 6, 3), np.uint8)),
        lambda: tavrine.show([np.zeros((6, 6, 3), np.uint8)] * 2),
        lambda: tavrine.demo(),
        lambda: tavrine.show(matplotlib_figure()),
    ],
    ids=["show", "grid", "demo", "figure"],
)
def test_a_closed_standard_output_is_an_os_error_naming_it(monkeypatch, call) -> None:
    # What Python sets for a process started with it closed (`>&-`).
    monkeypatch.setattr(sys, "stdout", None)
    with pytest.raises(OSError, match="standard output is closed") as raised:
        call()
    assert raised.value.errno == errno.EBADF


def matplotlib_figure() -> Any:
    from matplotlib.figure import Figure

    figure = Figure(figsize=(1, 1))
    figure.add_subplot().plot([0, 1])
    return figure
