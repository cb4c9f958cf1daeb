"""Every test module says what it tests, so that each runs where it proves something."""

from __future__ import annotations

from pathlib import Path

from conftest import MODULE_KINDS


def test_every_test_module_is_given_a_kind() -> None:
    # Collection refuses a module it finds unlisted; this also catches one left out of a
    # run (as the distribution tests are under emulation) and a name that is stale.
    on_disk = {path.name for path in Path(__file__).parent.glob("test_*.py")}
    assert set(MODULE_KINDS) == on_disk
