// Text from outside (a font's names, the file names of the worker's answers, what the user typed)
// made safe to print on a terminal or into a text file read line by line: nothing in it can move
// the cursor, change the screen or the window title, reorder what follows it, or start a line.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

// text with every C0 control, DEL and backslash written as \xNN (\\ for the backslash), C1
// controls, bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and
// the line and paragraph separators (U+2028, U+2029) as \uNNNN, and each byte that is not part
// of valid UTF-8 as \xNN. Anything else passes unchanged, so that a printable name reads as it is.
std::string QNShownText(std::string_view text);
// The same, added to out.
void QNAppendShownText(std::string_view text, std::string& out);

// A path as JSON text holds it: itself when it is UTF-8, else QNShownText of it, which JSON
// can hold (the file's URL, beside it, names its bytes exactly).
std::string QNJSONPathText(const std::string& path);

// JSON text (UTF-8, as a JSON writer gives it) with the code points above U+007F that
// QNShownText escapes written as \uNNNN: still the same JSON, and no C1 control, bidirectional
// control or separator left raw in a string.
std::string QNShownJSONText(std::string_view json);
