"""The aarch64 wheel, run by qemu-user in an arm64 CPython, against the x86-64 wheel
running here: the same libsixel inside both, so the same stream, byte for byte, for the
same pixels, from tavrine_ext and from the band writer alike. scripts/test-aarch64.sh
installs both wheels and names the arm64 interpreter through the environment."""

from __future__ import annotations

import json
import os
import subprocess
import textwrap
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
from conftest import PHOTOGRAPHS, RGBImage, drawn_images, photograph

import tavrine_ext

AARCH64_PYTHON = os.environ.get("TAVRINE_AARCH64_PYTHON", "")

pytestmark = pytest.mark.skipif(
    not AARCH64_PYTHON, reason="needs TAVRINE_AARCH64_PYTHON (scripts/test-aarch64.sh)"
)

IMAGES = [photograph(name) for name in PHOTOGRAPHS] + drawn_images()

ENCODE_ALL = """
    import json, platform, sys
    from pathlib import Path
    import tavrine_ext
    from tavrine import _bands

    directory = Path(sys.argv[1])
    for name, (width, height) in json.loads(sys.argv[2]).items():
        pixels = (directory / f"{name}.rgb").read_bytes()
        stream = tavrine_ext.sixel_encode_bytes(pixels, width, height)
        (directory / f"{name}.six").write_bytes(stream)
        stream = _bands.sixel_encode_bytes(pixels, width, height)
        (directory / f"{name}.bands.six").write_bytes(stream)
    with open("/proc/self/maps") as maps:
        libsixel = sorted({line.split()[-1] for line in maps if "libsixel" in line})
    modules = [tavrine_ext.__file__, _bands.__file__]
    print(json.dumps({"machine": platform.machine(), "modules": modules, "libsixel": libsixel}))
"""


@dataclass(frozen=True)
class Aarch64Run:
    streams: Path
    report: dict[str, Any]


@pytest.fixture(scope="module")
def aarch64_run(tmp_path_factory: pytest.TempPathFactory) -> Aarch64Run:
    """Encodes every image in one run of the arm64 interpreter, which takes seconds to
    start under emulation; returns the directory of streams and what it reported."""
    directory = tmp_path_factory.mktemp("aarch64")
    for image in IMAGES:
        (directory / f"{image.name}.rgb").write_bytes(image.data)
    sizes = {image.name: (image.width, image.height) for image in IMAGES}
    result = subprocess.run(
        [AARCH64_PYTHON, "-c", textwrap.dedent(ENCODE_ALL), str(directory), json.dumps(sizes)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr
    return Aarch64Run(directory, json.loads(result.stdout))


def test_module_runs_on_aarch64_with_the_libsixel_inside_its_wheel(
    aarch64_run: Aarch64Run,
) -> None:
    module, bands = map(Path, aarch64_run.report["modules"])
    assert aarch64_run.report["machine"] == "aarch64"
    assert module.name == "tavrine_ext.abi3.so"
    assert bands == module.parent / "tavrine" / "_bands.abi3.so"
    assert [Path(path).parent for path in aarch64_run.report["libsixel"]] == [
        module.parent / "tavrine.libs"
    ]


@pytest.mark.parametrize("image", IMAGES, ids=lambda i: i.name)
def test_same_stream_as_x86_64(aarch64_run: Aarch64Run, image: RGBImage) -> None:
    expected = tavrine_ext.sixel_encode_bytes(image.data, image.width, image.height)
    assert (aarch64_run.streams / f"{image.name}.six").read_bytes() == expected
    assert (aarch64_run.streams / f"{image.name}.bands.six").read_bytes() == expected
