#!/usr/bin/env bash
# The archive library built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer: its tests, then a short fuzzing run of its reader.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-sanitize
jobs="$(nproc)"

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELSHELL_LIBRARY_ONLY=ON -DKELSHELL_SANITIZE=ON -DKELSHELL_FUZZ=ON >/dev/null
cmake --build "$build" -j"$jobs"

ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$build" --output-on-failure -j"$jobs" -L kelpak

./scripts/fuzz-kelpak.sh "${KELPAK_FUZZ_SECONDS:-60}"
