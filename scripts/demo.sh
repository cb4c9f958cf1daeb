#!/usr/bin/env bash
# Sets everything up, then prints the built-in demo picture with the command.
set -euo pipefail
source "$(dirname "$0")/common.sh"

"$ROOT/scripts/setup.sh"
"$(venv_path 3.12)/bin/tavrine"
