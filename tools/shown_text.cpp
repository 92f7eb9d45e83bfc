// Text from outside, made safe to print.
#include "tools/shown_text.h"

#include <cstdio>

#include "platform/base/utf8.h"
#include "platform/log/log.h"

namespace {

// Code points past ASCII that a terminal acts on instead of showing (PVLogEscape escapes them
// too): C1 controls (CSI, OSC, ...), the controls of bidirectional text, and the separators
// that end a line.
bool IsHiddenControl(uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

void AppendEscape(uint32_t c, std::string& out) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", c);
  out += escape;
}

}  // namespace

// The logs escape their lines the same way: what a log line and the tool's output quote reads
// alike.
// Printable ASCII other than the backslash goes out as it is: a run of it is copied whole and
// only the rest is escaped, a character at a time (which is all the escaping looks at).
void QNAppendShownText(std::string_view text, std::string& out) {
  size_t plain = 0;
  while (plain < text.size()) {
    const auto c = static_cast<unsigned char>(text[plain]);
    if (c < 0x20 || c >= 0x7F || c == '\\') break;
    ++plain;
  }
  out.append(text.substr(0, plain));
  if (plain < text.size()) out += PVLogEscape(text.substr(plain));
}

std::string QNShownText(std::string_view text) {
  std::string shown;
  QNAppendShownText(text, shown);
  return shown;
}

std::string QNJSONPathText(const std::string& path) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(path.data());
  for (size_t i = 0; i < path.size();) {
    uint32_t c = 0;
    const int length = pvbase::DecodeUTF8(bytes + i, path.size() - i, c);
    if (length == 0) return QNShownText(path);
    i += static_cast<size_t>(length);
  }
  return path;
}

std::string QNShownJSONText(std::string_view json) {
  std::string shown;
  shown.reserve(json.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(json.data());
  for (size_t i = 0; i < json.size();) {
    uint32_t c = 0;
    const int length = pvbase::DecodeUTF8(bytes + i, json.size() - i, c);
    if (length > 1 && IsHiddenControl(c)) {
      AppendEscape(c, shown);
    } else {
      shown.append(json.substr(i, static_cast<size_t>(length > 0 ? length : 1)));
    }
    i += static_cast<size_t>(length > 0 ? length : 1);
  }
  return shown;
}
