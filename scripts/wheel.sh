#!/usr/bin/env bash
# `make wheel`: the self-contained stable-ABI wheels in dist/, one for x86-64
# Linux built natively and one for aarch64 Linux cross-built from it, and the
# sdist.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/cross.sh"

ensure_system_packages "${SYSTEM_PACKAGES[@]}"
native=$(build_repaired_wheel)
echo "$native"
build_aarch64_wheel "$native"
