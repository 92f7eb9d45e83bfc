/*
 * Formats each log call into one escaped message and hands it to one destination: the innermost
 * live capture, or else stderr or syslog. PVLog and PVSystemLog differ only in the channel flag
 * they give Emit, which formats and escapes before it takes the lock. Live captures form a list
 * linked through fOuter, with sInnermostCapture at its head. One mutex guards that list and the
 * entries in it.
 */
#include "platform/log/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <mutex>

#include "platform/base/hex.h"
#include "platform/base/utf8.h"
#include "platform/value/pv_format.h"

struct TPVLogCapture::TEntries {
  std::vector<TPVLogEntry> platform;
  std::vector<TPVLogEntry> system;
};

namespace {
TPVLogCapture* sInnermostCapture = nullptr;  // guarded by LogMutex()
}  // namespace

// The friend that TPVLogCapture names, so that Emit can reach the private entries. The caller
// holds LogMutex() for as long as it uses the result.
struct TPVLogCaptureAccess {
  static TPVLogCapture::TEntries* Innermost() {
    return sInnermostCapture ? sInnermostCapture->fEntries : nullptr;
  }
};

namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}
std::atomic<bool> sSystemToStderr{false};

void Emit(bool system, int level, const char* format, va_list arguments) {
  std::string message = PVLogEscape(PVFormatToUTF8(format, arguments));
  {
    // Lookup and append share one lock: a capture's destructor unlinks under the same mutex, so
    // its entries cannot be deleted in between. Output is written after the lock is released.
    std::lock_guard lock(LogMutex());
    if (auto* entries = TPVLogCaptureAccess::Innermost()) {
      (system ? entries->system : entries->platform).push_back({level, std::move(message)});
      return;
    }
  }
  if (system && !sSystemToStderr.load(std::memory_order_relaxed)) {
    // The message is an argument, not the format, so a percent sign in it is printed as it stands.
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

namespace {

// Characters that are valid UTF-8 and still change how a line reads: C1 controls (a terminal
// takes U+009B as the start of a control sequence, U+0085 as a new line), bidirectional marks,
// embeddings, overrides and isolates, which reorder the text around them, and the line and
// paragraph separators.
bool ChangesHowTheLineReads(uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 ||
         c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string PVLogEscape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    uint32_t codePoint;
    const int n = b >= 0x80 ? pvbase::DecodeUTF8(reinterpret_cast<const uint8_t*>(bytes.data() + i),
                                                 bytes.size() - i, codePoint)
                            : 0;
    if (n > 0 && ChangesHowTheLineReads(codePoint)) {  // all below U+10000
      out += "\\u";
      pvbase::AppendHexByte(out, static_cast<uint8_t>(codePoint >> 8));
      pvbase::AppendHexByte(out, static_cast<uint8_t>(codePoint));
      i += static_cast<size_t>(n);
      continue;
    }
    if (n > 0) {  // other valid UTF-8 beyond ASCII stays as it is
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
      continue;
    }
    // One byte is consumed, so decoding starts again at the next: C3 28 gives \xc3 and then a
    // plain parenthesis.
    out += "\\x";
    pvbase::AppendHexByte(out, b);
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

TPVLogCapture::TPVLogCapture() : fEntries(new TEntries), fOuter(nullptr) {
  std::lock_guard lock(LogMutex());
  fOuter = sInnermostCapture;
  sInnermostCapture = this;
}

TPVLogCapture::~TPVLogCapture() {
  {
    std::lock_guard lock(LogMutex());
    // Usually the innermost; one that goes out of turn is unlinked from the captures above it.
    TPVLogCapture** link = &sInnermostCapture;
    while (*link && *link != this) link = &(*link)->fOuter;
    // With top, middle and outer stacked, destroying middle stops at top's fOuter and points it at
    // outer.
    if (*link) *link = fOuter;
  }
  // Unlinked by now, so no log call can reach the entries, and the delete needs no lock.
  delete fEntries;
}

std::vector<TPVLogEntry> TPVLogCapture::PlatformEntries() const {
  std::lock_guard lock(LogMutex());
  return fEntries->platform;
}

std::vector<TPVLogEntry> TPVLogCapture::SystemEntries() const {
  std::lock_guard lock(LogMutex());
  return fEntries->system;
}

// Takes no lock itself: PlatformEntries locks and returns a copy, and locking the non-recursive
// mutex twice in one thread is undefined.
std::vector<std::string> TPVLogCapture::PlatformMessages() const {
  return MessagesOf(PlatformEntries());
}
std::vector<std::string> TPVLogCapture::SystemMessages() const {
  return MessagesOf(SystemEntries());
}

void TPVLogCapture::Clear() {
  std::lock_guard lock(LogMutex());
  *fEntries = TEntries{};
}
