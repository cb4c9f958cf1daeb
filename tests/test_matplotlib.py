"""The matplotlib backend and the IPython extension: figures sized for the terminal, shown
by plt.show() and figure.show(), transparent ones over the terminal's background, scripts
that never block or warn, and pictures as IPython cells' values."""

from __future__ import annotations

import ast
import contextlib
import fcntl
import io
import os
import re
import subprocess
import sys
import termios
import textwrap
import threading
import tty
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest
from conftest import decode_with_imagemagick, painted_mask, psnr, xterm_screenshot
from matplotlib.figure import Figure
from PIL import Image

from tavrine import _terminal
from tavrine._terminal import Terminal

BACKEND = "module://tavrine.matplotlib"
DCS = re.compile(rb"\x1bP(?:tmux;\x1b\x1bP)?[0-9;]*q.*?\x1b\\", re.DOTALL)
RASTER = re.compile(rb'"1;1;(\d+);(\d+)')
END = "\0\0end of output\0\0"


def sizes(output: bytes) -> list[tuple[int, int]]:
    """The size of each picture in the output, from its raster attributes."""
    return [(int(w), int(h)) for w, h in RASTER.findall(b"".join(DCS.findall(output)))]


@dataclass
class Screen:
    """A pseudo-terminal whose facts the test chooses, standard output while the test
    shows figures (pytest sets its own standard output before each test, so a fixture
    cannot)."""

    stdout: io.TextIOWrapper
    collected: bytearray = field(default_factory=bytearray)
    arrived: threading.Condition = field(default_factory=threading.Condition)
    markers: int = 0

    @contextlib.contextmanager
    def as_stdout(self) -> Iterator[None]:
        saved, sys.stdout = sys.stdout, self.stdout
        try:
            yield
        finally:
            sys.stdout = saved

    def output(self) -> bytes:
        """All written so far: a marker written after it has come through once the
        reader has taken everything before it (each call's own: an earlier one ends
        what was collected until the reader has taken more)."""
        self.markers += 1
        self.stdout.write(END)
        self.stdout.flush()
        with self.arrived:
            marker = END.encode()
            assert self.arrived.wait_for(lambda: self.collected.count(marker) == self.markers, 60)
        return bytes(self.collected).replace(END.encode(), b"")


@pytest.fixture
def screen(monkeypatch: pytest.MonkeyPatch) -> Iterator[Screen]:
    """A pseudo-terminal of 100 columns and 31 rows of 10 x 20 pixels, white, so that a
    picture may fill 1000 x 600 pixels; pyplot uses the backend."""
    master, slave = os.openpty()
    tty.setraw(slave)
    stdout = io.TextIOWrapper(open(slave, "wb", buffering=0), write_through=True)
    shown = Screen(stdout)

    def read() -> None:
        while True:
            try:
                data = os.read(master, 1 << 16)
            except OSError:
                return
            if not data:
                return
            with shown.arrived:
                shown.collected += data
                shown.arrived.notify_all()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    set_facts(monkeypatch, background=(255, 255, 255))
    plt.switch_backend(BACKEND)
    try:
        yield shown
    finally:
        plt.close("all")
        plt.ioff()
        stdout.close()
        reader.join(timeout=10)
        os.close(master)


def set_facts(monkeypatch: pytest.MonkeyPatch, **fields: object) -> None:
    facts = Terminal(**{"sixel": True, "rows": 31, "columns": 100, "cell": (10, 20), **fields})  # type: ignore[arg-type]
    monkeypatch.setattr(_terminal, "terminal", lambda: facts)


@pytest.mark.parametrize(
    ("options", "rc", "columns", "size"),
    [
        # matplotlib's own 640 x 480, as large as fits: the height binds.
        ({}, {}, 100, (800, 600)),
        ({}, {}, 40, (400, 300)),
        # A size of the figure's own is kept, or scaled down to fit.
        ({"figsize": (4, 2)}, {}, 100, (400, 200)),
        ({"figsize": (12, 6)}, {}, 100, (1000, 500)),
        ({"dpi": 50}, {}, 100, (320, 240)),
        ({}, {"figure.figsize": (5, 5)}, 100, (500, 500)),
    ],
    ids=["default-grows", "default-shrinks", "own", "own-too-big", "own-dpi", "own-rc"],
)
def test_figure_size(
    screen: Screen,
    monkeypatch: pytest.MonkeyPatch,
    options: dict,
    rc: dict,
    columns: int,
    size: tuple[int, int],
) -> None:
    set_facts(monkeypatch, columns=columns, background=(255, 255, 255))
    with matplotlib.rc_context(rc):
        figure = plt.figure(**options)
        plt.plot([1, 3, 2])
        before = (tuple(figure.get_size_inches()), figure.dpi, figure.canvas)
        params = dict(matplotlib.rcParams)
        with screen.as_stdout():
            figure.show()
        assert sizes(screen.output()) == [size]
        assert (tuple(figure.get_size_inches()), figure.dpi, figure.canvas) == before
        assert dict(matplotlib.rcParams) == params


def test_the_picture_is_the_figure(screen: Screen, tmp_path: Path) -> None:
    figure, axes = plt.subplots()
    axes.plot(np.sin(np.linspace(0, 6, 50)), linewidth=3)
    axes.set_title("a title")
    with screen.as_stdout():
        figure.show()
    (stream,) = DCS.findall(screen.output())
    shown = decode_with_imagemagick(stream, tmp_path)
    assert shown.size == (800, 600)
    png = io.BytesIO()
    figure.savefig(png, format="png", dpi=figure.dpi * 1.25)
    expected = Image.open(png).convert("RGB")
    assert expected.size == shown.size
    assert psnr(expected.tobytes(), shown.tobytes()) > 25


def transparent_figure() -> Figure:
    figure = plt.figure(figsize=(2, 1), facecolor="none")
    figure.add_artist(
        plt.Rectangle((0.25, 0.25), 0.5, 0.5, color="black", transform=figure.transFigure)
    )
    return figure


def test_a_transparent_figure_leaves_its_clear_parts_unpainted(
    screen: Screen, monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    set_facts(monkeypatch, background=(255, 255, 255))
    with screen.as_stdout():
        transparent_figure().show()
    (stream,) = DCS.findall(screen.output())
    assert stream.startswith(b"\x1bP0;1;q")
    painted = painted_mask(stream, tmp_path)
    assert painted.size == (200, 100)
    assert (painted.getpixel((5, 5)), painted.getpixel((100, 50))) == (0, 255)
    middle = decode_with_imagemagick(stream, tmp_path).getpixel((100, 50))
    assert middle == (0, 0, 0)


@pytest.mark.parametrize("background", [(255, 255, 255), (0, 0, 96)])
def test_in_libsixel_s_palette_a_transparent_figure_is_over_the_terminal_background(
    screen: Screen, monkeypatch: pytest.MonkeyPatch, tmp_path: Path, background: tuple
) -> None:
    from tavrine.matplotlib import show_figure

    set_facts(monkeypatch, background=background)
    with screen.as_stdout():
        show_figure(transparent_figure(), palette="libsixel")
    (stream,) = DCS.findall(screen.output())
    shown = decode_with_imagemagick(stream, tmp_path)
    assert shown.size == (200, 100)
    corner, middle = shown.getpixel((5, 5)), shown.getpixel((100, 50))
    # Sixel palettes are in whole percent, and libsixel rounds white to 97%.
    assert all(abs(a - b) <= 12 for a, b in zip(corner, background, strict=True))
    assert max(middle) <= 12


def test_plt_show_prints_every_open_figure_then_closes_them(screen: Screen) -> None:
    for figsize in [(3, 2), (2, 2)]:
        plt.figure(figsize=figsize)
        plt.plot([1, 2])
    with screen.as_stdout():
        plt.show()
    assert sizes(screen.output()) == [(300, 200), (200, 200)]
    assert plt.get_fignums() == []


def test_in_interactive_mode_figures_stay_open_and_print_again_once_changed(
    screen: Screen,
) -> None:
    plt.ion()
    with screen.as_stdout():
        plt.figure(figsize=(3, 2))
        plt.show()
        plt.figure(figsize=(2, 2))
        plt.plot([1, 2])
        plt.show()
        plt.figure(1)
        plt.plot([2, 1])
        plt.show()
        plt.show()
    assert sizes(screen.output()) == [(300, 200), (200, 200), (300, 200)]
    assert plt.get_fignums() == [1, 2]


def test_inside_tmux_the_picture_is_passed_through(
    screen: Screen, monkeypatch: pytest.MonkeyPatch
) -> None:
    set_facts(monkeypatch, tmux=True, passthrough=True)
    plt.figure(figsize=(3, 2))
    with screen.as_stdout():
        plt.show()
    output = screen.output()
    assert output.count(b"\x1bPtmux;\x1b\x1bP") == 1
    assert sizes(output) == [(300, 200)]


@pytest.mark.parametrize(
    ("facts", "protocol", "drawn"),
    [({"sixel": False, "kitty": True}, "", rb"\x1b_Gq=2,a=T,f=24,o=z,s=300,v=200,"),
     # An empty figure in text cells: white spaces.
     ({"sixel": False}, "", rb"\x1b\[48;(?:2;255;255;255|5;231)m {8}"),
     # For code the user does not own, the environment chooses.
     ({}, "blocks", rb"\x1b\[48;(?:2;255;255;255|5;231)m {8}")],
    ids=["kitty", "no-graphics", "environment"],
)  # fmt: skip
def test_figures_are_drawn_in_the_terminal_s_way(
    screen: Screen, monkeypatch: pytest.MonkeyPatch, facts, protocol: str, drawn: bytes
) -> None:
    set_facts(monkeypatch, **facts)
    monkeypatch.setenv("TAVRINE_PROTOCOL", protocol)
    plt.figure(figsize=(3, 2))
    with screen.as_stdout():
        plt.show()
    output = screen.output()
    assert re.search(drawn, output) and b"\x1bPq" not in output


# --- Scripts, as users run them ---

SCRIPT = """
    import sys
    {select}
    import matplotlib.pyplot as plt
    plt.plot([1, 3, 2])
    plt.figure(figsize=(2, 1))
    plt.show()
    print("after show", file=sys.stderr)
"""


@pytest.mark.parametrize(
    ("select", "env"),
    [
        ("", {"MPLBACKEND": "tavrine"}),
        ("", {"MPLBACKEND": BACKEND}),
        (f"import matplotlib; matplotlib.use({BACKEND!r})", {}),
    ],
    ids=["entry-point", "module-env", "use"],
)
@pytest.mark.parametrize("on_pty", [False, True], ids=["pipe", "pty"])
def test_a_script_prints_its_figures_without_blocking_or_warning(
    select: str, env: dict, on_pty: bool
) -> None:
    """-W error makes any warning (a "non-GUI backend" one above all) fail the script; a
    script whose show() waited would run into the timeout. On a pseudo-terminal that
    answers nothing and has no size in pixels the figures keep their own size."""
    code = textwrap.dedent(SCRIPT.format(select=select))
    command = [sys.executable, "-W", "error", "-c", code]
    outside = {k: v for k, v in os.environ.items() if k not in ("MPLBACKEND", "TMUX")}
    environment = {**outside, **env}
    if not on_pty:
        result = subprocess.run(command, capture_output=True, env=environment, timeout=60)
        output, errors, status = result.stdout, result.stderr, result.returncode
    else:
        master, slave = os.openpty()
        # The pseudo-terminal is the script's controlling terminal, which tavrine asks
        # and which never answers.
        child = subprocess.Popen(
            command, stdin=slave, stdout=slave, stderr=subprocess.PIPE, env=environment,
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
        )  # fmt: skip
        os.close(slave)
        chunks = []
        while True:
            try:
                data = os.read(master, 1 << 16)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        os.close(master)
        status = child.wait(timeout=60)
        output, errors = b"".join(chunks), child.stderr.read() if child.stderr else b""
    assert status == 0, errors.decode()
    assert errors == b"after show\n"
    assert sizes(output) == [(640, 480), (200, 100)]


# --- IPython ---


def test_ipython_shows_images_and_figures_given_as_a_cell_s_value() -> None:
    cells = """
        %load_ext tavrine
        from PIL import Image
        Image.new("RGB", (30, 20), "red")
        import matplotlib.pyplot as plt
        plt.figure(figsize=(2, 1))
        1 + 1
    """
    result = subprocess.run(
        [sys.executable, "-m", "IPython", "--simple-prompt", "--no-banner", "--colors=nocolor"],
        input=textwrap.dedent(cells).encode(),
        capture_output=True,
        env={**os.environ, "MPLBACKEND": "agg"},
        timeout=120,
    )
    assert result.returncode == 0, result.stderr.decode()
    output = result.stdout
    assert sizes(output) == [(30, 20), (200, 100)]
    assert b"<PIL.Image" not in output
    assert b"<Figure size" not in output
    assert b"Out[6]: 2" in output


def ipython(cells: str, env: dict[str, str]) -> bytes:
    """What terminal IPython prints for the cells, typed one a line."""
    environment = {k: v for k, v in os.environ.items() if k not in ("MPLBACKEND", "TMUX")}
    result = subprocess.run(
        [sys.executable, "-m", "IPython", "--simple-prompt", "--no-banner", "--colors=nocolor"],
        input=textwrap.dedent(cells).encode(),
        capture_output=True,
        env=environment | env,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout


def test_ipython_matplotlib_magic_prints_figures_after_the_cells_that_change_them() -> None:
    output = ipython(
        """
        %matplotlib tavrine
        import matplotlib.pyplot as plt
        plt.figure(figsize=(2, 1)); plt.plot([1, 2])
        plt.title("changed")
        1 + 1
        empty = plt.figure(figsize=(3, 1))
        plt.figure(figsize=(1, 1))
        """,
        {},
    )
    assert b"No event loop hook running." not in output
    # Printed when made, again when changed; not after a cell that left it alone; a
    # figure as a cell's value printed as a picture, once; empty figures wait.
    assert sizes(output) == [(200, 100), (200, 100), (100, 100)]
    assert b"<Figure size" not in output


IMAGES = """
    %load_ext tavrine
    import io; from PIL import Image as PIL; from IPython.display import Image, display
    out = io.BytesIO(); PIL.new("RGB", (30, 20), "red").save(out, "PNG"); png = out.getvalue()
    out = io.BytesIO(); PIL.new("RGB", (40, 10), "red").save(out, "JPEG"); jpeg = out.getvalue()
"""


@pytest.mark.parametrize(
    ("cell", "expected"),
    [
        ('type("OnlyPNG", (), {"_repr_png_": lambda self: png})()', [(30, 20)]),
        ('type("OnlyJPEG", (), {"_repr_jpeg_": lambda self: jpeg})()', [(40, 10)]),
        ("Image(data=png)", [(30, 20)]),
        ("display(Image(data=jpeg, width=20))", [(20, 5)]),
        ('display({"image/png": png}, raw=True)', [(30, 20)]),
    ],
    ids=["repr-png", "repr-jpeg", "ipython-image", "sized-by-metadata", "raw-bundle"],
)
def test_ipython_shows_what_has_only_a_png_or_a_jpeg(
    cell: str, expected: list[tuple[int, int]]
) -> None:
    output = ipython(IMAGES + f"    {cell}\n", {"MPLBACKEND": "agg"})
    assert sizes(output) == expected
    assert b"object>" not in output


def test_pil_images_are_not_encoded_for_nothing() -> None:
    output = ipython(
        IMAGES
        + """
    print(sorted(get_ipython().display_formatter.format(PIL.new("RGB", (3, 2)))[0]))
    """,
        {"MPLBACKEND": "agg"},
    )
    assert b"['application/x-tavrine-picture', 'text/plain']" in output


# IPython's own kitty renderer, where it would draw: kitty's graphics protocol, with no id.
IPYTHON_KITTY = re.compile(rb"\x1b_Ga=T,f=100,")


def test_tavrine_draws_pngs_in_place_of_ipython_s_kitty_renderer_until_unloaded() -> None:
    cells = """
        import io; from PIL import Image as PIL; from IPython.display import Image, display
        out = io.BytesIO(); PIL.new("RGB", (30, 20), "red").save(out, "PNG")
        png = out.getvalue()
        display(Image(data=png)); print("--")
        %load_ext tavrine
        display(Image(data=png)); print("--")
        %unload_ext tavrine
        display(Image(data=png)); print("--")
        print(sorted(get_ipython().display_formatter.active_types))
    """
    output = ipython(cells, {"MPLBACKEND": "agg", "IPYTHON_KITTY_GRAPHICS": "1"})
    before, loaded, unloaded, rest = output.split(b"--\n")
    assert IPYTHON_KITTY.search(before) and not sizes(before)
    assert sizes(loaded) == [(30, 20)] and not IPYTHON_KITTY.search(loaded)
    assert IPYTHON_KITTY.search(unloaded) and not sizes(unloaded)
    assert b"['image/png', 'text/plain']" in rest


@pytest.mark.parametrize(
    ("chosen", "backend"),
    [
        ({}, "module://tavrine.matplotlib"),
        ({"MPLBACKEND": "agg"}, "agg"),
        ({"MATPLOTLIBRC": "matplotlibrc"}, "agg"),
    ],
    ids=["none", "environment", "matplotlibrc"],
)
def test_load_ext_makes_tavrine_the_backend_unless_one_was_chosen(
    tmp_path: Path, chosen: dict[str, str], backend: str
) -> None:
    (tmp_path / "matplotlibrc").write_text("backend: agg\n")
    if "MATPLOTLIBRC" in chosen:
        chosen = {"MATPLOTLIBRC": str(tmp_path / "matplotlibrc")}
    # With a display, matplotlib's own choice would be a window.
    cells = """
        %load_ext tavrine
        import matplotlib.pyplot as plt
        print(plt.get_backend())
        plt.plot([1, 2]); plt.show()
    """
    output = ipython(cells, {"DISPLAY": ":99", **chosen})
    assert f"{backend}\n".encode() in output
    assert sizes(output) == ([(640, 480)] if backend.endswith("tavrine.matplotlib") else [])


# --- In a real terminal ---

PLOT = """
    import matplotlib
    matplotlib.use("module://tavrine.matplotlib")
    import matplotlib.pyplot as plt
    import numpy as np
    from tavrine import _fit

    with open("area.txt", "w") as area:
        area.write(repr(_fit.picture_area()))
    x = np.linspace(0, 6, 100)
    plt.plot(x, np.sin(x), linewidth=3)
    plt.title("sine")
    plt.show()
"""


def best_match(screen: np.ndarray, expected: np.ndarray) -> tuple[float, np.ndarray]:
    """The PSNR of the screen's best-matching region near its top left corner (xterm's
    border is a few pixels wide), and that region."""
    height, width = expected.shape[:2]

    def score(x: int, y: int) -> float:
        region = screen[y : y + height, x : x + width].astype(float)
        return 10 * np.log10(255**2 / max(np.mean((region - expected) ** 2), 1e-9))

    x, y = max(((x, y) for x in range(6) for y in range(6)), key=lambda at: score(*at))
    return score(x, y), screen[y : y + height, x : x + width]


def test_in_xterm_plt_show_shows_the_plot(display: str, tmp_path: Path) -> None:
    script = tmp_path / "plot.py"
    script.write_text(textwrap.dedent(PLOT))
    shot = xterm_screenshot(display, f"cd {tmp_path} && {sys.executable} {script}", tmp_path)
    area = ast.literal_eval((tmp_path / "area.txt").read_text())
    assert area is not None, "xterm told nothing of its size"

    # The same figure saved by matplotlib, at the size that fits: 4:3, as large as fits.
    matplotlib.use("agg")
    figure = plt.figure()
    x = np.linspace(0, 6, 100)
    plt.plot(x, np.sin(x), linewidth=3)
    plt.title("sine")
    scale = min(area[0] / 640, area[1] / 480)
    png = io.BytesIO()
    figure.savefig(png, format="png", dpi=100 * scale)
    plt.close(figure)
    expected = np.asarray(Image.open(png).convert("RGB")).astype(float)
    assert expected.shape[1::-1] == (int(640 * scale), int(480 * scale))

    quality, region = best_match(np.asarray(shot), expected)
    # A blank box of the figure's white scores about 20 dB; the picture about 31.
    assert quality > 26
    ink = expected.mean(axis=2) < 160  # the line, the axes and the text
    shown_ink = region.mean(axis=2) < 160
    assert (ink & shown_ink).sum() > 0.9 * ink.sum()
    assert (shown_ink & ~ink).sum() < 0.05 * ink.sum()


@pytest.mark.parametrize(
    ("figsize", "options", "drawn", "refused"),
    [
        # Off a terminal at its own size: 40000 x 40000, refused before Agg draws it.
        ((400, 400), {}, None, "40000 x 40000"),
        # Asked for 400 across: drawn at 400 x 400, not at 20000 x 20000 to be resized.
        ((200, 200), {"width": 400}, (400, 400), None),
        ((200, 100), {"height": 50}, (100, 50), None),
        # No limit asked: still what the encoder could take.
        ((100000, 1), {"max_pixels": 0}, None, "10000000"),
    ],
    ids=["own-size", "width", "height", "no-limit"],
)
def test_a_figure_is_drawn_at_the_size_shown_and_refused_before_it_is_drawn(
    monkeypatch: pytest.MonkeyPatch, figsize, options, drawn, refused
) -> None:
    from matplotlib.backends import backend_agg

    import tavrine
    from tavrine._pictures.bounds import ImageError

    sizes = []
    agg_draw = backend_agg.FigureCanvasAgg.draw

    def draw(canvas: backend_agg.FigureCanvasAgg) -> None:
        sizes.append(canvas.get_width_height())
        assert sizes[-1][0] * sizes[-1][1] < 10**7, "drawn at a size that fills memory"
        agg_draw(canvas)

    monkeypatch.setattr(backend_agg.FigureCanvasAgg, "draw", draw)
    figure = matplotlib.figure.Figure(figsize=figsize, dpi=100)
    out = io.BytesIO()
    if refused is not None:
        with pytest.raises(ImageError, match=refused):
            tavrine.show(figure, file=out, **options)
        assert sizes == [] and out.getvalue() == b""
        return
    tavrine.show(figure, file=out, **options)
    assert sizes == [drawn]
    assert out.getvalue().startswith(b'\x1bPq"1;1;%d;%d#' % drawn)
