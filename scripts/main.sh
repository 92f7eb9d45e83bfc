#!/usr/bin/env bash
# The main job: installs what is missing, builds everything and shows the tool at work.
# Until the worker exists, that is a value stream encoded and decoded by `glyphmill stream`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${GM_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)"
tool="$build/tools/glyphmill"
if [ -x "$tool" ]; then
  echo '{"dictionary": [[{"string": "size"}, {"number": 12, "type": 10}]]}' | "$tool" stream encode --hex
  echo '{"dictionary": [[{"string": "size"}, {"number": 12, "type": 10}]]}' | "$tool" stream encode | "$tool" stream decode
else
  echo "built; the glyphmill tool is not there yet"
fi
