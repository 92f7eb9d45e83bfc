#!/usr/bin/env bash
# Whole commands against fontconfig's tools, as a user runs them: builds a Release tree and a
# varied font corpus from Debian packages (outline fonts, collections, variable fonts, Type 1,
# bitmap fonts fontconfig turns down, web fonts; downloaded and extracted, nothing installed),
# then prints the table of scripts/bench_commands.py with the machine and its load.
#   bash scripts/bench_commands.sh [--rounds N] [--report]
#   --report also writes docs/performance.md with its two SVG plots (dir time as the tree grows;
#   questions per second as client processes grow).
#   GM_BUILD_DIR   build folder (default build-release); GM_BENCH_CORPUS an existing corpus
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${GM_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target glyphmill glyphmill-worker glyphmill-parser \
  worker_query_bench
rounds=5
report=()
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --report) report=(--report docs/performance.md); shift ;;
    *) echo "usage: bench_commands.sh [--rounds N] [--report]" >&2; exit 2 ;;
  esac
done
corpus=${GM_BENCH_CORPUS:-}
cleanup=""
if [ -z "$corpus" ]; then
  folder=$(mktemp -d "${TMPDIR:-/tmp}/gm-command-corpus-XXXXXX")
  cleanup=$folder
  (cd "$folder" && apt-get download fonts-noto-core fonts-noto-cjk fonts-cantarell \
    fonts-urw-base35 xfonts-base fonts-font-awesome fonts-mathjax fonts-liberation2 \
    fonts-dejavu-core >/dev/null 2>&1)
  mkdir "$folder/corpus"
  for deb in "$folder"/*.deb; do dpkg-deb -x "$deb" "$folder/corpus"; done
  rm -f "$folder"/*.deb
  corpus=$folder/corpus
fi
trap '[ -n "$cleanup" ] && rm -rf "$cleanup"' EXIT
python3 scripts/bench_commands.py --build "$build" --corpus "$corpus" --rounds "$rounds" \
  "${report[@]}"
