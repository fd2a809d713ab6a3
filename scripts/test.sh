#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs="$(nproc)"
# A configured build/ configures itself again when a CMakeLists.txt changed;
# configuring it anyway would rewrite generated files and relink the program.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$jobs"

# The archive library once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# with a short fuzzing run of its reader.
# Run through bash, so that a lost executable bit cannot skip it; a missing
# script fails the run.
bash scripts/test-kelpak-sanitized.sh

# The web engine refuses to run as root with its sandbox on; tests only.
export QTWEBENGINE_DISABLE_SANDBOX=1
ctest --test-dir build --output-on-failure -j"$jobs"
