#!/usr/bin/env bash
# The whole test suite under ThreadSanitizer (clang), in build-tsan unless GM_BUILD_DIR says
# otherwise. A data race, a lock-order inversion or a use of a destroyed mutex fails the test
# that ran into it. Run it after a change to anything that threads share: the transport, the
# worker's serving threads and pools, the page layer, the string table, the value library.
set -euo pipefail
cd "$(dirname "$0")/.."
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
GM_BUILD_DIR=${GM_BUILD_DIR:-build-tsan} \
  GM_CMAKE_ARGS="-DGM_TSAN=ON -DGM_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ${GM_CMAKE_ARGS:-}" \
  bash scripts/test.sh
