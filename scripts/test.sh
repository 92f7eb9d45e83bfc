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
status=0
TMPDIR=$scratch ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 \
  --output-junit test-report.xml || status=$?
python3 scripts/skipped_tests.py "$build/test-report.xml"
[ "$status" = 0 ] || exit "$status"
# Every suite also passes when repeated in one process: state a test leaves in the process
# (caches, environment, files) must not decide the next round.
repeat_log="$build/repeat.log"
: >"$repeat_log"
find "$build" -name 'gm_*_tests' -type f -perm -u+x -print0 \
  | TMPDIR=$scratch xargs -0 -P "$jobs" -I{} sh -c \
      '"$1" --gtest_repeat=2 --gtest_brief=1 >"$1.repeat.log" 2>&1 ||
         { echo "$1 fails when repeated:"; tail -n 30 "$1.repeat.log"; } >>"$2"' \
      sh {} "$repeat_log"
if [ -s "$repeat_log" ]; then
  cat "$repeat_log" >&2
  exit 1
fi
if [ -n "$(ls -A "$scratch")" ]; then
  echo "the test suite left this behind in its temporary directory:" >&2
  (cd "$scratch" && find . -mindepth 1 -maxdepth 2 | sort >&2)
  exit 1
fi
