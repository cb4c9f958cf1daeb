"""Sizes libsixel cannot take and memory that runs out: a clear exception or the whole
stream, never a crash. Each case runs in a child interpreter, so a crash fails the test
instead of ending the suite."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import run_python, skip_fault_injection_if_sanitized

INT_MAX = 2**31 - 1


@pytest.mark.parametrize(
    ("width", "height", "pixel_bytes"),
    [
        (8388608, 1, 8388608 * 3),  # the encoder's 256-colour band map would pass INT_MAX
        (16777217, 1, 16777217 * 3),  # overflowed that map outright: SIGSEGV inside libsixel
        (INT_MAX, 1, 0),
        (1, INT_MAX // 3 + 1, 0),  # one byte too many for libsixel's int sizes
        (46341, 46341, 0),
        (INT_MAX, INT_MAX, 0),
    ],
)
def test_sizes_beyond_libsixel_are_refused(width: int, height: int, pixel_bytes: int) -> None:
    child = run_python(
        f"""
        import tavrine_ext
        try:
            tavrine_ext.sixel_encode_bytes(bytes({pixel_bytes}), {width}, {height})
        except ValueError as error:
            print(error)
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("image too large")


def test_widest_image_libsixel_takes() -> None:
    child = run_python(
        """
        import tavrine_ext
        stream = tavrine_ext.sixel_encode_bytes(bytes(8388607 * 3), 8388607, 1)
        print(stream.startswith(b'\\x1bPq"1;1;8388607;1#'), stream.endswith(b"\\x1b\\\\"))
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["True", "True"]


@pytest.fixture(scope="session")
def failing_malloc(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The fault-injection shim, compiled once per session; CC names a cross compiler when
    the interpreter under test runs under emulation."""
    library = tmp_path_factory.mktemp("failing_malloc") / "failing_malloc.so"
    source = Path(__file__).parent / "failing_malloc.c"
    compiler = os.environ.get("CC", "cc")
    subprocess.run(
        [compiler, "-O2", "-shared", "-fPIC", "-o", str(library), str(source)], check=True
    )
    return library


def run_with_failing_malloc(library: Path, code: str) -> subprocess.CompletedProcess[str]:
    prelude = f"""
        import ctypes
        shim = ctypes.CDLL({str(library)!r})
        """
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(prelude) + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=600,
        env={**os.environ, "LD_PRELOAD": str(library)},
    )


# Each image takes a different way through libsixel: hundreds of band nodes and the
# median cut with diffusion; a palette of its own colours without diffusion; the
# smallest call there is.
SWEPT_IMAGES = {
    "noise-300x200": "bytes((i * 2654435761 >> 13) & 255 for i in range(300 * 200 * 3)), 300, 200",
    "bands-40x28": "b''.join(bytes((r, 255 - r, 64)) * 40 * 4 for r in range(0, 250, 36)), 40, 28",
    "black-1x1": "bytes(3), 1, 1",
}


@skip_fault_injection_if_sanitized
@pytest.mark.parametrize("image", SWEPT_IMAGES.values(), ids=SWEPT_IMAGES.keys())
def test_every_failed_allocation_gives_memory_error(failing_malloc: Path, image: str) -> None:
    # One call per allocation: the n-th allocation from the start of the call fails,
    # for every n until a call makes no more. Every call must give the whole stream
    # or MemoryError, and the interpreter must go on; the caller's bytes stay as they
    # were. The sweep is deterministic: the same allocations in the same order.
    child = run_with_failing_malloc(
        failing_malloc,
        f"""
        import faulthandler, json, sys
        import tavrine_ext

        faulthandler.enable()
        pixels, width, height = {image}
        original = bytes(pixels)
        whole = tavrine_ext.sixel_encode_bytes(pixels, width, height)
        outcomes = {{}}
        n = 0
        while True:
            n += 1
            print("failing allocation", n, file=sys.stderr, flush=True)
            shim.fail_allocation(n)
            try:
                stream = tavrine_ext.sixel_encode_bytes(pixels, width, height)
                outcome = "whole" if stream == whole else f"wrong stream at {{n}}"
            except MemoryError as error:
                outcome = f"MemoryError: {{error}}"
            except Exception as error:
                outcome = f"{{type(error).__name__}} at {{n}}: {{error}}"
            fired = shim.failure_fired()
            shim.fail_allocation(0)
            if not fired:
                break
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        assert pixels == original
        print(json.dumps({{"calls": n, "outcomes": outcomes}}))
        """,
    )
    assert child.returncode == 0, child.stderr[-2000:]
    result = json.loads(child.stdout)
    outcomes = result["outcomes"]
    assert set(outcomes) <= {"whole"} | {o for o in outcomes if o.startswith("MemoryError: ")}, (
        outcomes
    )
    assert all("out of memory" in o for o in outcomes if o != "whole"), outcomes
    assert result["calls"] > 10


@skip_fault_injection_if_sanitized
def test_failed_calls_leak_nothing(failing_malloc: Path) -> None:
    # Hundreds of calls that each lose one allocation, all of them in libsixel's
    # tables, nodes and buffers: if the unwinding kept any block, the heap in use
    # (glibc's count of allocated bytes) and resident memory would grow by it.
    child = run_with_failing_malloc(
        failing_malloc,
        f"""
        import os
        import tavrine_ext

        class MallInfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in (
                "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                "uordblks", "fordblks", "keepcost")]

        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo2

        def in_use():
            resident = int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
            return libc.mallinfo2().uordblks, resident

        pixels, width, height = {SWEPT_IMAGES["noise-300x200"]}

        def sweep():
            failed = 0
            for n in range(1, 400):
                shim.fail_allocation(n)
                try:
                    tavrine_ext.sixel_encode_bytes(pixels, width, height)
                except MemoryError:
                    failed += 1
                shim.fail_allocation(0)
            return failed

        sweep()
        heap, resident = in_use()
        failed = sweep() + sweep()
        heap_after, resident_after = in_use()
        print(failed, heap_after - heap, resident_after - resident)
        """,
    )
    assert child.returncode == 0, child.stderr[-2000:]
    failed, heap_growth, resident_growth = map(int, child.stdout.split())
    assert failed > 600
    # A lost pixel copy would be 180000 bytes a call; a lost band node, 40.
    assert heap_growth < 16384, heap_growth
    assert resident_growth < 1 << 20, resident_growth
