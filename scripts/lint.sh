#!/usr/bin/env bash
# ruff for the Python files, clang-format for the C and C++ files.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_system_packages clang-format
ensure_venv 3.12
venv=$(venv_path 3.12)
"$venv/bin/python" -m pip install -q "ruff>=0.6,<1"
cd "$ROOT"
"$venv/bin/ruff" check .
"$venv/bin/ruff" format --check .
git ls-files -co --exclude-standard '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
