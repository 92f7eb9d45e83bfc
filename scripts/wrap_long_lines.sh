#!/usr/bin/env bash
# Re-wraps the lines over 100 columns and leaves every other line byte for byte. In C++,
# clang-format (with the tree's .clang-format) formats only the statements that hold such a
# line, reflowing their comments and breaking their ordinary strings; a raw string it will not
# break is cut into adjacent raw strings, which the compiler joins into the same bytes. CMake
# commands are broken between their arguments, Python lines inside brackets, shell commands at
# spaces outside quotes, and comments are reflowed (wrap_long_lines.py says how). Then lists
# every line still over 100 columns (a long quoted string) and exits 1 when there is one.
#
#   bash scripts/wrap_long_lines.sh [FILE...]     default: every file check_line_length.sh reads
#
# Run it on a clean tree, build, run the suite, and review the diff before committing.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C.UTF-8  # columns are characters, as clang-format counts them

format=${CLANG_FORMAT:-clang-format}
command -v "$format" >/dev/null || { echo "wrap_long_lines: $format not found" >&2; exit 2; }

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.cmake' '*CMakeLists.txt' '*.sh' '*.py')
fi

wrapped=()
for file in "${files[@]}"; do
  # clang-format's ranges, one per long line: --lines=N:N.
  mapfile -t ranges < <(grep -nE '^.{101}' "$file" | cut -d: -f1 | sed 's/.*/--lines=&:&/')
  ((${#ranges[@]})) || continue
  wrapped+=("$file")
  case "$file" in
    *.cpp | *.h) "$format" -i --style=file "${ranges[@]}" "$file" ;;
  esac
done
if ((${#wrapped[@]})); then
  python3 scripts/wrap_long_lines.py "${wrapped[@]}"
fi
echo "wrap_long_lines: re-wrapped the long lines of ${#wrapped[@]} files"

# What is left over 100 columns in the tree.
exec bash scripts/check_line_length.sh
