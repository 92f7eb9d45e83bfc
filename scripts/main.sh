#!/usr/bin/env bash
# The main job: installs what is missing, builds everything and prints the registration
# information of a DejaVu face (fonts-dejavu-core, which the set-up installs) through a worker
# that the tool starts on demand; that worker ends by itself after a minute without questions.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${GM_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
"$build/tools/glyphmill" info "$font"
