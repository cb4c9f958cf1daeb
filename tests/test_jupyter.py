"""`tavrine.show` in a real Jupyter kernel: pictures as PNGs in the cell's output, read back
from the kernel's messages, and no sixel stream printed as text."""

from __future__ import annotations

import base64
import io
import os
import subprocess
import sys
from collections.abc import Iterator
from typing import Any

import jupyter_client
import numpy as np
import pytest
from PIL import Image

# A kernel takes many seconds to start on a loaded machine; every wait is for a message,
# bounded only so that a kernel that died cannot hang the run.
STARTUP = 300
CELL = 300


@pytest.fixture(scope="module")
def kernel() -> Iterator[Any]:
    manager = jupyter_client.KernelManager(kernel_name="python3")
    environment = {k: v for k, v in os.environ.items() if k not in ("TAVRINE_PROTOCOL", "TMUX")}
    manager.start_kernel(env=environment)
    client = manager.client()
    client.start_channels()
    try:
        client.wait_for_ready(timeout=STARTUP)
        yield client
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)


def run_cell(client: Any, code: str) -> list[dict[str, Any]]:
    """The output messages of one cell, all of them: the kernel has said it is idle."""
    outputs: list[dict[str, Any]] = []

    def collect(message: dict[str, Any]) -> None:
        if message["msg_type"] in ("stream", "display_data", "execute_result", "error"):
            outputs.append(message)

    reply = client.execute_interactive(code, timeout=CELL, output_hook=collect)
    errors = [m["content"]["traceback"] for m in outputs if m["msg_type"] == "error"]
    assert reply["content"]["status"] == "ok", errors
    return outputs


def pngs(outputs: list[dict[str, Any]]) -> list[Image.Image]:
    shown = []
    for message in outputs:
        data = message["content"].get("data", {})
        if message["msg_type"] == "display_data" and "image/png" in data:
            shown.append(Image.open(io.BytesIO(base64.b64decode(data["image/png"]))))
    return shown


RED_ALPHA = (
    "numpy.dstack([numpy.full((4, 6, 3), (255, 0, 0), 'uint8'), numpy.full((4, 6), 128, 'uint8')])"
)


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        ("tavrine.show(numpy.zeros((20, 30, 3), 'uint8'))", [("RGB", np.zeros((20, 30, 3)))]),
        (
            "tavrine.show(numpy.full((20, 30, 3), 200, 'uint8'), width=15)",
            [("RGB", np.full((10, 15, 3), 200))],
        ),
        (
            "tavrine.show([numpy.zeros((2, 3, 3), 'uint8'), numpy.full((4, 4, 3), 255, 'uint8')])",
            [("RGB", np.zeros((2, 3, 3))), ("RGB", np.full((4, 4, 3), 255))],
        ),
        (f"tavrine.show({RED_ALPHA})", [("RGBA", np.full((4, 6, 4), (255, 0, 0, 128)))]),
        (
            f"tavrine.show({RED_ALPHA}, background='white')",
            [("RGB", np.full((4, 6, 3), (255, 127, 127)))],
        ),
        # At its own size: a kernel has no window to fit.
        (
            "from matplotlib.figure import Figure; tavrine.show(Figure(figsize=(2, 1)))",
            [("RGB", np.full((100, 200, 3), 255))],
        ),
    ],
    ids=["one", "sized", "many", "alpha-kept", "over-a-background", "figure"],
)
def test_show_in_a_kernel_gives_the_cell_pngs(
    kernel: Any, call: str, expected: list[tuple[str, np.ndarray]]
) -> None:
    outputs = run_cell(kernel, f"import tavrine, numpy\n{call}")
    text = "".join(m["content"]["text"] for m in outputs if m["msg_type"] == "stream")
    assert "\x1bP" not in text  # no sixel stream as the cell's text
    shown = pngs(outputs)
    assert [image.mode for image in shown] == [mode for mode, _ in expected]
    for image, (_, pixels) in zip(shown, expected, strict=True):
        assert np.abs(np.asarray(image).astype(int) - pixels).max() <= 1


def test_outside_a_kernel_ipython_is_not_imported() -> None:
    code = (
        "import sys, numpy, tavrine\n"
        "tavrine.show(numpy.zeros((2, 2, 3), 'uint8'))\n"
        "print('IPython' in sys.modules)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, timeout=120, check=True
    )
    assert result.stdout.endswith(b"False\n")
