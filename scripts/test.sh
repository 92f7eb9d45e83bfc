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
# The suite runs with a temporary directory of its own, which must be empty again afterwards:
# whatever a test, or a process it started, leaves there fails the run. Others may pass through
# it (mode 0711): a test runs a client under another uid, which must reach the socket.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 0711 "$scratch"
TMPDIR=$scratch ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
if [ -n "$(ls -A "$scratch")" ]; then
  echo "the test suite left this behind in its temporary directory:" >&2
  (cd "$scratch" && find . -mindepth 1 -maxdepth 2 | sort >&2)
  exit 1
fi
