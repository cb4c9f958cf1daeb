#!/usr/bin/env bash
# The aarch64 wheel under emulation. Builds both wheels as `make wheel` does,
# installs the aarch64 one for an arm64 CPython 3.13 from Debian 13 that
# qemu-user runs, and checks it two ways: its streams beside the x86-64
# wheel's, byte for byte (tests/test_aarch64.py, run natively with the x86-64
# wheel installed), then the suite itself under emulation. Arguments go to
# both pytest runs.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/cross.sh"

ensure_system_packages "${SYSTEM_PACKAGES[@]}"
ensure_emulation
native=$(build_repaired_wheel)
aarch64=$(build_aarch64_wheel "$native")
root=$(ensure_arm64_python)
log "making an aarch64 venv with the aarch64 wheel"
make_aarch64_venv "$root" "$aarch64"
install_wheel 3.12 "$native"
export QEMU_LD_PREFIX=$root
cd "$ROOT"

log "comparing the aarch64 wheel's streams with the x86-64 wheel's"
TAVRINE_AARCH64_PYTHON="$(venv_path aarch64)/bin/python" \
    "$(venv_path 3.12)/bin/python" -m pytest tests/test_aarch64.py "$@"

# Under emulation, what emulation proves: the tests that call into the compiled
# modules (arguments, limits, threads, the memory-failure sweeps), and the smoke tests
# of the command and show(). The pure-Python rest is the same bytecode on every
# machine, tested natively by `make test`; tests/conftest.py says which test is which.
# Only the files holding such tests are handed over, found by a native collection in
# seconds: the emulated interpreter takes minutes to import the others' libraries, once
# in every worker. Each worker is an emulated interpreter of its own, so the run takes
# every core. The fault-injection shim is built for aarch64, to be preloaded into the
# emulated interpreter.
EMULATED="compiled or smoke"
mapfile -t files < <("$(venv_path 3.12)/bin/python" -m pytest -p no:cacheprovider --collect-only -q \
    -m "$EMULATED" --ignore=tests/test_aarch64.py | sed -n 's/::.*//p' | sort -u)
log "testing the aarch64 wheel under emulation"
TAVRINE_EMULATED=1 CC=aarch64-linux-gnu-gcc "$(venv_path aarch64)/bin/python" -m pytest -p no:cacheprovider \
    -n "${TAVRINE_TEST_WORKERS:-auto}" -m "$EMULATED" "$@" "${files[@]}"
