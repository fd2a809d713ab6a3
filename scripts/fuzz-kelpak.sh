#!/usr/bin/env bash
# Fuzzes the KelPak archive reader for the given number of seconds (default 60).
#   scripts/fuzz-kelpak.sh [seconds]
# Uses the sanitizer build (build-sanitize, made by scripts/test-kelpak-sanitized.sh
# or here when missing). Seeds come from archives packed by kelpak-pack; new
# inputs stay in build-sanitize/fuzz-corpus, crashes in build-sanitize/fuzz-crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build-sanitize
fuzzer="$build/tests/kelpak/fuzz/fuzz_kelpak_reader"
packer="$build/tools/kelpak-pack/kelpak-pack"

if [ ! -x "$fuzzer" ] || [ ! -x "$packer" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELSHELL_LIBRARY_ONLY=ON -DKELSHELL_SANITIZE=ON -DKELSHELL_FUZZ=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target fuzz_kelpak_reader kelpak-pack
fi

corpus="$build/fuzz-corpus"
crashes="$build/fuzz-crashes"
mkdir -p "$corpus" "$crashes"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Seed archives: a few small packages with raw, compressed and empty members
# (the packer takes a package folder, the one holding wrapper/wrapper/index.html).
seeds="$(mktemp -d)"
trap 'rm -rf "$seeds"' EXIT
site="$seeds/site/wrapper/wrapper"
mkdir -p "$site/pages" "$site/media" "$site/empty"
for i in $(seq 1 40); do echo "<p>lesson $i answer $i</p>"; done >"$site/index.html"
printf 'var score = 0;\n' >"$site/pages/App.js"
printf 'PNG\x00\x01\x02' >"$site/media/pic.png"
: >"$site/pages/none.txt"
one="$seeds/one/wrapper/wrapper"
mkdir -p "$one"
: >"$one/index.html"
printf 'x' >"$one/a.mp3"
"$packer" "$seeds/site" "$corpus/seed-site.kelpak"
"$packer" "$seeds/one" "$corpus/seed-one.kelpak"

"$fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$crashes/" -print_final_stats=1 "$corpus"
