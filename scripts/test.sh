#!/usr/bin/env bash
# Builds the wheel once with Python 3.12 and runs the test suite with it under
# 3.12 and then, the very same file, under 3.13: one stable-ABI build serves both.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_system_packages "${SYSTEM_PACKAGES[@]}"
wheel=$(build_wheel)
for version in 3.12 3.13; do
    ensure_venv "$version"
    install_wheel "$version" "$wheel"
    log "testing under Python $version"
    (cd "$ROOT" && "$(venv_path "$version")/bin/python" -m pytest "$@")
done
