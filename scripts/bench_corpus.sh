#!/usr/bin/env bash
# Makes the font corpus of bench/worker_daemon_bench: the fonts of five Debian packages,
# downloaded with apt-get and extracted with dpkg-deb into a new temporary folder, whose path
# is printed. Nothing is installed.
set -euo pipefail
folder=$(mktemp -d "${TMPDIR:-/tmp}/gm-font-corpus-XXXXXX")
cd "$folder"
apt-get download fonts-noto-core fonts-noto-cjk fonts-urw-base35 fonts-liberation2 \
  fonts-dejavu-extra >/dev/null 2>&1
mkdir corpus
for deb in ./*.deb; do dpkg-deb -x "$deb" corpus; done
rm -f ./*.deb
echo "$folder/corpus"
