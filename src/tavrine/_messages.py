"""What the command says on standard error: one `tavrine:` line a failure, with every name
and value from outside (file names, a terminal's answers) shown with its control
characters escaped, so that a hostile name cannot set the terminal's title or colours."""

from __future__ import annotations

import sys

PROG = "tavrine"


def printable(text: object) -> str:
    """`text` with its control characters escaped as Python's repr escapes them (\\x1b,
    \\n, \\u200e), and the undecodable bytes of a file name as \\xNN; the rest as it is."""
    text = str(text)
    if text.isprintable():
        return text
    shown = []
    for character in text:
        if character.isprintable():
            shown.append(character)
        elif "\udc80" <= character <= "\udcff":  # a byte os.fsdecode could not decode
            shown.append(f"\\x{ord(character) - 0xDC00:02x}")
        else:
            shown.append(repr(character)[1:-1])
    return "".join(shown)


def error(message: str) -> None:
    """One line on standard error, its control characters escaped wherever they came
    from; nothing when standard error is closed (never on standard output, which may hold
    a picture's stream), nor when writing it fails."""
    stderr = sys.stderr
    if stderr is None:
        return
    try:
        stderr.write(f"{PROG}: {printable(message)}\n")
        stderr.flush()
    except (OSError, ValueError):
        pass


def warn(message: str) -> None:
    error(f"warning: {message}")
