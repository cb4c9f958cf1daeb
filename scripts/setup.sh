#!/usr/bin/env bash
# Everything `make demo` and `make test` need on a fresh Debian machine:
# system packages, a Python 3.12 venv, the wheel built and installed into it.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_system_packages "${SYSTEM_PACKAGES[@]}"
wheel=$(build_wheel)
install_wheel 3.12 "$wheel"
