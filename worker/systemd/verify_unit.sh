#!/usr/bin/env bash
# The worker's user unit as systemd reads it: no unknown section or key, no value it cannot
# parse. The executable it names is not installed at test time; that complaint is not checked.
set -euo pipefail
unit="$1"
grep -q '^ExecStart=/.*/glyphmill-worker --foreground$' "$unit"
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: only the command line checked"
  exit 0
fi
runtime="$(mktemp -d)"
trap 'rm -rf "$runtime"' EXIT
out="$(XDG_RUNTIME_DIR="$runtime" systemd-analyze --user verify "$unit" 2>&1 || true)"
if printf '%s\n' "$out" | grep -E -i 'unknown (key|section)|failed to parse|invalid|ignoring'; then
  exit 1
fi
