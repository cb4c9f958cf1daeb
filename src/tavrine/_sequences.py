"""The control sequences every way of drawing shares, and how to end a control string
that an interrupt cut off."""

from __future__ import annotations

ESC = b"\x1b"
SAVE_CURSOR = b"\x1b7"
RESTORE_CURSOR = b"\x1b8"
BEGIN_SYNCHRONIZED = b"\x1b[?2026h"  # ignored by terminals that do not know it
END_SYNCHRONIZED = b"\x1b[?2026l"
ERASE_BELOW = b"\x1b[J"  # from the cursor to the end of the screen, pictures too
STRING_TERMINATOR = b"\x1b\\"


def end_string(sent: bytes) -> bytes:
    """What ends a control string (DCS, APC, OSC) cut off after `sent`: the string
    terminator, or its second half when the cut fell between its two bytes."""
    return b"\\" if sent.endswith(ESC) else STRING_TERMINATOR
