/*
 * Links each thread's watches into a stack through fOuter; the innermost alone decides whether
 * work stops, and once it says stop it keeps saying so.
 */
#include "worker/request_deadline.h"

namespace {

// How often the client's connection is looked at: a poll per look.
constexpr std::chrono::milliseconds kGMClientLookInterval{10};

thread_local TRequestWatch* tWatch = nullptr;

}  // namespace

TRequestWatch::TRequestWatch(PVPortName right, std::chrono::steady_clock::time_point deadline)
    : fRight(right), fDeadline(deadline),
      fNextLook(std::chrono::steady_clock::now() + kGMClientLookInterval), fOuter(tWatch) {
  tWatch = this;
}

// Watches must end in reverse order of opening, or tWatch would point at a destroyed one.
TRequestWatch::~TRequestWatch() { tWatch = fOuter; }

bool QNRequestShouldStop() {
  TRequestWatch* watch = tWatch;
  if (!watch) return false;
  if (watch->fStopped) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now >= watch->fDeadline) {
    watch->fStopped = true;
  } else if (now >= watch->fNextLook) {
    // Counted from now, not from the missed time: a look at 25 ms puts the next at 35.
    watch->fNextLook = now + kGMClientLookInterval;
    watch->fStopped = PVPortIsValid(watch->fRight) && PVIPCReplyRightIsAbandoned(watch->fRight);
  }
  return watch->fStopped;
}
