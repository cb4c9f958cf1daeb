#!/usr/bin/env bash
# Builds the wheel once with Python 3.12 and runs the test suite with it under
# 3.12 and then, the very same file, under 3.13: one stable-ABI build serves
# both. The first run also checks the repaired wheel and the sdist, each in a
# fresh 3.13 venv of its own, so the second leaves those tests out. Each run is
# parallel but for the tests marked `serial` (pytest_in_two_passes).
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_system_packages "${SYSTEM_PACKAGES[@]}"
repaired=$(build_repaired_wheel)
plain=$(ls "$WHEEL_DIR"/tavrine-*.whl)
other_python=$(find_python 3.13)
sdist=$(ls "$ROOT"/dist/tavrine-*.tar.gz)
cd "$ROOT"

install_wheel 3.12 "$plain"
log "testing under Python 3.12"
TAVRINE_REPAIRED_WHEEL=$repaired TAVRINE_SDIST=$sdist TAVRINE_OTHER_PYTHON=$other_python \
    pytest_in_two_passes "$(venv_path 3.12)/bin/python" "$@"

ensure_venv 3.13
install_wheel 3.13 "$plain"
log "testing the same wheel under Python 3.13"
pytest_in_two_passes "$(venv_path 3.13)/bin/python" --ignore=tests/test_wheel.py "$@"
