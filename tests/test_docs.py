"""Every example in the README and in the documentation's pages runs as written: each
Python and shell example in a folder of its own, where each picture file it names has
been made first, with its output going to a pipe."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest
from conftest import DATA
from PIL import Image

ROOT = Path(__file__).parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
RECIPES = ROOT / "docs" / "recipes"
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```$", re.DOTALL | re.MULTILINE)
QUOTED_PICTURE = re.compile(r"""["']([\w./-]+\.(?:png|jpe?g|gif|webp|tiff?|bmp))["']""")
SHELL_WORD_PICTURE = re.compile(r"(?<![\w./*-])([\w./-]+\.(?:png|jpe?g|gif|webp|tiff?|bmp))\b")
SHELL_WORD_FOLDER = re.compile(r"(?<![\w./-])(\w[\w-]*)/(?=\s|\*)")
# Shell blocks whose commands set things up (a build, an install) rather than show what
# tavrine does; `make test` runs this very suite.
SET_UP = ("make", "pip", "apt-get")


@dataclass(frozen=True)
class Example:
    page: str
    section: str
    language: str
    code: str

    def is_recipe(self) -> bool:
        """The file managers' scripts, which tests/test_recipes.py runs from docs/recipes."""
        return self.code.startswith("#!") or self.language == "py"

    def is_set_up(self) -> bool:
        commands = [line for line in self.code.splitlines() if line.strip()]
        return all(line.split()[0] in SET_UP for line in commands)


def examples() -> list[Example]:
    """Each fenced block of every page, with the heading of the section it is in."""
    found = []
    for page in PAGES:
        text = page.read_text()
        for match in BLOCK.finditer(text):
            # Headings outside the blocks only: a shell or Python comment is none.
            headings = re.findall(r"^#+ (.+)$", BLOCK.sub("", text[: match.start()]), re.M)
            section = headings[-1] if headings else "top"
            found.append(Example(page.name, section, match.group(1), match.group(2)))
    return found


EXAMPLES = examples()
PYTHON = [example for example in EXAMPLES if example.language == "python"]
SHELL = [
    example
    for example in EXAMPLES
    if example.language == "sh" and not example.is_recipe() and not example.is_set_up()
]


def example_id(example: Example) -> str:
    return f"{example.page}-{example.section}-{EXAMPLES.index(example)}"


def test_the_pages_have_python_examples() -> None:
    pages = {example.page for example in PYTHON}
    assert {"README.md", "python.md", "matplotlib.md", "rich-textual.md", "extension.md"} <= pages
    front = {example.section for example in PYTHON if example.page == "README.md"}
    assert {"Python", "matplotlib", "Rich and Textual"} <= front


def test_every_block_is_run_or_says_why_not() -> None:
    """Python and shell examples run here, the recipes in tests/test_recipes.py, set-up
    commands are not run, and text is a transcript; no other kind of block goes unrun."""
    recipes = {path.read_text() for path in RECIPES.rglob("*") if path.is_file()}
    for example in EXAMPLES:
        where = f"{example.page}, {example.section}"
        assert example.language in ("python", "sh", "py", "text"), where
        if example.is_recipe():
            assert example.code in recipes, f"{where}: a script not in docs/recipes"


def make_pictures(names: list[str], folders: list[str], where: Path) -> None:
    photo = Image.open(DATA / "coffee.png")
    for name in names:
        path = where / name
        path.parent.mkdir(parents=True, exist_ok=True)
        photo.save(path)
    for folder in folders:
        (where / folder).mkdir(exist_ok=True)
        for name in ("one.png", "two.jpg", "three.png"):
            photo.save(where / folder / name)


def environment() -> dict[str, str]:
    """This environment without what would choose a backend or a way of drawing, or
    send a picture through tmux."""
    dropped = ("MPLBACKEND", "TMUX", "TAVRINE_PROTOCOL")
    return {k: v for k, v in os.environ.items() if k not in dropped}


@pytest.mark.parametrize("example", PYTHON, ids=example_id)
def test_python_example_runs_as_written(example: Example, tmp_path: Path) -> None:
    make_pictures(QUOTED_PICTURE.findall(example.code), [], tmp_path)
    env = environment()
    # A Textual app runs without a terminal and quits at once, as if q were pressed.
    env["TEXTUAL_DRIVER"] = "textual.drivers.headless_driver:HeadlessDriver"
    env["TEXTUAL_PRESS"] = "q"
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", example.code],
        cwd=tmp_path,
        capture_output=True,
        env=env,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""


@pytest.mark.parametrize("example", SHELL, ids=example_id)
def test_shell_example_runs_as_written(example: Example, tmp_path: Path) -> None:
    make_pictures(
        SHELL_WORD_PICTURE.findall(example.code),
        SHELL_WORD_FOLDER.findall(example.code),
        tmp_path,
    )
    env = environment()
    # The installed command first on PATH, as after `pip install`.
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env['PATH']}"
    result = subprocess.run(
        ["sh", "-e", "-c", example.code],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        env=env,
        timeout=120,
        # No controlling terminal: the command asks no terminal anything.
        start_new_session=True,
    )
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""
