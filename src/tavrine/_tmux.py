"""tmux's and GNU screen's passthrough: any control sequence wrapped so that the
multiplexer hands it, as it is, to the terminal it runs in."""

from __future__ import annotations

from collections.abc import Callable

from tavrine._sequences import ESC, STRING_TERMINATOR

PASSTHROUGH_HEADER = b"\x1bPtmux;"

# tmux drops a write larger than its input buffer (input-buffer-size, 1 MiB by default).
TMUX_INPUT_BUFFER = 1 << 20


def passthrough(data: bytes) -> bytes:
    """`data` wrapped in tmux's passthrough sequence, every ESC in it doubled."""
    return PASSTHROUGH_HEADER + data.replace(ESC, ESC + ESC) + STRING_TERMINATOR


def passthrough_closer(inner: Callable[[bytes], bytes]) -> Callable[[bytes], bytes]:
    """What ends a passthrough cut off after `sent`: first what ends the sequence inside
    it (`inner`, given what of it was sent; tmux hands the outer terminal what it got),
    then the passthrough itself."""

    def closer(sent: bytes) -> bytes:
        if len(sent) < len(PASSTHROUGH_HEADER):
            # The header itself cut: a device control string to end.
            return b"\\" if sent.endswith(ESC) else STRING_TERMINATOR
        body = sent[len(PASSTHROUGH_HEADER) :]
        half_pair = (len(body) - len(body.rstrip(ESC))) % 2 == 1
        unwrapped = (body + ESC if half_pair else body).replace(ESC + ESC, ESC)
        ending = (ESC if half_pair else b"") + inner(unwrapped).replace(ESC, ESC + ESC)
        return ending + STRING_TERMINATOR

    return closer


SCREEN_HEADER = b"\x1bP"

# screen keeps a string of at most 768 bytes (Debian 12's 4.9.0, measured here) and turns
# the rest into text; older builds kept 256. chafa sends 200 for those.
SCREEN_PACKET = 200


def screen_passthrough(data: bytes) -> bytes:
    """`data` in GNU screen's passthrough: device control strings of at most SCREEN_PACKET
    bytes, which screen hands on without their own ESC P and ESC \\.

    ESC in a string is kept as it is, with one exception: ESC \\ ends screen's string
    however it came, so a packet ends between the ESC and the backslash of every string
    terminator in `data` (screen keeps the ESC that ends a packet's content), and the
    next one starts with the backslash."""
    packets = []
    start = 0
    while start < len(data):
        end = min(start + SCREEN_PACKET, len(data))
        terminator = data.find(STRING_TERMINATOR, start, end + 1)
        if terminator >= 0:
            end = terminator + 1
        packets.append(SCREEN_HEADER + data[start:end] + STRING_TERMINATOR)
        start = end
    return b"".join(packets)


def screen_passthrough_closer(inner: Callable[[bytes], bytes]) -> Callable[[bytes], bytes]:
    """What ends screen's passthrough cut off after `sent`: the packet under way ended,
    then what ends the sequence inside it (`inner`, given what of it screen handed on),
    in packets of its own."""

    def closer(sent: bytes) -> bytes:
        if not sent:
            return b""
        handed_on = []
        ending = b""
        rest = sent
        while rest:
            if rest == ESC:  # half a header: screen waits for the P
                ending = b"P" + STRING_TERMINATOR
                break
            body = rest[len(SCREEN_HEADER) :]
            end = body.find(STRING_TERMINATOR)
            if end < 0:
                # Inside a packet. A last ESC, of the content or of the packet's terminator,
                # waits in screen for what follows: a backslash alone ends the packet then,
                # the rest of the content handed on.
                if body.endswith(ESC):
                    handed_on.append(body[:-1])
                    ending = b"\\"
                else:
                    handed_on.append(body)
                    ending = STRING_TERMINATOR
                break
            handed_on.append(body[:end])
            rest = body[end + len(STRING_TERMINATOR) :]
        return ending + screen_passthrough(inner(b"".join(handed_on)))

    return closer
