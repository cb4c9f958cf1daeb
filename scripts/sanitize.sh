#!/usr/bin/env bash
# `make sanitize`: the test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, their runtimes preloaded into the interpreter.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_system_packages "${SYSTEM_PACKAGES[@]}"
ensure_venv 3.12
venv="$ROOT/.venv-sanitize"
wheel_dir="$ROOT/build/sanitize-wheel"
logs="$ROOT/build/sanitize-logs"

log "building tavrine_ext with -fsanitize=address,undefined"
rm -rf "$wheel_dir"
"$(venv_path 3.12)/bin/python" -m pip wheel -q --no-deps -w "$wheel_dir" \
    -C cmake.define.TAVRINE_SANITIZE=address,undefined -C build-dir="$ROOT/build/sanitize" "$ROOT"
[ -x "$venv/bin/python" ] || "$(find_python 3.12)" -m venv "$venv"
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel_dir"/tavrine-*.whl
"$venv/bin/python" -m pip install -q "$(ls "$wheel_dir"/tavrine-*.whl)[test]"

rm -rf "$logs" && mkdir -p "$logs"
log "testing the sanitized build"
# The distribution tests build and install wheels of their own, not this one.
cd "$ROOT"
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
PYTHONMALLOC=malloc \
ASAN_OPTIONS="detect_leaks=1:log_path=$logs/asan" \
LSAN_OPTIONS="exitcode=0" \
UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/ubsan" \
TAVRINE_SANITIZED=1 \
    "$venv/bin/python" -m pytest -p no:cacheprovider --ignore=tests/test_wheel.py "$@"
"$venv/bin/python" "$ROOT/scripts/sanitizer_report.py" "$logs"
