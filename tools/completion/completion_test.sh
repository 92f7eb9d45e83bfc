#!/usr/bin/env bash
# The bash completion completes commands, a command's options and directories.
#   completion_test.sh COMPLETION_SCRIPT TOOL
set -euo pipefail
completion=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/fonts-here" "$work/fonts-there"
touch "$work/fonts-file"
ln -s "$tool" "$work/bin/glyphmill"
PATH="$work/bin:$PATH"
# shellcheck disable=SC1090
source "$completion"

complete_words() {  # the words typed, the last one being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _glyphmill
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
failures=0
expect() {  # expected, then the words
  local expected=$1
  shift
  local got
  got=$(complete_words "$@")
  if [ "$got" != "$expected" ]; then
    echo "completing '$*': got '$got', expected '$expected'" >&2
    failures=$((failures + 1))
  fi
}
expect "match " glyphmill ma
expect "dir domains " glyphmill d
expect "--sort " glyphmill match --so
expect "--json " glyphmill info --js
expect "decode encode " glyphmill stream ""
expect "system " glyphmill list sys
expect "$work/fonts-here $work/fonts-there " glyphmill dir "$work/fonts-"
expect "$work/fonts-here $work/fonts-there " glyphmill match --dir "$work/fonts-"
[ "$failures" = 0 ]
