#!/usr/bin/env python3
"""Re-wraps the lines over 100 columns that clang-format leaves or does not read.

    python3 scripts/wrap_long_lines.py FILE...

By the kind of file:
  *.cpp, *.h       a raw string literal is cut into adjacent raw strings, which the compiler
                   joins into the same bytes (clang-format has wrapped everything else)
  *.cmake, CMakeLists.txt
                   a command's arguments are broken at the spaces between them, aligned after
                   the command's parenthesis, or indented under the command where that does
                   not fit; a line comment is reflowed
  *.py             a line is broken after a comma or an opening bracket inside brackets,
                   where Python joins lines by itself, or a string inside brackets is cut
                   into adjacent strings; a line comment is reflowed. The file is written
                   only when its syntax tree stays the same.
  *.sh             a command is broken with backslashes at spaces outside every quote,
                   substitution and expansion (not in here-documents); a line comment is
                   reflowed
Every other line is left byte for byte, and so is a long line that has no place to break
(a long quoted string, a URL): scripts/check_line_length.sh lists what is left.
"""
import ast
import io
import re
import sys
import tokenize

LIMIT = 100


def columns(text):
    return len(text)


# ---- comments of '#' languages ----

def reflow_comment(text):
    """The lines a whole-line '#' comment over the limit becomes; None when it cannot break."""
    m = re.match(r"^(\s*#+ ?)(.*)$", text)
    if not m or text.lstrip().startswith("#!"):
        return None
    lead, words = m.group(1), m.group(2).split(" ")
    out, line = [], lead
    for word in words:
        candidate = line + word if line == lead else line + " " + word
        if columns(candidate) <= LIMIT or line == lead:
            line = candidate
        else:
            out.append(line)
            line = lead + word
    out.append(line)
    return out if all(columns(l) <= LIMIT for l in out) and len(out) > 1 else None


# ---- C++: raw strings ----

RAW_OPEN = re.compile(r'(u8|u|U|L)?R"([^()\\ ]{0,16})\(')


def raw_spans(lines):
    """Per line: the raw string open at its start (prefix, delimiter, column) or None, and the
    spans [start, end) of raw-string text on it, each with its literal."""
    state, block_comment = None, False
    starts, spans = [], []
    for text in lines:
        starts.append(state)
        here, i, n = [], 0, len(text)
        if state:
            end = text.find(")" + state[1] + '"')
            if end < 0:
                spans.append([(0, n, state)])
                continue
            here.append((0, end, state))
            i, state = end + len(state[1]) + 2, None
        while i < n:
            if block_comment:
                end = text.find("*/", i)
                if end < 0:
                    break
                i, block_comment = end + 2, False
            elif text.startswith("//", i):
                break
            elif text.startswith("/*", i):
                i, block_comment = i + 2, True
            elif (m := RAW_OPEN.match(text, i)) and (i == 0 or not (text[i - 1].isalnum()
                                                                    or text[i - 1] == "_")):
                literal = (m.group(1) or "", m.group(2), m.start())
                end = text.find(")" + m.group(2) + '"', m.end())
                if end < 0:
                    here.append((m.end(), n, literal))
                    state = literal
                    break
                here.append((m.end(), end, literal))
                i = end + len(m.group(2)) + 2
            elif text[i] in "\"'":
                quote, i = text[i], i + 1
                while i < n and text[i] != quote:
                    i += 2 if text[i] == "\\" else 1
                i += 1
            else:
                i += 1
        spans.append(here)
    return starts, spans


def wrap_cpp(lines):
    while True:
        starts, spans = raw_spans(lines)
        for number, text in enumerate(lines):
            if columns(text) <= LIMIT or (not starts[number] and text.lstrip().startswith("#")):
                continue
            for start, end, (prefix, delimiter, column) in spans[number]:
                close = ")" + delimiter + '"'
                most = min(end, LIMIT - len(close))  # what stays on this line ends by then
                if most <= start or most >= end:
                    continue
                # After a space, a comma or the end of a tag where there is one.
                cut = next((c for c in range(most, start, -1) if text[c - 1] in " ,>"), most)
                if starts[number] and start == 0:  # inside a raw string begun above
                    column = len(text) - len(text.lstrip()) + 4
                opening = " " * column + prefix + 'R"' + delimiter + "("
                lines[number:number + 1] = [text[:cut] + close, opening + text[cut:]]
                break
            else:
                continue
            break
        else:
            return lines


# ---- CMake ----

BRACKET_OPEN = re.compile(r"\[(=*)\[")


def cmake_words(text):
    """(start, end) of each argument on a line of CMake code (a quoted or bracket argument
    that goes on below is the last), and whether the line ends in a comment."""
    words, i, n = [], 0, len(text)
    while i < n:
        if text[i].isspace():
            i += 1
            continue
        if text[i] == "#":
            return words, True
        start = i
        while i < n and not text[i].isspace():
            bracket = BRACKET_OPEN.match(text, i)
            if bracket:
                close = text.find("]" + bracket.group(1) + "]", bracket.end())
                if close < 0:
                    return words + [(start, n)], False
                i = close + len(bracket.group(1)) + 2
                continue
            if text[i] == '"':
                i += 1
                while i < n and text[i] != '"':
                    i += 2 if text[i] == "\\" else 1
                if i >= n:
                    return words + [(start, n)], False
            i += 1
        words.append((start, i))
    return words, False


def wrap_cmake(lines):
    out, opened, inside = [], [], None  # opened: (column after "(", its line's indent)
    for number, text in enumerate(lines):
        if inside or columns(text) <= LIMIT:
            out.append(text)
        elif text.lstrip().startswith("#"):
            out.extend(reflow_comment(text) or [text])
        else:
            after = lines[number + 1] if number + 1 < len(lines) else ""
            out.extend(break_cmake(text, opened, after) or [text])
        inside = track_parentheses(text, inside, opened)
    return out


def track_parentheses(text, inside, opened):
    """Pushes (column after it, its line's indent) on opened for each "(" of text outside
    arguments and comments, pops one for each ")"; returns what closes the quoted or bracket
    argument text ends inside ('"', "]=]"), or None."""
    indent = len(text) - len(text.lstrip())
    i = 0
    while i < len(text):
        c = text[i]
        if inside == '"':
            if c == "\\":
                i += 1
            elif c == '"':
                inside = None
        elif inside:
            close = text.find(inside, i)
            if close < 0:
                break
            i, inside = close + len(inside), None
            continue
        elif c == '"':
            inside = '"'
        elif BRACKET_OPEN.match(text, i):
            equals = BRACKET_OPEN.match(text, i).group(1)
            inside = "]" + equals + "]"
            i += len(equals) + 2
            continue
        elif c == "#":
            break
        elif c == "(":
            opened.append((i + 1, indent))
        elif c == ")" and opened:
            opened.pop()
        i += 1
    return inside


def break_cmake(text, opened, after):
    """The lines one line of a command becomes, its arguments broken at spaces (the lines that
    follow it in the command show the column they align at); None when they do not fit."""
    words, ragged = cmake_words(text)
    if ragged or not words:
        return None
    indent = len(text) - len(text.lstrip())
    paren = text.find("(", 0, words[0][1])
    still_open = list(opened)
    track_parentheses(text, None, still_open)
    # A command that goes on below: its next line shows the column the arguments align at.
    follows = len(after) - len(after.lstrip()) if still_open and after.strip() else None
    if paren >= 0:  # the command begins on this line
        outer = indent
        choices = [follows, paren + 1, indent + 2]
    else:
        outer = opened[0][1] if opened else indent
        choices = [follows if follows and follows > indent else None, indent, outer + 2]
    choices = [c for c in dict.fromkeys(choices) if c is not None and c > outer]
    if len(words) == 1:  # a continuation of one argument: only its indent can change
        width = words[0][1] - words[0][0]
        fits = [c for c in choices if paren < 0 and c + width <= LIMIT]
        return [" " * fits[0] + text.lstrip()] if fits else None
    # The words that fit stay on the first line as they are written.
    kept = max((k for k in range(len(words)) if words[k][1] <= LIMIT), default=0)
    for column in choices:
        lines, line = [text[:words[kept][1]]], ""
        for start, end in words[kept + 1:]:
            word = text[start:end]
            if line and column + len(line) + 1 + len(word) <= LIMIT:
                line += " " + word
            elif line:
                lines.append(" " * column + line)
                line = word
            else:
                line = word
        lines.append(" " * column + line)
        if all(columns(l) <= LIMIT for l in lines):
            return lines
    return None


# ---- Python ----

def wrap_python(lines):
    for _ in range(1000):
        source = "\n".join(lines)
        try:
            tokens = list(tokenize.generate_tokens(io.StringIO(source).readline))
        except (tokenize.TokenError, SyntaxError):
            return lines
        change = python_break(lines, tokens)
        if change is None:
            return lines
        number, replacement = change
        lines[number:number + 1] = replacement
    return lines


def python_break(lines, tokens):
    """(index, lines) of the first line to break and what it becomes; None when none can."""
    opens = []  # (row, column) of each bracket open at a token
    breaks = {}  # row -> [(after a bracket, depth, column after it, column to align at or None)]
    comments, multiline = set(), set()
    strings = {}  # row -> [(column, string)] of the one-line strings inside brackets
    for token in tokens:
        (row, col), (end_row, end_col) = token.start, token.end
        if token.type == tokenize.STRING and end_row > row:
            multiline.update(range(row, end_row + 1))
        elif token.type == tokenize.STRING and opens:
            strings.setdefault(row, []).append((col, token.string))
        if token.type == tokenize.COMMENT and lines[row - 1].lstrip().startswith("#"):
            comments.add(row)
        if token.type != tokenize.OP:
            continue
        if token.string in "([{":
            opens.append((row, col))
            breaks.setdefault(row, []).append((1, len(opens), end_col, None))
        elif token.string in ")]}":
            if opens:
                opens.pop()
        elif token.string == "," and opens:
            open_row, open_col = opens[-1]
            # Under the bracket's first element, or under this line when it opened above.
            here = lines[row - 1]
            align = open_col + 1 if open_row == row else len(here) - len(here.lstrip())
            breaks.setdefault(row, []).append((0, len(opens), end_col, align))
    for number, text in enumerate(lines):
        row = number + 1
        if columns(text) <= LIMIT or row in multiline:
            continue
        if row in comments:
            reflowed = reflow_comment(text)
            if reflowed:
                return number, reflowed
            continue
        indent = len(text) - len(text.lstrip())
        # After a comma before after a bracket, the outermost first, the rightmost of those.
        for _, _, cut, align in sorted(breaks.get(row, []), key=lambda b: (b[0], b[1], -b[2])):
            head, rest = text[:cut].rstrip(), text[cut:].lstrip()
            if columns(head) > LIMIT or not rest or rest.startswith("#"):
                continue
            # Aligned after the bracket where it fits, else a hanging indent; always left of
            # the cut, so that the rest is shorter than the line was.
            choices = [c for c in (align, indent + 4) if c is not None and c < cut]
            fitting = [c for c in choices if c + len(rest) <= LIMIT]
            if fitting or choices:
                column = (fitting or choices)[0] if fitting else min(choices)
                return number, [head, " " * column + rest]
        for col, string in strings.get(row, []):
            pieces = split_string(text, col, string)
            if pieces:
                return number, pieces
    return None


def split_string(text, col, string):
    """A one-line string literal that runs past the limit, as two adjacent literals (which
    Python joins) on two lines, cut after a space; None when it has no such place."""
    m = re.match(r"([rRbBuUfF]*)('|\")", string)
    if not m or string.startswith(m.group(0) * 3, len(m.group(1))):
        return None
    prefix, quote = m.group(1), m.group(2)
    body, end = col + len(m.group(0)), col + len(string) - 1  # the text between the quotes
    formatted = "f" in prefix.lower()
    depth, places = 0, []
    for i in range(body, end):
        c = text[i]
        if formatted and c in "{}":
            depth += 1 if c == "{" else -1
        if c == " " and depth == 0 and text[i - 1] != "\\" and i + 1 < end:
            places.append(i + 1)
    places = [p for p in places if p + len(quote) <= LIMIT and p > body]
    if not places:
        return None
    cut = places[-1]
    return [text[:cut] + quote, " " * col + prefix + quote + text[cut:]]


def same_python(before, after):
    try:
        return ast.dump(ast.parse("\n".join(before))) == ast.dump(ast.parse("\n".join(after)))
    except SyntaxError:
        return False


# ---- shell ----

def wrap_shell(lines):
    out, heredoc = [], None
    for text in lines:
        if heredoc is not None:
            out.append(text)
            if text.strip() == heredoc:
                heredoc = None
            continue
        if columns(text) <= LIMIT:
            out.append(text)
        elif text.lstrip().startswith("#"):
            out.extend(reflow_comment(text) or [text])
        else:
            out.extend(break_shell(text) or [text])
        m = re.search(r"<<-?\s*['\"]?(\w+)['\"]?", text)
        if m:
            heredoc = m.group(1)
    return out


def break_shell(text):
    """A command line broken with backslashes at spaces that lie outside every quote,
    substitution and expansion; None when it has no such place."""
    places, stack, i, n = [], [], 0, len(text)  # stack: the quotes and substitutions open
    while i < n:
        c, top = text[i], stack[-1] if stack else None
        if top == "'":
            if c == "'":
                stack.pop()
        elif c == "\\":
            i += 1
        elif c == "`":
            return None
        elif text.startswith("$(", i) or text.startswith("${", i):
            stack.append(text[i + 1])
            i += 1
        elif top == '"':
            if c == '"':
                stack.pop()
        elif c in "'\"":
            stack.append(c)
        elif c == "(" and top in ("(", "{"):
            stack.append(c)
        elif (c == ")" and top == "(") or (c == "}" and top == "{"):
            stack.pop()
        elif c == "#" and not stack and (i == 0 or text[i - 1].isspace()):
            break
        elif c == " " and not stack and i > 0 and text[i - 1] != " ":
            places.append(i)
        i += 1
    quote = bool(stack)
    if quote:
        return None
    indent = len(text) - len(text.lstrip())
    lines, begin, lead = [], 0, ""
    while columns(lead) + n - begin > LIMIT:
        room = LIMIT - 2 - len(lead)  # " \\" ends the line
        fits = [p for p in places if begin < p <= begin + room and text[begin:p].strip()]
        if not fits:
            return None
        lines.append(lead + text[begin:fits[-1]] + " \\")
        begin = fits[-1]
        while begin < n and text[begin] == " ":
            begin += 1
        lead = " " * (indent + 2)
    lines.append(lead + text[begin:])
    return lines


def main(paths):
    for path in paths:
        with open(path, encoding="utf-8", newline="") as f:
            lines = f.read().split("\n")
        if not any(columns(l) > LIMIT for l in lines):
            continue
        name = path.rsplit("/", 1)[-1]
        if name.endswith((".cpp", ".h")):
            wrapped = wrap_cpp(list(lines))
        elif name.endswith(".cmake") or name == "CMakeLists.txt":
            wrapped = wrap_cmake(lines)
        elif name.endswith(".py"):
            wrapped = wrap_python(list(lines))
        elif name.endswith(".sh"):
            wrapped = wrap_shell(lines)
        else:
            continue
        if name.endswith(".py") and not same_python(lines, wrapped):
            print(f"wrap_long_lines: {path}: left as it is (the rewrap would change it)")
            continue
        if wrapped != lines:
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write("\n".join(wrapped))


if __name__ == "__main__":
    main(sys.argv[1:])
