#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: a plain build,
# the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}  # the machine may be shared: JOBS=4 scripts/test.sh
export FUZZ_JOBS=${FUZZ_JOBS:-$jobs}

scripts/install-deps.sh

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSPENDLARK_SANITIZE=ON -DSPENDLARK_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$jobs"

if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh
fi

echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"
echo "== release build"
ctest --test-dir build/release --output-on-failure -j "$jobs"
