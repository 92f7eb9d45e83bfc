#!/usr/bin/env bash
# Re-wraps the C++ statements that hold a line over 100 columns and leaves every other line
# byte for byte: clang-format (with the tree's .clang-format) formats only the statements
# those lines belong to, and reflows their comments and breaks their ordinary strings. A raw
# string clang-format will not break is cut into adjacent raw strings, which the compiler
# joins into the same bytes. Then lists every tracked line still over 100 columns, whatever
# its kind (scripts and CMake files are listed, not rewrapped), and exits 1 when there is one.
#
#   bash scripts/wrap_long_lines.sh [FILE...]     default: every tracked *.cpp and *.h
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
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
fi

# The numbers of the lines of a file that are over 100 columns, as clang-format --lines options.
long_line_options() {
  grep -nE '^.{101}' "$1" | cut -d: -f1 | sed 's/.*/--lines=&:&/' || true
}

wrapped=0
for file in "${files[@]}"; do
  mapfile -t options < <(long_line_options "$file")
  ((${#options[@]})) || continue
  "$format" -i --style=file "${options[@]}" "$file"
  python3 - "$file" <<'EOF'
# Cuts each line over 100 columns inside a raw string literal into two adjacent raw strings:
# R"d(...)d" becomes R"d(...)d" newline R"d(...)d", which the compiler joins into the same bytes.
import re, sys

LIMIT = 100
path = sys.argv[1]
with open(path, encoding="utf-8", newline="") as f:
    lines = f.read().split("\n")

def raw_state(lines):
    """Per line: None, or (prefix, delimiter, indent) of the raw string open at its start,
    and for every line the spans [start, end) of raw-string text on it with their literal."""
    state = None  # (prefix, delimiter, indent) of an open raw string
    block_comment = False
    starts, spans = [], []
    for text in lines:
        starts.append(state)
        here = []
        i, n = 0, len(text)
        if state:
            end = text.find(")" + state[1] + '"')
            if end < 0:
                here.append((0, n, state))
                spans.append(here)
                continue
            here.append((0, end, state))
            i, state = end + len(state[1]) + 2, None
        while i < n:
            if block_comment:
                end = text.find("*/", i)
                if end < 0:
                    break
                i, block_comment = end + 2, False
                continue
            if text.startswith("//", i):
                break
            if text.startswith("/*", i):
                i, block_comment = i + 2, True
                continue
            m = re.compile(r'(u8|u|U|L)?R"([^()\\ ]{0,16})\(').match(text, i)
            if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
                literal = (m.group(1) or "", m.group(2), m.start())
                body = m.end()
                end = text.find(")" + m.group(2) + '"', body)
                if end < 0:
                    here.append((body, n, literal))
                    state = literal
                    break
                here.append((body, end, literal))
                i = end + len(m.group(2)) + 2
                continue
            if text[i] in "\"'":
                quote, i = text[i], i + 1
                while i < n and text[i] != quote:
                    i += 2 if text[i] == "\\" else 1
                i += 1
                continue
            i += 1
        spans.append(here)
    return starts, spans

changed = True
while changed:
    changed = False
    starts, spans = raw_state(lines)
    for number, text in enumerate(lines):
        if len(text) <= LIMIT or (not starts[number] and text.lstrip().startswith("#")):
            continue
        for start, end, (prefix, delimiter, column) in spans[number]:
            close = ")" + delimiter + '"'
            most = min(end, LIMIT - len(close))  # the text before the cut stays on this line
            if most <= start or most >= end:
                continue
            # Cut after a space, a comma or the end of a tag where there is one, else at the limit.
            cut = next((c for c in range(most, start, -1) if text[c - 1] in " ,>"), most)
            if starts[number] and start == 0:  # a line inside a raw string begun above it
                column = len(text) - len(text.lstrip()) + 4
            opening = " " * column + prefix + 'R"' + delimiter + "("
            lines[number:number + 1] = [text[:cut] + close, opening + text[cut:]]
            changed = True
            break
        if changed:
            break

with open(path, "w", encoding="utf-8", newline="") as f:
    f.write("\n".join(lines))
EOF
  wrapped=$((wrapped + 1))
done
echo "wrap_long_lines: re-wrapped the long lines of $wrapped files"

# What is left over 100 columns in the tree, C++ or not.
exec bash scripts/check_line_length.sh
