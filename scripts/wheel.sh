#!/usr/bin/env bash
# `make wheel`: one self-contained stable-ABI wheel in dist/.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_system_packages "${SYSTEM_PACKAGES[@]}"
build_repaired_wheel
