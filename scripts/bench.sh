#!/usr/bin/env bash
# Builds the benchmarks in Release (link-time optimised) and runs them; the target ratios are
# printed at the end. Extra arguments go to the benchmark binary, e.g. --benchmark_filter=Uniquer.
#   GM_BUILD_DIR   build folder (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${GM_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGM_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target glyphmill_bench
"$build/bench/glyphmill_bench" "$@"
