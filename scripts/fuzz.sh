#!/usr/bin/env bash
# `make fuzz`: a bounded coverage-guided run of atheris over sixel_encode_bytes, with
# the extension built by clang with AddressSanitizer and libFuzzer's coverage
# counters. The corpus grows in tests/fuzz/corpus; a crash is written to
# tests/fuzz/crashes, which the test suite replays. FUZZ_SECONDS bounds the run.
set -euo pipefail
source "$(dirname "$0")/common.sh"

ensure_system_packages "${SYSTEM_PACKAGES[@]}" clang
wheel=$(CC=clang CXX=clang++ build_sanitized_wheel fuzz address,fuzzer-no-link)
ensure_venv 3.12 fuzz
venv=$(venv_path fuzz)
"$venv/bin/python" -m pip install -q "atheris>=2.3"
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"

log "fuzzing for ${FUZZ_SECONDS:-60} seconds"
cd "$ROOT/tests/fuzz"
# atheris ships an ASan runtime with libFuzzer linked in; the interpreter's own
# allocations would all count as leaks, so leak checking is off here and is the
# job of `make sanitize`.
LD_PRELOAD="$("$venv/bin/python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so" \
ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1" \
    "$venv/bin/python" fuzz.py corpus -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 \
    -artifact_prefix=crashes/ -print_final_stats=1
