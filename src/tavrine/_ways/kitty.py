"""kitty's graphics protocol: the pixels zlib-compressed, in base64, sent in APC G
commands of at most 4096 bytes of payload each."""

from __future__ import annotations

import base64
import itertools
import secrets
import zlib

from tavrine._sequences import ESC, STRING_TERMINATOR, end_string
from tavrine._ways import Size, Way

# The protocol's largest payload in one command.
CHUNK = 4096
# Level 1: a photograph shown 720 wide compresses in a few milliseconds, and the
# stream is still far smaller than a sixel one; higher levels cost several times more
# for a few per cent less.
ZLIB_LEVEL = 1
APC = b"\x1b_"
APC_G = APC + b"G"
# Ends a chunked transfer that an interrupt cut off, quietly: without it the terminal
# would take the next graphics command for more of the cut picture.
END_TRANSFER = b"\x1b_Gm=0,q=2;\x1b\\"
# Image ids are 32 bits, and 0 is none: a terminal may take a picture without one for
# picture 0 and replace it with the next (iTerm2's kitty mode does).
LARGEST_ID = 0xFFFFFFFF
# Ids are the terminal's, shared by every program drawing in it, and a picture sent under
# one already shown replaces that one. This process's pictures take ids one after another
# from a random one: never one another's, and unlikely to be another program's.
_next_ids = itertools.count(secrets.randbelow(LARGEST_ID))


def new_image_id() -> int:
    """An id for a picture of its own."""
    return next(_next_ids) % LARGEST_ID + 1


class Kitty(Way):
    name = "kitty"
    title = "kitty's graphics protocol"
    alpha = True

    def draw(
        self, pixels: bytes, size: Size, *, image_id: int | None = None, column: int = 0
    ) -> bytes:
        width, height = size
        depth = 32 if len(pixels) == width * height * 4 else 24
        payload = base64.standard_b64encode(zlib.compress(pixels, ZLIB_LEVEL))
        # q=2 first: the terminal answers nothing, so no reply reaches the prompt or a
        # program's input, even for a command cut short. Transmitting under an id the
        # terminal already holds replaces that picture where it stands (animation).
        image_id = new_image_id() if image_id is None else image_id
        keys = f"q=2,a=T,f={depth},o=z,s={width},v={height},i={image_id}"
        chunks = [payload[at : at + CHUNK] for at in range(0, len(payload), CHUNK)] or [b""]
        last = len(chunks) - 1
        commands = [
            APC_G
            + (keys.encode() + b"," if index == 0 else b"")
            + (b"m=1;" if index < last else b"m=0;")
            + chunk
            + STRING_TERMINATOR
            for index, chunk in enumerate(chunks)
        ]
        return b"".join(commands)

    def closer(self, sent: bytes) -> bytes:
        # The command under way ended, then the transfer: the picture is dropped.
        opened = sent.rfind(APC)
        inside = opened >= 0 and sent.find(STRING_TERMINATOR, opened) < 0
        inside = inside or sent.endswith(ESC)
        return (end_string(sent) if inside else b"") + END_TRANSFER
