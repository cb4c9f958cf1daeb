#!/usr/bin/env bash
# Pictures inside tmux in a real kitty, drawn in kitty's Unicode placeholders: Debian 13's
# kitty 0.41.1 and tmux 3.5a in a chroot, on an Xvfb display of this script's own, running
# this tree's installed build (`make test` installs it in .venv-3.12). The chroot, as root
# (debootstrap's default mirror):
#   debootstrap --variant=minbase trixie /srv/trixie-terminals
#   chroot /srv/trixie-terminals sh -c 'apt-get update && apt-get install -y \
#     --no-install-recommends kitty tmux fonts-dejavu-core libgl1-mesa-dri libglx-mesa0 \
#     libgl1 libegl1 dbus xauth && dbus-uuidgen --ensure=/etc/machine-id'
# A screenshot of each step goes to OUT:
#   still            a picture, the text printed after it below
#   redraw           the outer screen erased behind tmux's back, then tmux's redraw
#   other-window     another tmux window shown ...
#   window-back      ... and this one again
#   copy-mode        the picture scrolled out of the pane, then back in copy mode
#   animation-1, -2  two moments of an animation playing in place
#   split            two panes side by side, each with its own picture, after a redraw
#   grid             two files in a grid, their names under them
#   python           show(), a matplotlib figure and a figure redrawn live
# With RGB=1, tmux is told its client shows 24-bit colour (Debian 13's xterm-kitty entry
# does not say so), and the image ids go in 24-bit colour rather than in one of 256; the
# screenshots are then named placeholders-rgb-*. A manual check, to be looked at: CI has no
# chroot.
#
#   scripts/kitty-placeholders.sh [OUT]     (CHROOT, SCREEN, RGB from the environment)
set -euo pipefail
source "$(dirname "$0")/common.sh"

CHROOT=${CHROOT:-/srv/trixie-terminals}
SCREEN=${SCREEN:-47}
OUT=$(realpath -m "${1:-$ROOT/build/kitty-placeholders}")
VENV=$(venv_path 3.12)
NAME=placeholders${RGB:+-rgb}
# The work files, as the chroot sees them and as the host does.
WORK=/tmp/tavrine-placeholders
HOST_WORK=$CHROOT$WORK

[ -x "$CHROOT/usr/bin/kitty" ] || { echo "no kitty in $CHROOT: see this script's first lines" >&2; exit 1; }
[ -x "$VENV/bin/tavrine" ] || { echo "no build in $VENV: run make test first" >&2; exit 1; }
[ ! -e "/tmp/.X11-unix/X$SCREEN" ] || { echo "display :$SCREEN is taken; SCREEN=N picks another" >&2; exit 1; }

# What this script mounted and started, undone in reverse when it ends, however it ends.
mounted=()
xvfb=
kitty=
finish() {
    local index
    [ -z "$kitty" ] || kill "$kitty" 2>/dev/null || true
    chroot "$CHROOT" tmux -L tavrine-placeholders kill-server 2>/dev/null || true
    [ -z "$kitty" ] || wait "$kitty" 2>/dev/null || true
    [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true; }
    for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
        umount -R "${mounted[index]}" || echo "could not unmount ${mounted[index]}" >&2
    done
}
trap finish EXIT

# Mounts `what` on the chroot's `where` unless something is mounted there already (another
# run's, left to it).
mount_once() {
    local where=$CHROOT$1
    shift
    mountpoint -q "$where" && return 0
    mkdir -p "$where"
    mount "$@" "$where"
    mounted+=("$where")
}
mount_once /proc -t proc proc
mount_once /dev --bind /dev
mount_once /dev/pts --bind /dev/pts
# The host's files, for its build: recursive, so that its /proc is there too.
mount_once /host --rbind /
mount --make-rslave "$CHROOT/host"

Xvfb ":$SCREEN" -screen 0 1100x720x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
mount_once /tmp/.X11-unix --bind /tmp/.X11-unix
waited=0
until [ -e "/tmp/.X11-unix/X$SCREEN" ]; do
    ((waited++ < 100)) || { echo "Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done

rm -rf "$HOST_WORK"
mkdir -p "$HOST_WORK/bin" "$OUT"
# The host's build asks tmux about its pane with the host's tmux, which cannot reach the
# chroot's server: it is handed the chroot's.
printf '#!/bin/sh\nexec %q %q tmux "$@"\n' "$(command -v chroot)" "$CHROOT" >"$HOST_WORK/bin/tmux"
chmod +x "$HOST_WORK/bin/tmux"
cat >"$HOST_WORK/tmux.conf" <<'EOF'
set -g allow-passthrough on
set -g history-limit 5000
set -g default-command "env PS1='$ ' sh"
EOF
[ -z "${RGB:-}" ] || echo "set -as terminal-features 'xterm-kitty:RGB'" >>"$HOST_WORK/tmux.conf"
cat >"$HOST_WORK/session.sh" <<EOF
exec tmux -L tavrine-placeholders -f $WORK/tmux.conf new-session -s demo
EOF
"$VENV/bin/python" - "$HOST_WORK/spinner.gif" <<'EOF'
import sys
from PIL import Image, ImageDraw

# A slice going round a dial on navy blue, four frames of a second.
frames = []
for step in range(4):
    frame = Image.new("RGB", (160, 160), (30, 30, 60))
    draw = ImageDraw.Draw(frame)
    draw.ellipse((10, 10, 150, 150), outline=(240, 240, 240), width=6)
    draw.pieslice((20, 20, 140, 140), step * 90, step * 90 + 80, fill=(250, 170, 40))
    frames.append(frame)
frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:], duration=1000, loop=0)
EOF
cat >"$HOST_WORK/figures.py" <<'EOF'
import sys

import matplotlib

matplotlib.use("tavrine")
import matplotlib.pyplot as plt
import numpy as np

import tavrine

tavrine.show(sys.argv[1], width=200)
print("show() above; a figure below:")
plt.figure(figsize=(3, 2), layout="constrained")
plt.plot(np.sin(np.linspace(0, 6, 50)))
plt.show()
print("a figure redrawn live:")
plt.ion()
figure, axes = plt.subplots(figsize=(3, 2), layout="constrained")
for step in range(12):
    axes.clear()
    axes.bar(range(4), [(step + k) % 5 for k in range(4)], color="C1")
    plt.pause(0.05)
print("done")
EOF

DATA=$ROOT/tests/data
TAVRINE="chroot /host env PATH=$HOST_WORK/bin:/usr/bin:/bin $VENV/bin/tavrine"
PYTHON="chroot /host env PATH=$HOST_WORK/bin:/usr/bin:/bin $VENV/bin/python"
T=(chroot "$CHROOT" tmux -L tavrine-placeholders)

chroot "$CHROOT" env DISPLAY=":$SCREEN" LIBGL_ALWAYS_SOFTWARE=1 HOME=/tmp LANG=C.UTF-8 \
    kitty --config NONE -o linux_display_server=x11 -o initial_window_width=1100 \
    -o initial_window_height=720 -o remember_window_size=no sh "$WORK/session.sh" \
    >"$OUT/kitty.log" 2>&1 &
kitty=$!

# Waits for a file the pane's command makes when it is done.
wait_for() {
    local waited=0
    until [ -e "$HOST_WORK/$1" ]; do
        ((waited++ < 600)) || { echo "timed out waiting for $1" >&2; exit 1; }
        sleep 0.1
    done
}
# Types a command into a pane, which makes the file `done-N` once it is through.
steps=0
run() {
    local pane=$1
    shift
    steps=$((steps + 1))
    "${T[@]}" send-keys -t "$pane" "$*; touch $WORK/done-$steps" Enter
    wait_for "done-$steps"
}
# The screen once kitty has drawn it: the same in three screenshots running.
shot() {
    local last= now alike=0 tries=0
    while ((alike < 2)); do
        import -display ":$SCREEN" -window root "$OUT/next.png"
        now=$(sha256sum <"$OUT/next.png")
        if [ "$now" = "$last" ]; then alike=$((alike + 1)); else alike=0; fi
        ((tries++ < 60)) || { echo "the screen did not settle for $1" >&2; break; }
        last=$now
        sleep 0.2
    done
    mv "$OUT/next.png" "$OUT/$NAME-$1.png"
    log "$NAME-$1.png"
}
# Whether the screenshot on standard input shows a patch of the animation's navy.
shows_navy() {
    "$VENV/bin/python" -c '
import sys
import numpy as np
from PIL import Image
pixels = np.asarray(Image.open(sys.stdin.buffer).convert("RGB")).astype(int)
sys.exit(0 if (np.abs(pixels - (30, 30, 60)).max(axis=2) < 8).sum() > 2000 else 1)'
}

waited=0
until "${T[@]}" has-session -t demo 2>/dev/null; do
    ((waited++ < 300)) || { echo "tmux did not start in kitty" >&2; exit 1; }
    sleep 0.1
done
run demo:0 "clear; tmux clear-history; $TAVRINE --detect | grep -e chosen -e terminal; $TAVRINE --size 50x15 --upscale $DATA/coffee.png; echo text after the picture"
shot still
# What another program may do: the terminal beyond tmux erased; then tmux redraws.
run demo:0 "printf '\\033Ptmux;\\033\\033[2J\\033\\\\'; tmux refresh-client"
shot redraw
"${T[@]}" new-window -t demo:1
run demo:1 "echo another window"
shot other-window
"${T[@]}" select-window -t demo:0
shot window-back
run demo:0 "seq 1 40"
"${T[@]}" copy-mode -t demo:0
"${T[@]}" send-keys -t demo:0 -X history-top
shot copy-mode
"${T[@]}" send-keys -t demo:0 -X cancel
# Played for five seconds: two moments of it, each a frame of its own, once the dial's
# navy shows.
"${T[@]}" send-keys -t demo:0 "clear; $TAVRINE --duration 5 $HOST_WORK/spinner.gif; touch $WORK/played" Enter
waited=0
until import -display ":$SCREEN" -window root png:- | shows_navy; do
    ((waited++ < 100)) || { echo "the animation did not show" >&2; exit 1; }
done
shot animation-1
first=$(sha256sum <"$OUT/$NAME-animation-1.png")
until [ "$(import -display ":$SCREEN" -window root png:- | sha256sum)" != "$first" ]; do :; done
shot animation-2
wait_for played
"${T[@]}" new-window -t demo:2
"${T[@]}" split-window -h -t demo:2
# Each drawn from its pane while it is the active one, which the terminal's answers
# reach.
"${T[@]}" select-pane -t demo:2.0
run demo:2.0 "$TAVRINE $DATA/coffee.png"
"${T[@]}" select-pane -t demo:2.1
run demo:2.1 "$TAVRINE $DATA/astronaut.png"
"${T[@]}" select-window -t demo:0
"${T[@]}" select-window -t demo:2
"${T[@]}" refresh-client
shot split
"${T[@]}" new-window -t demo:3
run demo:3 "$TAVRINE --grid 2 --title $DATA/coffee.png $DATA/astronaut.png"
shot grid
"${T[@]}" new-window -t demo:4
run demo:4 "$PYTHON $HOST_WORK/figures.py $DATA/coffee.png"
shot python
