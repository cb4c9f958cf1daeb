#!/usr/bin/env bash
# Remakes docs/xterm.png: the command run in a real xterm on a virtual screen.
set -euo pipefail
source "$(dirname "$0")/common.sh"

"$ROOT/scripts/setup.sh"
tavrine="$(venv_path 3.12)/bin/tavrine"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

Xvfb :77 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null &
sleep 1
DISPLAY=:77 xterm -ti vt340 -xrm 'XTerm*numColorRegisters: 256' -geometry 90x34+0+0 \
    -fa Monospace -fs 10 -e sh -c "
        printf '$ tavrine\n'; '$tavrine'
        printf '$ tavrine tests/data/coffee.png\n'; '$tavrine' '$ROOT/tests/data/coffee.png'
        printf '$ '; touch '$work/done'; sleep 60" &
for _ in $(seq 100); do [ -e "$work/done" ] && break; sleep 0.1; done
sleep 1
DISPLAY=:77 import -window root -crop 640x470+0+0 "$ROOT/docs/xterm.png"
log "wrote docs/xterm.png"
