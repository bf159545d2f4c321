#!/usr/bin/env bash
# Builds what is missing into build/run and starts the normal application; arguments are passed
# on (for example --show-settings). SPENDLARK_RUN_JOBS limits the parallel build (default: all
# processors).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/run
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPENDLARK_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "${SPENDLARK_RUN_JOBS:-$(nproc)}" --target spendlark

exec "$build/Spendlark/spendlark" "$@"
