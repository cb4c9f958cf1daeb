"""Sizes libsixel cannot take and memory that runs out: a clear exception or the whole
stream, never a crash. Each case runs in a child interpreter, so a crash fails the test
instead of ending the suite."""

from __future__ import annotations

import json

import pytest
from conftest import run_python, skip_if_sanitized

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


@skip_if_sanitized
def test_scarce_memory_gives_memory_error_or_the_whole_stream() -> None:
    # The address space is capped a little above what the interpreter already
    # holds, in steps that make each allocation of a call fail in turn: the
    # pixel copy, libsixel's own tables, and the growth of the output.
    child = run_python(
        """
        import json, os, resource
        import tavrine_ext

        width, height = 300, 200
        pixels = bytes(((i * 2654435761) >> 13) & 0xFF for i in range(width * height * 3))
        whole = tavrine_ext.sixel_encode_bytes(pixels, width, height)
        page = os.sysconf("SC_PAGE_SIZE")
        outcomes = {}
        for budget in range(0, 4 << 20, 32 << 10):
            in_use = int(open("/proc/self/statm").read().split()[0]) * page
            resource.setrlimit(resource.RLIMIT_AS, (in_use + budget, resource.RLIM_INFINITY))
            try:
                stream = tavrine_ext.sixel_encode_bytes(pixels, width, height)
                outcome = "whole" if stream == whole else "wrong stream"
            except MemoryError as error:
                outcome = "MemoryError: " + str(error)
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        print(json.dumps(outcomes))
        """,
        timeout=600,
    )
    assert child.returncode == 0, child.stderr
    outcomes = json.loads(child.stdout)
    assert "wrong stream" not in outcomes
    assert outcomes.get("whole", 0) > 0
    assert any(outcome.startswith("MemoryError") for outcome in outcomes), outcomes
