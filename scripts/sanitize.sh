#!/usr/bin/env bash
# `make sanitize`: the test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, their runtimes preloaded into the interpreter.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_system_packages "${SYSTEM_PACKAGES[@]}"
wheel=$(build_sanitized_wheel sanitize address,undefined)
ensure_venv 3.12 sanitize
install_wheel sanitize "$wheel"
venv=$(venv_path sanitize)
logs="$ROOT/build/sanitize-logs"

rm -rf "$logs" && mkdir -p "$logs"
log "testing the sanitized build"
# The tests that reach the compiled code, and the smoke tests of the command and show()
# through it; the pure-Python rest would only time the sanitizers' runtime. On every
# core, as none of them needs a real terminal.
cd "$ROOT"
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
PYTHONMALLOC=malloc \
ASAN_OPTIONS="detect_leaks=1:log_path=$logs/asan" \
LSAN_OPTIONS="exitcode=0" \
UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/ubsan" \
TAVRINE_SANITIZED=1 \
    "$venv/bin/python" -m pytest -p no:cacheprovider -n "${TAVRINE_TEST_WORKERS:-auto}" \
        -m "compiled or smoke" "$@"
"$venv/bin/python" "$ROOT/scripts/sanitizer_report.py" "$logs"
