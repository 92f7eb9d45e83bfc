#include "platform/log/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <mutex>

#include "platform/value/object_internal.h"

namespace {

struct Captured {
  std::vector<TPVLogEntry> platform;
  std::vector<TPVLogEntry> system;
};

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}
Captured* sCaptured = nullptr;  // guarded by LogMutex()
std::atomic<bool> sSystemToStderr{false};

size_t UTF8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t n;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  uint32_t cp = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void Emit(bool system, int level, const char* format, va_list arguments) {
  std::string message = PVLogEscape(pv::FormatToUTF8(format, arguments));
  {
    std::lock_guard lock(LogMutex());
    if (sCaptured) {
      (system ? sCaptured->system : sCaptured->platform).push_back({level, std::move(message)});
      return;
    }
  }
  if (system && !sSystemToStderr.load(std::memory_order_relaxed)) {
    syslog(level, "%s", message.c_str());
  } else {
    message += '\n';
    ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
    (void)ignored;
  }
}

std::vector<std::string> MessagesOf(const std::vector<TPVLogEntry>& entries) {
  std::vector<std::string> messages;
  messages.reserve(entries.size());
  for (const auto& entry : entries) messages.push_back(entry.message);
  return messages;
}

}  // namespace

void PVLogRouteSystemLogToStderr(bool toStderr) { sSystemToStderr.store(toStderr); }

std::string PVLogEscape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b >= 0x80) {
      if (size_t n = UTF8SequenceLength(bytes, i)) {
        out.append(bytes.substr(i, n));
        i += n;
        continue;
      }
    }
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
    ++i;
  }
  return out;
}

void PVLog(int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Emit(false, level, format, arguments);
  va_end(arguments);
}

void PVSystemLog(int priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Emit(true, priority, format, arguments);
  va_end(arguments);
}

TPVLogCapture::TPVLogCapture() {
  std::lock_guard lock(LogMutex());
  delete sCaptured;
  sCaptured = new Captured;
}

TPVLogCapture::~TPVLogCapture() {
  std::lock_guard lock(LogMutex());
  delete sCaptured;
  sCaptured = nullptr;
}

std::vector<TPVLogEntry> TPVLogCapture::PlatformEntries() const {
  std::lock_guard lock(LogMutex());
  return sCaptured ? sCaptured->platform : std::vector<TPVLogEntry>{};
}

std::vector<TPVLogEntry> TPVLogCapture::SystemEntries() const {
  std::lock_guard lock(LogMutex());
  return sCaptured ? sCaptured->system : std::vector<TPVLogEntry>{};
}

std::vector<std::string> TPVLogCapture::PlatformMessages() const { return MessagesOf(PlatformEntries()); }
std::vector<std::string> TPVLogCapture::SystemMessages() const { return MessagesOf(SystemEntries()); }

void TPVLogCapture::Clear() {
  std::lock_guard lock(LogMutex());
  if (sCaptured) *sCaptured = Captured{};
}
