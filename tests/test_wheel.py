"""The distributions, each installed into a fresh venv of another Python outside the
source tree. The repaired wheel loads the libsixel inside itself, encodes as the plain
build does, and carries types that mypy reads; the sdist builds and encodes alike.
`make test` names the distributions and the Python through the environment."""

from __future__ import annotations

import os
import subprocess
import textwrap
from pathlib import Path

import pytest
from conftest import RGBImage, gradient, photograph

import tavrine_ext

WHEEL = os.environ.get("TAVRINE_REPAIRED_WHEEL", "")
SDIST = os.environ.get("TAVRINE_SDIST", "")
OTHER_PYTHON = os.environ.get("TAVRINE_OTHER_PYTHON", "")

pytestmark = pytest.mark.skipif(
    not (WHEEL and SDIST and OTHER_PYTHON),
    reason="needs TAVRINE_REPAIRED_WHEEL, TAVRINE_SDIST and TAVRINE_OTHER_PYTHON (make test)",
)


def make_venv(path: Path, *requirements: str) -> Path:
    subprocess.run([OTHER_PYTHON, "-m", "venv", str(path)], check=True)
    pip = [str(path / "bin" / "python"), "-m", "pip", "install", "-q"]
    subprocess.run([*pip, *requirements], check=True, cwd=path)
    return path


@pytest.fixture(scope="module")
def venv(tmp_path_factory: pytest.TempPathFactory) -> Path:
    wheel = str(Path(WHEEL).resolve())
    return make_venv(
        tmp_path_factory.mktemp("wheel-venv"), f"{wheel}[image]", "numpy", "mypy>=1.10"
    )


def run_in(venv: Path, code: str) -> str:
    result = subprocess.run(
        [str(venv / "bin" / "python"), "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=venv,
        check=True,
    )
    return result.stdout


def test_module_loads_libsixel_from_inside_the_wheel(venv: Path) -> None:
    loaded = run_in(
        venv,
        """
        import tavrine_ext
        print(tavrine_ext.__file__)
        with open("/proc/self/maps") as maps:
            print(*sorted({line.split()[-1] for line in maps if "libsixel" in line}))
        """,
    ).split()
    module, libsixel = loaded
    assert Path(module).name == "tavrine_ext.abi3.so"
    assert Path(module).is_relative_to(venv)
    assert Path(libsixel).is_relative_to(venv / "lib")
    assert Path(libsixel).parent.name == "tavrine.libs"


def test_wheel_carries_the_text_cells_chooser(venv: Path) -> None:
    from tavrine import _cells

    pixels = gradient(12, 12).data
    drawn = run_in(
        venv,
        f"""
        from tavrine import _cells
        print(_cells.__file__)
        print(_cells.draw({pixels!r}, 12, 12, _cells.SEXTANTS, True, b"|").hex())
        """,
    ).split()
    assert Path(drawn[0]).name == "_cells.abi3.so" and Path(drawn[0]).is_relative_to(venv)
    assert bytes.fromhex(drawn[1]) == _cells.draw(pixels, 12, 12, _cells.SEXTANTS, True, b"|")


def test_wheel_decodes_with_the_libraries_inside_it(venv: Path, tmp_path: Path) -> None:
    from PIL import Image

    from tavrine import _decode

    files = []
    for kind in ("JPEG", "PNG"):
        path = tmp_path / f"picture.{kind.lower()}"
        Image.frombytes("RGB", (97, 61), gradient(97, 61).data).save(path, kind)
        files.append(path)
    decoded = run_in(
        venv,
        f"""
        from pathlib import Path
        from tavrine import _decode
        for path in {[str(path) for path in files]!r}:
            print(_decode.decode(Path(path).read_bytes(), 40, 25, None, "LANCZOS", 4).hex())
        with open("/proc/self/maps") as maps:
            print(*sorted({{Path(line.split()[-1]).parent.name for line in maps
                           if "libjpeg" in line or "libpng" in line}}))
        """,
    ).split()
    for path, pixels in zip(files, decoded, strict=False):
        expected = _decode.decode(path.read_bytes(), 40, 25, None, "LANCZOS", 4)
        assert bytes.fromhex(pixels) == expected
    assert decoded[len(files) :] == ["tavrine.libs"]


def assert_encodes_as_plain_build(venv: Path, tmp_path: Path, image: RGBImage) -> None:
    pixels, stream = tmp_path / "pixels.rgb", tmp_path / "stream.six"
    pixels.write_bytes(image.data)
    run_in(
        venv,
        f"""
        from pathlib import Path
        import tavrine_ext
        data = Path({str(pixels)!r}).read_bytes()
        stream = tavrine_ext.sixel_encode_bytes(data, {image.width}, {image.height})
        Path({str(stream)!r}).write_bytes(stream)
        """,
    )
    assert stream.read_bytes() == tavrine_ext.sixel_encode_bytes(
        image.data, image.width, image.height
    )


@pytest.mark.parametrize("image", [photograph("coffee"), gradient(97, 61)], ids=lambda i: i.name)
def test_wheel_encodes_as_the_plain_build(venv: Path, tmp_path: Path, image: RGBImage) -> None:
    assert_encodes_as_plain_build(venv, tmp_path, image)


def test_sdist_builds_and_encodes_as_the_plain_build(tmp_path: Path) -> None:
    sdist_venv = make_venv(tmp_path / "venv", "--no-binary", "tavrine", str(Path(SDIST).resolve()))
    assert_encodes_as_plain_build(sdist_venv, tmp_path, photograph("astronaut"))


def test_mypy_reads_the_stub(venv: Path, tmp_path: Path) -> None:
    example = tmp_path / "example.py"
    example.write_text(
        textwrap.dedent(
            """
            import tavrine
            import tavrine_ext

            stream: bytes = tavrine_ext.sixel_encode_bytes(b"\\0\\0\\0", 1, 1)
            reveal_type(tavrine_ext.sixel_encode_bytes)
            reveal_type(tavrine.encode_rgb)
            tavrine_ext.sixel_encode_bytes("not bytes", 1, 1)
            """
        )
    )
    result = subprocess.run(
        [str(venv / "bin" / "mypy"), "--strict", "--no-incremental", str(example)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert result.returncode == 1, result.stdout
    assert (
        'Revealed type is "def (pixel_data: bytes, width: int, height: int) -> bytes"'
        in result.stdout
    )
    assert 'Argument 1 to "sixel_encode_bytes" has incompatible type "str"; expected "bytes"' in (
        result.stdout
    )
    assert (
        'Revealed type is "def (data: _collections_abc.Buffer, width: int, height: int, *,'
        ' palette: str =) -> bytes"' in result.stdout
    )
    assert "Found 1 error" in result.stdout


def test_installed_package_is_strictly_typed(venv: Path) -> None:
    result = subprocess.run(
        [str(venv / "bin" / "mypy"), "--strict", "--no-incremental", "-p", "tavrine"],
        capture_output=True,
        text=True,
        cwd=venv,
    )
    assert result.returncode == 0, result.stdout
