#!/usr/bin/env bash
# wrap_long_lines.py keeps what each kind of file means: a C++ program, a shell script, a Python
# script and a CMake script with lines over 100 columns each print the same before and after
# the rewrap, and no line of them is left over 100 columns. Quoted text, expansions and
# substitutions with spaces inside lie across column 100, where a break would change them.
#
#   wrap_long_lines_test.sh CXX CMAKE
set -euo pipefail
cxx=$1
cmake=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
long=$(printf 'word%.0s ' $(seq 1 30))  # 150 columns of words
spaced=$(printf 'aa %.0s' $(seq 1 16))  # 48 columns, a space every third

# Raw strings on one line and across lines, with a custom delimiter and a prefix.
cat >"$work/raw.cpp" <<EOF
#include <cstdio>
int main() {
  const char* one = R"(one line of $long, "quoted", <tagged>)";
  const auto* two = u8R"x(across lines: $long
  and $long)x";
  std::printf("%s|%s\n", one, reinterpret_cast<const char*>(two));
}
EOF
cat >"$work/script.sh" <<EOF
u=
printf '[%s]\n' words and more words and some "\$(echo "$spaced")" \
"\${u:-$spaced}" '$spaced' \$(echo "$spaced") $long >"\$1"
EOF
cat >"$work/script.py" <<EOF
import sys
print("$long", [len("$spaced"), {"k": f"{1 + 2} $long"}], sys.argv[1:], sep="|", file=sys.stdout)
print([f"{'$spaced'} {1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12} $spaced"])
EOF
cat >"$work/script.cmake" <<EOF
message(STATUS words and more words "$spaced" [=[$spaced]=] \${CMAKE_VERSION}-x $long)
EOF

run_all() {
  "$cxx" -std=c++20 -o "$work/raw" "$work/raw.cpp"
  "$work/raw" >"$work/out.$1.cpp"
  bash "$work/script.sh" "$work/out.$1.sh"
  python3 "$work/script.py" a b >"$work/out.$1.py"
  "$cmake" -P "$work/script.cmake" >"$work/out.$1.cmake" 2>&1
}

for file in raw.cpp script.sh script.py script.cmake; do
  grep -qE '^.{101}' "$work/$file" || { echo "$file has no line to re-wrap"; exit 1; }
done
run_all before
python3 "$here/wrap_long_lines.py" "$work/raw.cpp" "$work/script.sh" "$work/script.py" \
  "$work/script.cmake"
run_all after

status=0
for kind in cpp sh py cmake; do
  if ! cmp -s "$work/out.before.$kind" "$work/out.after.$kind"; then
    echo "the $kind file means something else once re-wrapped:"
    diff "$work/out.before.$kind" "$work/out.after.$kind" || true
    status=1
  fi
done
for file in raw.cpp script.sh script.py script.cmake; do
  if grep -nE '^.{101}' "$work/$file"; then
    echo "$file keeps a line over 100 columns:"
    cat "$work/$file"
    status=1
  fi
done
exit $status
