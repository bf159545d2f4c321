#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz) and runs each for a few seconds
# over a scratch copy of its seed corpus in fuzz/corpus/<target>. Exits non-zero on any
# crash, leak, sanitizer report or time-out.
#   FUZZ_SECONDS  run time per target (default 5)
#   FUZZ_JOBS     build parallelism (default: all processors)
#   FUZZ_BUILD    build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-5}
jobs=${FUZZ_JOBS:-$(nproc)}
build=${FUZZ_BUILD:-build-fuzz}
targets=(fuzz_envelopes fuzz_iso8601 fuzz_safe_summary)
# Largest input per target. The JSON target needs room for nesting past the decoder's limit
# (its seeds hold such texts); libFuzzer's default of 4,096 bytes could never reach it.
declare -A max_len=([fuzz_envelopes]=262144 [fuzz_iso8601]=4096 [fuzz_safe_summary]=4096)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSPENDLARK_FUZZ=ON -DSPENDLARK_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/fuzz-artifacts"

status=0
for target in "${targets[@]}"; do
  echo "== fuzz $target (${seconds}s)"
  # The seed corpus stays untouched; new inputs go to the scratch copy.
  cp -r "fuzz/corpus/$target" "$scratch/$target"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
      -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-" \
      "$scratch/$target" >"$scratch/$target.log" 2>&1; then
    tail -n 60 "$scratch/$target.log"
    echo "!! $target failed; reproducer in $build/fuzz-artifacts/" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$scratch/$target.log" || true
  fi
done
exit "$status"
