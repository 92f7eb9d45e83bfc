#!/usr/bin/env bash
# Renders a manual page as man(1) does and fails on any warning of the formatter.
#   check_man_page.sh PAGE
set -euo pipefail
page=$1
if ! command -v man >/dev/null; then
  echo "skipped: man is not installed (man-db)"
  exit 77
fi
warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf '%s: %s\n' "$page" "$warnings" >&2
  exit 1
fi
# The page names itself, so a blank render cannot pass.
MANWIDTH=80 LC_ALL=C.UTF-8 man -E UTF-8 -l "$page" 2>/dev/null | grep -q '^NAME'
