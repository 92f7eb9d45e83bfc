// The platform log and the system-log seam.
//
// Both are printf-style and take %@ for a value object's description. Every message is escaped
// before it is written (PVLogEscape), because messages quote bytes that came from peers and
// files: a message is one line that reads as it was written. By default the platform log writes a
// line to stderr and the system log calls syslog. Any thread may log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum : int { kPVLogLevelError = 3 };

// (No printf format attribute: the compiler would reject %@.)
void PVLog(int level, const char* format, ...);
// The system log; priority as for syslog (LOG_ERR is 3).
void PVSystemLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sends the system log to stderr instead of syslog (a command-line tool wants its messages
// where its user sees them). Captures still take precedence.
void PVLogRouteSystemLogToStderr(bool toStderr);

// ASCII control characters, DEL and bytes that do not form UTF-8 become \xNN; C1 controls
// (U+0080 to U+009F), the bidirectional marks, embeddings, overrides and isolates (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators
// (U+2028, U+2029) become \uNNNN; a backslash becomes \\, so that no text passes for an escape.
// The rest stays.
std::string PVLogEscape(std::string_view bytes);

struct TPVLogEntry {
  int level;            // the platform log's level, or the system log's priority
  std::string message;  // as it would have been written, escaped
};

// While one exists, both logs are captured instead of written. Captures stack: the latest one
// that is still alive takes every entry; when it goes, the one made before it captures again,
// with the entries it had. Any thread.
class TPVLogCapture {
 public:
  TPVLogCapture();
  ~TPVLogCapture();
  TPVLogCapture(const TPVLogCapture&) = delete;
  TPVLogCapture& operator=(const TPVLogCapture&) = delete;

  std::vector<TPVLogEntry> PlatformEntries() const;
  std::vector<TPVLogEntry> SystemEntries() const;
  // The messages alone, in order.
  std::vector<std::string> PlatformMessages() const;
  std::vector<std::string> SystemMessages() const;
  void Clear();

 private:
  struct TEntries;
  TEntries* fEntries;      // owned
  TPVLogCapture* fOuter;   // the capture this one stacks on, or null
  friend struct TPVLogCaptureAccess;
};
