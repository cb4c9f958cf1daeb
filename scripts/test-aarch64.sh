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

# Left out under emulation: the distribution tests, which build and install
# wheels for this machine; the terminal tests and those in a real xterm or kitty,
# whose pty dialogue, time bounds and screenshots taken while a picture plays
# measure the emulator; and Ctrl-C, which watches the
# command's signal dispositions, and qemu-user keeps handlers of its own for
# every signal. The fault-injection shim is built for aarch64, to be preloaded
# into the emulated interpreter.
log "testing the aarch64 wheel under emulation"
CC=aarch64-linux-gnu-gcc "$(venv_path aarch64)/bin/python" -m pytest -p no:cacheprovider \
    --ignore=tests/test_wheel.py --ignore=tests/test_aarch64.py --ignore=tests/test_terminal.py \
    --ignore=tests/test_xterm.py --ignore=tests/test_kitty.py -k "not xterm" \
    --deselect=tests/test_live.py::test_ten_pauses_leave_one_picture_of_the_last_frame \
    --deselect=tests/test_cli.py::test_ctrl_c_ends_a_long_encode_at_once \
    "$@"
