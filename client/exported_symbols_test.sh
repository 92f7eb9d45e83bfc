#!/bin/sh
# The symbols libGlyphmillAccess exports are exactly those of the list, and it carries no copy
# of the value library: every strong symbol that libGlyphmillPlatform exports stays undefined
# in it and is taken from libGlyphmillPlatform at run time. Neither library can start a thread
# or a timer: no function that starts one is among the symbols they take from elsewhere.
#
#   exported_symbols_test.sh NM LIST ACCESS_LIBRARY PLATFORM_LIBRARY
#
# A sanitizer runtime's instrumentation may add symbols of its own (__asan_*, __odr_asan_*,
# ...); they are not the library's code and are left out of the comparison, as are the symbols
# the linker itself defines.
set -eu
nm=$1 list=$2 access=$3 platform=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -v '^#' "$list" | grep -v '^$' | sort -u >"$work/expected"
"$nm" -D --defined-only "$access" | awk '{print $NF}' |
  grep -Ev '^(__asan|___asan|__odr_asan|__ubsan|__sanitizer|__sancov|__lsan)' |
  grep -Evx '_init|_fini|_edata|_end|__bss_start' | sed 's/@.*//' | sort -u >"$work/exported"

status=0
if ! cmp -s "$work/expected" "$work/exported"; then
  echo "listed but not exported:"
  comm -23 "$work/expected" "$work/exported"
  echo "exported but not listed:"
  comm -13 "$work/expected" "$work/exported"
  status=1
fi

"$nm" -D --defined-only "$platform" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sed 's/@.*//' |
  sort -u >"$work/platform"
"$nm" --defined-only "$access" | awk '{print $NF}' | sort -u >"$work/defined"
"$nm" -D --undefined-only "$access" | awk '{print $NF}' | sed 's/@.*//' | sort -u >"$work/undefined"
if [ ! -s "$work/platform" ]; then
  echo "libGlyphmillPlatform exports nothing"
  status=1
fi
copied=$(comm -12 "$work/platform" "$work/defined")
if [ -n "$copied" ]; then
  echo "value-library symbols defined inside libGlyphmillAccess (a second copy):"
  echo "$copied"
  status=1
fi
if ! grep -qx '_Z8PVRetainPKv' "$work/undefined"; then
  echo "libGlyphmillAccess does not take PVRetain from libGlyphmillPlatform"
  status=1
fi
for library in "$access" "$platform"; do
  starters=$("$nm" -D --undefined-only "$library" | awk '{print $NF}' | sed 's/@.*//' |
    grep -Ex -e 'pthread_create|thrd_create|clone3?|timer_create' \
      -e '_ZNSt6thread15_M_start_thread.*|_ZNSt6thread6detachEv' || true)
  if [ -n "$starters" ]; then
    echo "$library can start threads or timers through:"
    echo "$starters"
    status=1
  fi
done
exit $status
