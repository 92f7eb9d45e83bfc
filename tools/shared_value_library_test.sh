#!/bin/sh
# The tool must use the one value library of libGlyphmillPlatform: a value made by a second copy
# inside the executable would meet the client library's copy with other constants and types.
# Fails, naming them, when the executable defines any symbol that the shared library exports.
#   shared_value_library_test.sh NM TOOL PLATFORM_LIBRARY
set -eu
nm=$1 tool=$2 platform=$3
exported=$(mktemp) defined=$(mktemp)
trap 'rm -f "$exported" "$defined"' EXIT
"$nm" -D --defined-only "$platform" | awk 'NF == 3 && $2 ~ /[TDBRW]/ { print $3 }' | sort -u >"$exported"
"$nm" --defined-only "$tool" | awk 'NF == 3 && $2 ~ /[TDBR]/ { print $3 }' | sort -u >"$defined"
[ -s "$exported" ] || { echo "no symbols exported by $platform"; exit 1; }
both=$(comm -12 "$exported" "$defined")
if [ -n "$both" ]; then
  echo "the tool holds its own copy of:"
  echo "$both" | head -20
  exit 1
fi
echo "$(wc -l <"$exported") symbols of the value library, none defined in the tool"
