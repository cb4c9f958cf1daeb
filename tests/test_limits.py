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
from conftest import EMULATED, run_python, skip_fault_injection_if_sanitized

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
# The compiled encoders share the arena and its discipline; the faithful palette takes
# libsixel's path for the noise only, and its own for the others.
ENCODERS = {
    "tavrine_ext": "from tavrine_ext import sixel_encode_bytes as encode",
    "bands": "from tavrine._bands import sixel_encode_bytes as encode",
    "faithful": "from tavrine._bands import sixel_encode_faithful as encode",
}

# One call per allocation of the call: for every n until a call makes no more, the
# n-th allocation from the start of the call fails, and the `burst` - 1 after it, on
# a thread of its own when `fresh_thread` is set (a thread's first C++ exception
# allocates its exception state, and glibc ends the process when that fails). Every
# call must give the whole stream or MemoryError, and the interpreter must go on; the
# caller's bytes stay as they were. The sweep is deterministic: the same allocations
# in the same order. Prints the outcomes, each with where its first failed
# allocation was asked for.
SWEEP = """
    import faulthandler, json, sys, threading
    shim.failed_in.restype = ctypes.c_char_p
    {encoder}

    faulthandler.enable()
    pixels, width, height = {image}
    original = bytes(pixels)
    whole = encode(pixels, width, height)
    envelope = whole[: whole.index(b"#")]  # the introducer and the raster attributes
    outcomes = {{}}
    n = 0
    while True:
        n += 1
        print("failing allocation", n, file=sys.stderr, flush=True)
        result = []

        def call():
            shim.fail_allocations(n, {burst})
            try:
                stream = encode(pixels, width, height)
                if stream == whole:
                    outcome = "whole"
                elif stream.startswith(envelope) and stream.endswith(b"\\x1b\\\\"):
                    outcome = "other stream"
                else:
                    outcome = "broken stream"
            except MemoryError as error:
                outcome = f"MemoryError: {{error}}"
            except Exception as error:
                outcome = f"{{type(error).__name__}}: {{error}}"
            result.extend([shim.failure_fired(), shim.failed_in().decode(), outcome])
            shim.fail_allocations(0, 0)

        if {fresh_thread}:
            thread = threading.Thread(target=call)
            thread.start()
            thread.join()
        else:
            call()
        fired, where, outcome = result
        if not fired:
            break
        key = f"{{outcome}} | {{where.rsplit('/', 1)[-1]}}"
        outcomes[key] = outcomes.get(key, 0) + 1
    assert pixels == original
    print(json.dumps({{"calls": n, "outcomes": outcomes}}))
"""


def sweep(library: Path, encoder: str, image: str, burst: int = 1, fresh_thread: bool = False):
    child = run_with_failing_malloc(
        library,
        SWEEP.format(
            encoder=ENCODERS[encoder], image=image, burst=burst, fresh_thread=fresh_thread
        ),
    )
    assert child.returncode == 0, child.stderr[-2000:]
    result = json.loads(child.stdout)
    return result["calls"], {
        tuple(key.split(" | ")): count for key, count in result["outcomes"].items()
    }


def assert_memory_error_or_whole(outcomes: dict[tuple[str, str], int]) -> None:
    unexpected = {
        key
        for key in outcomes
        if key[0] != "whole" and not key[0].startswith("MemoryError: out of memory")
    }
    assert not unexpected, outcomes


@skip_fault_injection_if_sanitized
@pytest.mark.parametrize("encoder", ENCODERS)
@pytest.mark.parametrize("image", SWEPT_IMAGES.values(), ids=SWEPT_IMAGES.keys())
def test_every_failed_allocation_gives_memory_error(
    failing_malloc: Path, encoder: str, image: str
) -> None:
    calls, outcomes = sweep(failing_malloc, encoder, image)
    assert_memory_error_or_whole(outcomes)
    assert calls > 10


@skip_fault_injection_if_sanitized
@pytest.mark.parametrize("encoder", ENCODERS)
@pytest.mark.parametrize("burst", [1, 2, 3, 4])
def test_bursts_of_failures_on_a_fresh_thread_give_memory_error(
    failing_malloc: Path, encoder: str, burst: int
) -> None:
    calls, outcomes = sweep(
        failing_malloc, encoder, SWEPT_IMAGES["bands-40x28"], burst=burst, fresh_thread=True
    )
    assert_memory_error_or_whole(outcomes)
    assert calls > 10


@skip_fault_injection_if_sanitized
@pytest.mark.parametrize("encoder", ENCODERS)
def test_a_failed_sort_buffer_gives_another_whole_stream(
    failing_malloc: Path, encoder: str
) -> None:
    # libsixel's median cut sorts with glibc's qsort, which takes a merge buffer from
    # malloc and, when that fails, sorts in place instead: equal colours may then come
    # out in another order, and so may the palette. No allocator hook sees that
    # allocation. Only there may the stream differ, and it is still a whole stream of
    # the picture.
    image = "__import__('random').Random(3).randbytes(64 * 64 * 3), 64, 64"
    _, outcomes = sweep(failing_malloc, encoder, image)
    others = {key: count for key, count in outcomes.items() if key[0] == "other stream"}
    assert others, outcomes
    assert {where for _, where in others} == {"libc.so.6"}, outcomes
    assert_memory_error_or_whole({k: v for k, v in outcomes.items() if k not in others})


@skip_fault_injection_if_sanitized
@pytest.mark.parametrize(
    ("encoder", "least_failures"), [("tavrine_ext", 600), ("bands", 40), ("faithful", 40)]
)
def test_failed_calls_leak_nothing(failing_malloc: Path, encoder: str, least_failures: int) -> None:
    # Calls that each lose one allocation, in libsixel's tables, nodes and buffers
    # (hundreds of them in tavrine_ext) or the band writer's: if the unwinding kept
    # any block, the heap in use (glibc's count of allocated bytes) and resident
    # memory would grow by it.
    child = run_with_failing_malloc(
        failing_malloc,
        f"""
        import os
        {ENCODERS[encoder]}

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
                    encode(pixels, width, height)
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
    assert failed > least_failures
    # A lost pixel copy would be 180000 bytes a call; a lost band node, 40.
    assert heap_growth < 16384, heap_growth
    # Under emulation resident memory also holds qemu's translations of the code, which
    # grow as the sweeps reach new paths; the heap's count is the guest's own there.
    assert EMULATED or resident_growth < 1 << 20, resident_growth
