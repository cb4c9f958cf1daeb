#!/usr/bin/env bash
# `make bench`: installs what the benchmark compares against, compiles the C
# floor, runs bench/run.py, then counts instructions of the module's call and of
# the C floor's with callgrind.
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

ensure_system_packages "${SYSTEM_PACKAGES[@]}" python3-skimage chafa libsixel-bin valgrind time
"$ROOT/scripts/setup.sh"
venv=$(venv_path 3.12)
"$venv/bin/python" -m pip install -q "matplotlib>=3.8" numpy "rich>=13"
# libsixel's own ctypes binding, when it installs; the benchmark goes on without it.
peer=()
"$venv/bin/python" -m pip install -q libsixel-python >/dev/null 2>&1 && peer=(--libsixel-python)

harness="$ROOT/build/bench-harness"
mkdir -p "$ROOT/build"
cc -O2 -o "$harness" "$ROOT/bench/harness.c" $(pkg-config --cflags --libs libsixel)
"$venv/bin/python" "$ROOT/bench/run.py" --harness "$harness" "${peer[@]}" "$@"
"$venv/bin/python" "$ROOT/bench/instructions.py" --harness "$harness"
# kitty's and iTerm2's ways beside sixel, and text cells; its own section of results.md.
"$venv/bin/python" "$ROOT/bench/ways.py"
# Text cells against chafa's, rendered back to pixels, and a full screen's time.
"$venv/bin/python" "$ROOT/bench/cells.py"
# A grid drawn a picture per row or as one picture, in xterm and kitty under Xvfb.
"$venv/bin/python" "$ROOT/bench/grid.py"
# Live figures redrawn in a sixel xterm and in kitty under Xvfb; its own section too.
"$venv/bin/python" "$ROOT/bench/live.py"
# A picture in a Rich Live: the bytes and time of a refresh; its own section too.
"$venv/bin/python" "$ROOT/bench/rich_live.py"
# Sixel colours: streams decoded by sixel2png against their sources, the faithful
# palette beside libsixel's and chafa's, and its encoding time; its own section too.
"$venv/bin/python" "$ROOT/bench/fidelity.py"
