"""tmux's passthrough: any control sequence wrapped so that tmux hands it, as it is, to
the terminal tmux runs in."""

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
