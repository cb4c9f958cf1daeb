#!/usr/bin/env bash
# Sets everything up, then prints the demo picture as sixel.
set -euo pipefail
source "$(dirname "$0")/common.sh"

"$ROOT/scripts/setup.sh"
"$(venv_path 3.12)/bin/python" "$ROOT/scripts/demo.py"
