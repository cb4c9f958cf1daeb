"""Every Python example in the README runs as written: in a folder of its own, where each
picture file it names has been made first, with its output going to a pipe."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import DATA
from PIL import Image

README = Path(__file__).parent.parent / "README.md"
EXAMPLE = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)
PICTURE_NAME = re.compile(r"""["']([\w./-]+\.(?:png|jpe?g|gif|webp|tiff?|bmp))["']""")


def examples() -> list[tuple[str, str]]:
    """Each example with the heading of the section it is in, for the test's name."""
    text = README.read_text()
    found = []
    for match in EXAMPLE.finditer(text):
        headings = re.findall(r"^#+ (.+)$", text[: match.start()], re.MULTILINE)
        found.append((headings[-1] if headings else "top", match.group(1)))
    return found


EXAMPLES = examples()


def test_the_readme_has_python_examples() -> None:
    sections = {section for section, _ in EXAMPLES}
    assert {"Python", "matplotlib and IPython", "Rich and Textual", "The extension"} <= sections


@pytest.mark.parametrize(
    "code",
    [code for _, code in EXAMPLES],
    ids=[f"{section}-{index}" for index, (section, _) in enumerate(EXAMPLES)],
)
def test_example_runs_as_written(code: str, tmp_path: Path) -> None:
    photo = Image.open(DATA / "coffee.png")
    for name in PICTURE_NAME.findall(code):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        photo.save(path)
    environment = {k: v for k, v in os.environ.items() if k not in ("MPLBACKEND", "TMUX")}
    # A Textual app runs without a terminal and quits at once, as if q were pressed.
    environment["TEXTUAL_DRIVER"] = "textual.drivers.headless_driver:HeadlessDriver"
    environment["TEXTUAL_PRESS"] = "q"
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", code],
        cwd=tmp_path,
        capture_output=True,
        env=environment,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""
