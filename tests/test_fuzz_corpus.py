"""Replays the fuzzer's corpus and every crash it ever found, in a child interpreter so
that a crash fails the test instead of ending the suite. `make fuzz` writes a crash to
tests/fuzz/crashes/; it stays there as a regression test once the fault is mended."""

from __future__ import annotations

from pathlib import Path

from conftest import run_python

FUZZ = Path(__file__).parent / "fuzz"


def test_corpus_and_crashes_replay_cleanly() -> None:
    inputs = sorted((FUZZ / "corpus").iterdir()) + sorted((FUZZ / "crashes").glob("crash-*"))
    assert len(inputs) >= 5
    child = run_python(
        f"""
        import sys
        from pathlib import Path
        sys.path.insert(0, {str(FUZZ)!r})
        from target import run_one
        for path in {[str(p) for p in inputs]!r}:
            run_one(Path(path).read_bytes())
        print("replayed", {len(inputs)})
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["replayed", str(len(inputs))]
