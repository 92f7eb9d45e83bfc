#!/bin/sh
# The tool must use the one value library of libGlyphmillPlatform: a value made by a second copy
# inside the executable would meet the client library's copy with other constants and types.
# Fails, naming them, when the executable defines any symbol that the shared library exports.
# A copy relocation is no second copy: the dynamic linker moves the library's object into the
# executable and every reference, the libraries' included, binds to that one place (optimised
# position-independent executables reach external data that way, as they do std::cout).
#   shared_value_library_test.sh NM READELF TOOL PLATFORM_LIBRARY
set -eu
nm=$1 readelf=$2 tool=$3 platform=$4
exported=$(mktemp) defined=$(mktemp) copied=$(mktemp)
trap 'rm -f "$exported" "$defined" "$copied"' EXIT
"$nm" -D --defined-only "$platform" | awk 'NF == 3 && $2 ~ /[TDBRW]/ { print $3 }' |
  sort -u >"$exported"
"$readelf" -rW "$tool" | awk '$3 ~ /_COPY$/ { print $5 }' | sed 's/@.*//' | sort -u >"$copied"
"$nm" --defined-only "$tool" | awk 'NF == 3 && $2 ~ /[TDBR]/ { print $3 }' | sort -u |
  comm -23 - "$copied" >"$defined"
[ -s "$exported" ] || { echo "no symbols exported by $platform"; exit 1; }
both=$(comm -12 "$exported" "$defined")
if [ -n "$both" ]; then
  echo "the tool holds its own copy of:"
  echo "$both" | head -20
  exit 1
fi
echo "$(wc -l <"$exported") symbols of the value library, none defined in the tool"
