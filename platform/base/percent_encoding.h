// Percent-encoding of the bytes of a path, for the file URL of a path whose bytes are no UTF-8
// (a file name in another encoding), which no string can hold. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/hex.h"

namespace pvbase {

// Appends bytes to out with every byte but ALPHA, DIGIT, '-', '.', '_', '~' and '/' as %XX
// (upper case).
inline void AppendPercentEncodedPath(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                       byte == '~' || byte == '/';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += HexDigit(byte >> 4, THexCase::kUpper);
      out += HexDigit(byte, THexCase::kUpper);
    }
  }
}

// The bytes of percent-encoded text. False, bytes untouched, for a '%' without two hex digits
// after it, or one that gives a zero byte (no path holds one).
inline bool PercentDecode(std::string_view text, std::string& bytes) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    const int high = i + 2 < text.size() ? HexDigitValue(static_cast<uint8_t>(text[i + 1])) : -1;
    const int low = high >= 0 ? HexDigitValue(static_cast<uint8_t>(text[i + 2])) : -1;
    if (low < 0 || (high == 0 && low == 0)) return false;
    decoded += static_cast<char>(high << 4 | low);
    i += 2;
  }
  bytes = std::move(decoded);
  return true;
}

// The path of a file URL's absolute text ("file:///a/%E9.ttf", "file://localhost/a"),
// percent-decoded: empty for any other text, or a path that is not absolute or holds a query,
// a fragment or a zero byte.
inline std::string FilePathOfURLText(std::string_view text) {
  constexpr std::string_view kScheme = "file://";
  constexpr std::string_view kLocalHost = "localhost";
  if (text.size() < kScheme.size() || text.substr(0, kScheme.size()) != kScheme) return {};
  std::string_view rest = text.substr(kScheme.size());
  if (rest.substr(0, kLocalHost.size()) == kLocalHost) rest.remove_prefix(kLocalHost.size());
  if (rest.empty() || rest.front() != '/' || rest.find_first_of("?#") != std::string_view::npos)
    return {};
  std::string path;
  if (!PercentDecode(rest, path)) return {};
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace pvbase
