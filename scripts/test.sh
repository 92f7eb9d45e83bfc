#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#   GM_BUILD_DIR   build folder (default build)
#   GM_CMAKE_ARGS  extra CMake arguments, e.g. "-DGM_SANITIZE=ON -DCMAKE_CXX_COMPILER=clang++"
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${GM_BUILD_DIR:-build}
jobs=$(nproc)
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja ${GM_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
