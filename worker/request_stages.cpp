/*
 * Splits the time of a request into named stages and prints them as one line on stderr. Begin,
 * mark and end share the calling thread's tStages, so they must run on one thread, in that order;
 * a mark or an end with no begin before it does nothing. Only sLastEnd is shared between threads.
 */
#include "worker/request_stages.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using TClock = std::chrono::steady_clock;

// Stages of one request at most; more are dropped.
constexpr int kMaxStages = 16;

struct TStages {
  bool begun = false;
  TClock::time_point start;
  TClock::time_point last;
  int count = 0;
  // Only the pointers are kept, so a name must outlive the request's end.
  const char* names[kMaxStages];
  double milliseconds[kMaxStages];
};

thread_local TStages tStages;
// When the last request's line was written, for the time between requests (the kept region of
// the last reply is made in it).
std::atomic<int64_t> sLastEnd{0};

int64_t Ticks(TClock::time_point t) { return t.time_since_epoch().count(); }

double Milliseconds(TClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

bool QNRequestStagesEnabled() {
  // Read once, at the first call; a later change to the environment has no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("GLYPHMILL_WORKER_STAGES");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

void QNBeginRequestStages() {
  if (!QNRequestStagesEnabled()) return;
  tStages.begun = true;
  tStages.count = 0;
  tStages.start = tStages.last = TClock::now();
}

void QNMarkRequestStage(const char* name) {
  if (!QNRequestStagesEnabled() || !tStages.begun) return;
  const TClock::time_point now = TClock::now();
  // A mark is charged the time since the mark before it: marks a, b, a at 2, 5 and 9 ms after the
  // begin give a 6.00 and b 3.00.
  const double ms = Milliseconds(now - tStages.last);
  tStages.last = now;
  for (int i = 0; i < tStages.count; ++i) {
    if (std::strcmp(tStages.names[i], name) == 0) {
      tStages.milliseconds[i] += ms;
      return;
    }
  }
  // The time of a dropped stage still counts in the "in all" figure.
  if (tStages.count == kMaxStages) return;
  tStages.names[tStages.count] = name;
  tStages.milliseconds[tStages.count++] = ms;
}

void QNEndRequestStages(uint32_t requestId) {
  if (!QNRequestStagesEnabled() || !tStages.begun) return;
  tStages.begun = false;
  std::string line = "glyphmill-worker: request " + std::to_string(requestId) + " stages, ms:";
  char field[96];
  for (int i = 0; i < tStages.count; ++i) {
    std::snprintf(field, sizeof field, " %s %.2f", tStages.names[i], tStages.milliseconds[i]);
    line += field;
  }
  const TClock::time_point end = TClock::now();
  std::snprintf(field, sizeof field, "; in all %.2f", Milliseconds(end - tStages.start));
  line += field;
  // The exchange reads the previous end and stores this one in a single step; 0 means no line came
  // before.
  const int64_t last = sLastEnd.exchange(Ticks(end));
  if (last != 0) {
    std::snprintf(field, sizeof field, " (%.2f after the last reply)",
                  Milliseconds(tStages.start - TClock::time_point(TClock::duration(last))));
    line += field;
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
}
