#!/usr/bin/env bash
# Fails on a line over 100 columns in the tree's code, build files and scripts (*.cpp, *.h,
# *.cmake, CMakeLists.txt, *.sh, *.py), and lists each one as path:line: columns. Columns are
# characters. Files that are data rather than code (fuzz corpora, font fixtures, test
# trees' expected output) have other extensions and are not read.
#
#   bash scripts/check_line_length.sh [ROOT]     default: the tree this script is in
#
# ROOT is read through git when it is a checkout (tracked files only), else walked whole.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"
export LC_ALL=C.UTF-8
limit=100

patterns=('*.cpp' '*.h' '*.cmake' '*CMakeLists.txt' '*.sh' '*.py')
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- "${patterns[@]}")
else
  mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' \
    -o -name '*.cmake' -o -name CMakeLists.txt -o -name '*.sh' -o -name '*.py' \) -print |
    sed 's|^\./||' | sort)
fi

count=0
while IFS= read -r hit; do
  location=${hit%%:*}
  rest=${hit#*:}
  number=${rest%%:*}
  text=${rest#*:}
  echo "$location:$number: ${#text} columns"
  count=$((count + 1))
done < <(((${#files[@]})) && grep -nHE "^.{$((limit + 1))}" -- "${files[@]}" || true)

if ((count)); then
  echo "$count lines over $limit columns (bash scripts/wrap_long_lines.sh re-wraps what it can)"
  exit 1
fi
echo "every line within $limit columns (${#files[@]} files)"
