#!/bin/sh
# Loading the libraries runs no code of theirs: every static is constant-initialised, so each
# library's .init_array holds at most the one entry the C runtime's start files put there
# (frame_dummy). A sanitizer build adds its own module constructors, so there the check is
# skipped (exit 77).
#
#   load_time_code_test.sh READELF SANITIZED LIBRARY...
set -eu
readelf=$1 sanitized=$2
shift 2
if [ "$sanitized" = 1 ]; then
  echo "skipped: the sanitizers register every module with a constructor of their own"
  exit 77
fi
status=0
for library in "$@"; do
  size=$("$readelf" -S -W "$library" | awk '$2 == ".init_array" {print $6}')
  bytes=$((0x${size:-0}))
  echo "$(basename "$library"): .init_array of $bytes bytes"
  if [ "$bytes" -gt 8 ]; then
    echo "  a static of this library needs code to run when it is loaded"
    status=1
  fi
done
exit $status
