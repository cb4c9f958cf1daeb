"""The recipes for file managers that docs/previews.md shows, run as the file managers run
them: lf r28's previewer and cleaner scripts and ranger 1.9.3's plugin, with the terminal
a pty whose far side collects what they draw there."""

from __future__ import annotations

import fcntl
import os
import shlex
import struct
import subprocess
import sys
import termios
import threading
from pathlib import Path

import pytest
from conftest import DA1, DATA, FakeTerminal, require_tools

RECIPES = Path(__file__).parent.parent / "docs" / "recipes"
PAGE = Path(__file__).parent.parent / "docs" / "previews.md"
ASTRONAUT = DATA / "astronaut.png"  # 128 x 128
# The preview pane as lf and ranger give it: 30 x 10 cells at column 40, row 2.
PANE = ("30", "10", "40", "2")
ERASED = b"".join(b"\x1b[%d;41H\x1b[30X" % row for row in range(3, 13))


@pytest.fixture
def tavrine_on_path(tmp_path: Path) -> str:
    """A PATH whose `tavrine` is this interpreter's, as the recipes call it."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    command = bin_dir / "tavrine"
    command.write_text(f'#!/bin/sh\nexec {shlex.quote(sys.executable)} -m tavrine "$@"\n')
    command.chmod(0o755)
    return f"{bin_dir}:{os.environ['PATH']}"


def on_a_terminal(command: list[str], path: str) -> tuple[int, bytes, bytes]:
    """Runs the command with a pty as its controlling terminal (/dev/tty), 80 x 24 cells
    of 6 x 13 pixels, and standard output a pipe, as a file manager runs its previewer,
    with `path` as PATH. Gives the status, what reached the terminal and what went to
    standard output."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 480, 312))

    def own_terminal() -> None:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    terminal = FakeTerminal({DA1: b"\x1b[?63;4c"})
    stop = threading.Event()
    server = threading.Thread(target=terminal.serve, args=(master, stop))
    server.start()
    try:
        child = subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            preexec_fn=own_terminal,
            # The terminal is xterm, whatever the tests run in: no name in the environment
            # says another way of drawing.
            env={
                **os.environ,
                "PATH": path,
                "TERM": "xterm",
                "TERM_PROGRAM": "",
                "LC_TERMINAL": "",
            },
            timeout=60,
        )
    finally:
        stop.set()
        server.join()
        terminal.take_the_rest(master)
        os.close(slave)
        os.close(master)
    assert child.stderr == b"", child.stderr.decode()
    return child.returncode, bytes(terminal.written), child.stdout


def test_the_page_carries_the_recipes_as_they_are() -> None:
    text = PAGE.read_text()
    for recipe in ("lf/preview", "lf/clean", "ranger/tavrine_sixel.py"):
        assert (RECIPES / recipe).read_text() in text, recipe


def drawn_in_the_pane(written: bytes) -> None:
    """The picture fitted to the pane and drawn at its corner, nothing asked of the
    terminal, the cursor put back."""
    assert DA1 not in written
    stream = written[written.index(b"\x1bPq") :]
    assert written == b"\x1b7" + ERASED + b"\x1b[3;41H" + stream
    assert stream.startswith(b'\x1bPq"1;1;126;126#') and stream.endswith(b"\x1b\\\x1b8")


# The previewer, and at once the cleaner, as lf runs them when the next file is chosen
# before the picture is drawn; the previewer's status is the script's.
PREVIEW_THEN_CLEAN = 'p=$0 c=$1; shift; sh "$p" "$@"; s=$?; sh "$c" "$@"; exit $s'


def test_lf_previewer_and_cleaner(
    tavrine_on_path: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    require_tools("file", "flock")
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))  # where the lock is
    monkeypatch.setenv("id", "1")  # lf's client id
    cleared = b"\x1b7" + ERASED + b"\x1b8"
    preview, clean = str(RECIPES / "lf/preview"), str(RECIPES / "lf/clean")
    status, written, stdout = on_a_terminal(
        ["sh", "-c", PREVIEW_THEN_CLEAN, preview, clean, str(ASTRONAUT), *PANE], tavrine_on_path
    )
    # 1: lf keeps no copy of this preview, and asks again when the file comes back. The
    # picture is drawn after the previewer ended, and the cleaner erases it only then.
    assert (status, stdout) == (1, b"")
    assert written.endswith(cleared)
    drawn_in_the_pane(written[: -len(cleared)])
    status, written, _ = on_a_terminal(["sh", clean, str(ASTRONAUT), *PANE], tavrine_on_path)
    assert (status, written) == (0, cleared)
    # Text files still preview as text.
    status, written, stdout = on_a_terminal(
        ["sh", str(RECIPES / "lf/preview"), str(PAGE), *PANE], tavrine_on_path
    )
    assert (status, written, stdout) == (0, b"", PAGE.read_bytes())


def test_ranger_plugin(tavrine_on_path: str) -> None:
    require_tools("ranger")
    x, y, width, height = (int(PANE[2]), int(PANE[3]), int(PANE[0]), int(PANE[1]))
    code = (
        "import sys\n"
        f"sys.path.insert(0, {str(RECIPES / 'ranger')!r})\n"
        "import tavrine_sixel\n"
        "from ranger.container.settings import ALLOWED_VALUES\n"
        "from ranger.ext.img_display import get_image_displayer\n"
        "assert 'sixel' in ALLOWED_VALUES['preview_images_method']\n"
        "shown = get_image_displayer('sixel')\n"
        f"shown.draw(sys.argv[1], {x}, {y}, {width}, {height})\n"
        "print('drawn', flush=True)\n"
    )
    # ranger runs on Debian's own Python.
    status, written, stdout = on_a_terminal(
        ["/usr/bin/python3", "-c", code, str(ASTRONAUT)], tavrine_on_path
    )
    assert (status, stdout) == (0, b"drawn\n")
    drawn_in_the_pane(written)
    cleared = code.replace("shown.draw(sys.argv[1], ", "shown.clear(")
    status, written, _ = on_a_terminal(
        ["/usr/bin/python3", "-c", cleared, str(ASTRONAUT)], tavrine_on_path
    )
    assert (status, written) == (0, b"\x1b7" + ERASED + b"\x1b8")
