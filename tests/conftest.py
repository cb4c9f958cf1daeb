"""Shared fixtures: test images, libsixel driven from C, and independent sixel decoders."""

from __future__ import annotations

import contextlib
import math
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from PIL import Image

DATA = Path(__file__).parent / "data"
# bench/, for the text cells' render-back (bench/cells.py) that the tests check against:
# the benchmark's scores rest on it.
sys.path.append(str(Path(__file__).resolve().parent.parent / "bench"))


def pytest_configure(config: pytest.Config) -> None:
    # The signal tests stand for a user at a terminal, where these signals have their
    # default actions. A suite started in the background of a shell without job control
    # inherits SIGINT and SIGQUIT ignored (and nohup ignores SIGHUP), which Python and the
    # command rightly keep ignored; the suite is given what a run in the foreground has,
    # and its children get the default actions.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    for signum in (signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM):
        if signal.getsignal(signum) is signal.SIG_IGN:
            signal.signal(signum, signal.SIG_DFL)


# What each test module proves, and so where it runs:
# - "compiled" calls into tavrine_ext or the band writer. It runs natively, under the
#   sanitizers and under emulation on aarch64, where the compiled code is what differs.
# - "front" is the pure-Python front: the same bytecode on every machine, so it runs
#   natively, under both Pythons, and nowhere else.
# - "distribution" builds and installs wheels for this machine.
# A test takes its module's kind unless it is marked with another. A module missing here
# stops the run, so that a new test of the compiled modules cannot be left out where
# they are checked.
MODULE_KINDS = {
    "test_aarch64.py": "compiled",
    "test_arguments.py": "compiled",
    "test_arrays.py": "front",
    "test_bands.py": "compiled",
    "test_cells.py": "compiled",
    "test_cli.py": "front",
    "test_decode.py": "compiled",
    "test_display.py": "front",
    "test_docs.py": "front",
    "test_extension.py": "compiled",
    "test_fit.py": "front",
    "test_front.py": "compiled",
    "test_fuzz_corpus.py": "compiled",
    "test_grid.py": "front",
    "test_image.py": "front",
    "test_jupyter.py": "front",
    "test_jpeg_png.py": "compiled",
    "test_kitty.py": "front",
    "test_limits.py": "compiled",
    "test_live.py": "front",
    "test_matplotlib.py": "front",
    "test_output.py": "front",
    "test_palette.py": "compiled",
    "test_placeholders.py": "front",
    "test_probe.py": "front",
    "test_recipes.py": "front",
    "test_rich.py": "front",
    "test_signals.py": "front",
    "test_stress.py": "compiled",
    "test_suites.py": "front",
    "test_terminal.py": "front",
    "test_terminal_ways.py": "front",
    "test_textual.py": "front",
    "test_ways.py": "front",
    "test_wheel.py": "distribution",
    "test_write.py": "front",
    "test_xterm.py": "front",
}
KINDS = ("compiled", "front", "distribution")
# Fixtures that start a real terminal on a virtual screen: their tests run serially, apart
# from the parallel run, whose load would otherwise decide how long a screenshot waits.
REAL_TERMINAL_FIXTURES = {"display"}


def kind_of(item: pytest.Item) -> str | None:
    """The kind a test is of: its own mark, or else its module's."""
    for marker in item.iter_markers():
        if marker.name in KINDS:
            return marker.name
    return MODULE_KINDS.get(item.path.name)


# First, so that `-m` selects by the marks added here.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    unlisted = sorted({item.path.name for item in items if kind_of(item) is None})
    if unlisted:
        raise pytest.UsageError(
            f"tests/conftest.py's MODULE_KINDS does not say what {', '.join(unlisted)} tests"
        )
    for item in items:
        item.add_marker(kind_of(item))
        if REAL_TERMINAL_FIXTURES & set(getattr(item, "fixturenames", ())):
            item.add_marker("serial")


# scripts/test-aarch64.sh runs the compiled tests in an arm64 interpreter under qemu-user,
# whose own translated code counts in the process's resident memory.
EMULATED = bool(os.environ.get("TAVRINE_EMULATED"))

# Under `make sanitize` AddressSanitizer reserves terabytes of address space and holds
# freed memory in quarantine, so caps on address space and counts of resident memory
# measure it rather than the module.
skip_if_sanitized = pytest.mark.skipif(
    bool(os.environ.get("TAVRINE_SANITIZED")),
    reason="AddressSanitizer's own memory use hides the module's",
)
# The fault-injection shim replaces malloc through LD_PRELOAD, and so does
# AddressSanitizer's runtime; only one of them can have it.
skip_fault_injection_if_sanitized = pytest.mark.skipif(
    bool(os.environ.get("TAVRINE_SANITIZED")),
    reason="AddressSanitizer and the fault-injection shim both replace malloc",
)


@dataclass(frozen=True)
class RGBImage:
    """Packed 8-bit RGB pixels and their size."""

    name: str
    data: bytes
    width: int
    height: int

    @classmethod
    def from_pil(cls, name: str, image: Image.Image) -> RGBImage:
        rgb = image.convert("RGB")
        return cls(name, rgb.tobytes(), rgb.width, rgb.height)

    def distinct_colours(self) -> int:
        return len({self.data[i : i + 3] for i in range(0, len(self.data), 3)})


def front_stream(data: bytes, width: int, height: int, alpha: bool = False) -> bytes:
    """The stream the front writes for these pixels (RGB, or RGBA with `alpha`) by
    default: the band writer's, in the faithful palette."""
    from tavrine._bands import sixel_encode_faithful

    return sixel_encode_faithful(data, width, height, alpha)


def photograph(name: str) -> RGBImage:
    return RGBImage.from_pil(name, Image.open(DATA / f"{name}.png"))


def gradient(width: int, height: int) -> RGBImage:
    """A smooth two-way colour gradient: thousands of colours, no noise."""
    data = bytearray()
    for y in range(height):
        for x in range(width):
            data += bytes((x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), 128))
    return RGBImage(f"gradient-{width}x{height}", bytes(data), width, height)


def flat_bands(colours: list[tuple[int, int, int]], width: int, band: int) -> RGBImage:
    """Horizontal bands of flat colour, each `band` rows high."""
    data = b"".join(bytes(colour) * width * band for colour in colours)
    return RGBImage(f"bands-{len(colours)}", data, width, band * len(colours))


def checkerboard(width: int, height: int, cell: int) -> RGBImage:
    white, navy = b"\xff\xff\xff", b"\x00\x00\x80"
    data = b"".join(
        white if (x // cell + y // cell) % 2 else navy for y in range(height) for x in range(width)
    )
    return RGBImage(f"checker-{width}x{height}", data, width, height)


PHOTOGRAPHS = ["astronaut", "coffee"]


def drawn_images() -> list[RGBImage]:
    return [
        gradient(97, 61),
        flat_bands([(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)], 40, 7),
        checkerboard(64, 30, 5),
        RGBImage(
            "diagonal-stripes",
            bytes(
                b for i in range(90 * 8) for b in ((i % 90 + i // 90) * 7 % 256, 255 - i % 90, 64)
            ),
            90,
            8,
        ),
    ]


def psnr(expected: bytes, actual: bytes) -> float:
    assert len(expected) == len(actual)
    squared = sum((a - b) ** 2 for a, b in zip(expected, actual, strict=True))
    if squared == 0:
        return math.inf
    return 10 * math.log10(255**2 * len(expected) / squared)


@pytest.fixture(scope="session")
def sixel_reference(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """libsixel called from C with the extension's settings, compiled once per session."""
    source = Path(__file__).parent / "sixel_reference.c"
    binary = tmp_path_factory.mktemp("reference") / "sixel_reference"
    flags = subprocess.run(
        ["pkg-config", "--cflags", "--libs", "libsixel"], check=True, capture_output=True, text=True
    ).stdout.split()
    subprocess.run(["cc", "-O2", "-o", str(binary), str(source), *flags], check=True)
    return binary


def encode_with_c(binary: Path, image: RGBImage) -> bytes:
    result = subprocess.run(
        [str(binary), str(image.width), str(image.height)],
        input=image.data,
        capture_output=True,
        check=True,
    )
    return result.stdout


def decode_with_imagemagick(stream: bytes, tmp_path: Path) -> Image.Image:
    source, target = tmp_path / "in.six", tmp_path / "out.png"
    source.write_bytes(stream)
    subprocess.run(["convert", f"sixel:{source}", str(target)], check=True)
    return Image.open(target).convert("RGB")


def decode_with_sixel2png(stream: bytes, tmp_path: Path) -> Image.Image:
    source, target = tmp_path / "in.six", tmp_path / "out.png"
    source.write_bytes(stream)
    # Without the sanitizers `make sanitize` preloads for the module: AddressSanitizer
    # fills new memory with 0xbe, and sixel2png leaves pixels no sixel sets as they were.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run(["sixel2png", "-i", str(source), "-o", str(target)], check=True, env=environment)
    return Image.open(target).convert("RGB")


def painted_mask(stream: bytes, tmp_path: Path) -> Image.Image:
    """Where a stream paints, white, and black where it leaves the background: its
    pixels decoded with every colour register made white (sixel2png decodes pixels left
    unpainted as black)."""
    whitened = re.sub(rb"#(\d+);2;\d+;\d+;\d+", rb"#\1;2;100;100;100", stream)
    return decode_with_sixel2png(whitened, tmp_path).convert("L")


DECODERS = {"imagemagick": decode_with_imagemagick, "sixel2png": decode_with_sixel2png}


# How long a child process may take before the test calls it hung. Only a hang should
# reach it: the compiled tests run under emulation too, in every core's worker at once,
# where a child that takes a second natively may take a minute and more.
HANG_TIMEOUT = 900


def run_python(code: str, *, timeout: float = HANG_TIMEOUT) -> subprocess.CompletedProcess[str]:
    """Runs code in a child interpreter, so that a crash shows as a failed test."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def require_tools(*names: str) -> None:
    missing = [name for name in names if shutil.which(name) is None]
    if missing:
        pytest.fail(f"missing tools: {', '.join(missing)} (make test installs them)")


@pytest.fixture(scope="module")
def display() -> Iterator[str]:
    """A virtual X screen of its own, on the first free display number."""
    require_tools("Xvfb", "xterm", "import")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
        pass_fds=(write_end,),
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        number = announced.readline().strip()
    assert number, "Xvfb did not start"
    try:
        yield f":{number}"
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)


@contextlib.contextmanager
def xterm_running(
    display: str,
    command: str,
    tmp_path: Path,
    *,
    geometry: str = "80x24+0+0",
    sixel: bool = True,
    options: Sequence[str] = (),
    font: tuple[str, int] | None = None,
) -> Iterator[Path]:
    """Runs a shell command in a sixel xterm (or with `sixel` False a plain one, with no
    graphics) on `display`, with `options` as more of xterm's arguments (`-bg white`), in
    its own fixed font or the `font` (name, size) given; yields the file that exists once
    the command is done."""
    done = tmp_path / "done"
    script = f"{command}; touch {done}; sleep 120"
    graphics = ["-ti", "vt340", "-xrm", "XTerm*numColorRegisters: 256"] if sixel else []
    typeface = ["-fa", font[0], "-fs", str(font[1])] if font else []
    xterm = subprocess.Popen(
        [
            "xterm",
            *graphics,
            *options,
            *typeface,
            "-geometry", geometry,
            "-e", "sh", "-c", script,
        ],
        env={**{k: v for k, v in os.environ.items() if k != "TMUX"}, "DISPLAY": display},
    )  # fmt: skip
    try:
        yield done
    finally:
        xterm.kill()
        xterm.wait()


def wait_until_done(done: Path, terminal: str, timeout: float = 60) -> None:
    """Waits for the file a command in a terminal leaves once it is done."""
    deadline = time.monotonic() + timeout
    while not done.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert done.exists(), f"the command did not finish in {terminal}"


def xterm_screenshot(
    display: str,
    command: str,
    tmp_path: Path,
    *,
    geometry: str = "80x24+0+0",
    sixel: bool = True,
    options: Sequence[str] = (),
    font: tuple[str, int] | None = None,
) -> Image.Image:
    """Runs a shell command in xterm (`xterm_running`), waits until it is done and the
    screen has stopped changing, and takes a screenshot of the whole screen."""
    with xterm_running(
        display,
        command,
        tmp_path,
        geometry=geometry,
        sixel=sixel,
        options=options,
        font=font,
    ) as done:
        wait_until_done(done, "xterm")
        return settled_screenshot(display, tmp_path)


@contextlib.contextmanager
def kitty_running(
    display: str,
    command: str,
    tmp_path: Path,
    *,
    columns: int = 80,
    rows: int = 24,
    options: Sequence[str] = (),
) -> Iterator[Path]:
    """Runs a shell command in kitty on `display` (its window at the screen's top left
    corner, `columns` x `rows` cells of 9 x 20 pixels at its default font here, and
    `options` as more of kitty's arguments); yields the file that exists once the command
    is done."""
    require_tools("kitty")
    done = tmp_path / "done"
    kitty = subprocess.Popen(
        ["kitty", "--config", "NONE", "-o", "linux_display_server=x11",
         "-o", f"initial_window_width={columns}c", "-o", f"initial_window_height={rows}c",
         "-o", "remember_window_size=no", "-o", "cursor_blink_interval=0", *options,
         "sh", "-c", f"{command}; touch {done}; sleep 120"],
        env={**{k: v for k, v in os.environ.items() if k != "TMUX"}, "DISPLAY": display,
             "LIBGL_ALWAYS_SOFTWARE": "1"},
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )  # fmt: skip
    try:
        yield done
    finally:
        kitty.kill()
        kitty.wait()


def kitty_screenshot(
    display: str,
    command: str,
    tmp_path: Path,
    *,
    columns: int = 80,
    rows: int = 24,
    options: Sequence[str] = (),
) -> Image.Image:
    """Runs a shell command in kitty, waits until it is done and the screen has stopped
    changing, and takes a screenshot."""
    with kitty_running(
        display, command, tmp_path, columns=columns, rows=rows, options=options
    ) as done:
        wait_until_done(done, "kitty")
        return settled_screenshot(display, tmp_path)


def settled_screenshot(display: str, tmp_path: Path, timeout: float = 30) -> Image.Image:
    """A screenshot once two taken in a row are the same: the terminal has drawn it all."""
    shot = tmp_path / "screen.png"
    previous = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        subprocess.run(["import", "-display", display, "-window", "root", str(shot)], check=True)
        screen = Image.open(shot).convert("RGB")
        if previous is not None and screen.tobytes() == previous.tobytes():
            return screen
        previous = screen
        time.sleep(0.3)
    raise AssertionError("the screen kept changing")


def screen_forwards(data: bytes) -> tuple[bytes, bool]:
    """What GNU screen hands the outer terminal from `data`, as its parser (ansi.c) reads a
    window's output: each device control string's content, without its ESC P and ESC \\;
    and whether screen is left inside a string or an escape. ESC ESC in a string keeps one
    ESC and waits on; ESC and any other byte keeps both; ESC \\ ends the string. Strings
    are no longer than screen keeps (768 bytes); anything else is not in these streams."""
    handed_on = bytearray()
    state, content = "ground", bytearray()
    for byte in data:
        if state == "ground":
            assert byte == 0x1B, data
            state = "escape"
        elif state == "escape":
            assert byte == ord("P"), data
            state, content = "string", bytearray()
        elif state == "string":
            if byte == 0x1B:
                state = "string escape"
            else:
                content.append(byte)
        elif byte == ord("\\"):
            handed_on += content
            state = "ground"
        else:
            content.append(0x1B)
            if byte != 0x1B:
                content.append(byte)
                state = "string"
        assert len(content) < 768, "screen would drop the string"
    return bytes(handed_on), state != "ground"


# What the command and terminal() ask a terminal, as they send it.
DA1 = b"\x1b[c"
STATUS = b"\x1b[5n"
CELL = b"\x1b[16t"
TEXT_AREA = b"\x1b[14t"
REGISTERS = b"\x1b[?1;1;0S"
LARGEST = b"\x1b[?2;4;0S"
AREA = b"\x1b[?2;1;0S"
BACKGROUND = b"\x1b]11;?\x1b\\"
CURSOR = b"\x1b[6n"
KITTY = b"\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\"
XTVERSION = b"\x1b[>q"
DIRECT_COLOUR = b"\x1bP$qm\x1b\\"

PASSTHROUGH = re.compile(rb"\x1bPtmux;(?:\x1b\x1b|[^\x1b])*\x1b\\")


@dataclass
class FakeTerminal:
    """Plays the terminal on the master side of a pty: answers each query it recognises,
    in the order the queries came, after `latency` seconds (a round trip), and collects
    what is written to it. With `passthrough` False it plays a tmux that drops what is
    wrapped for the outer terminal. `keys`, once `keys_after` has been written, are
    typed, as a user would. Once `stall_after` has been written, it stops reading (the
    writer soon blocks, mid-stream) and sets `stalled`, until `resume` is set."""

    replies: dict[bytes, bytes]
    latency: float = 0.0
    passthrough: bool = True
    keys: bytes = b""
    keys_after: bytes = b"\x1bPq"
    stall_after: bytes = b""
    written: bytearray = field(default_factory=bytearray)
    stalled: threading.Event = field(default_factory=threading.Event)
    resume: threading.Event = field(default_factory=threading.Event)

    def serve(self, master: int, stop: threading.Event) -> None:
        pending = b""
        typed = not self.keys
        while not stop.is_set():
            if not select.select([master], [], [], 0.02)[0]:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            self.written += chunk
            pending += chunk
            if not self.passthrough:
                pending = PASSTHROUGH.sub(b"", pending)
            answer = b""
            while found := self._next_query(pending):
                at, query = found
                answer += self.replies[query]
                pending = pending[at + len(query) :]
            if answer:
                time.sleep(self.latency)
                os.write(master, answer)
            if self.stall_after and self.stall_after in self.written and not self.resume.is_set():
                self.stalled.set()
                self.resume.wait(timeout=60)
            if not typed and self.keys_after in self.written:
                time.sleep(0.3)
                os.write(master, self.keys)
                typed = True

    def take_the_rest(self, master: int) -> None:
        """Once serving has stopped, what the far side wrote and `serve` had not read yet:
        a program's last bytes may still be in the pty after it has ended."""
        while select.select([master], [], [], 0)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.written += chunk

    def _next_query(self, pending: bytes) -> tuple[int, bytes] | None:
        """The earliest query in `pending`, the longest of those starting there."""
        hits = [(pending.find(q), -len(q), q) for q in self.replies if q in pending]
        return (min(hits)[0], min(hits)[2]) if hits else None
