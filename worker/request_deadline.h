// The deadline of the request a serving thread answers, and whether its client still waits.
//
// The serving thread opens a TRequestWatch for each request; work that may take long (a
// bookmark search, a walk of directories) asks QNRequestShouldStop now and then and gives up
// when it answers true: the deadline has passed (the client has had the error reply
// kGMDeadlineExceeded from the daemon, worker_daemon.h) or the client has gone. A thread without
// a watch is never told to stop. Thread-local; a watch belongs to the thread that opened it.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/ipc/ipc.h"

class TRequestWatch {
 public:
  // right: the request's reply right (kPVPortNull when it has none); deadline on the steady clock.
  TRequestWatch(PVPortName right, std::chrono::steady_clock::time_point deadline);
  ~TRequestWatch();
  TRequestWatch(const TRequestWatch&) = delete;
  TRequestWatch& operator=(const TRequestWatch&) = delete;

 private:
  friend bool QNRequestShouldStop();
  PVPortName fRight;
  std::chrono::steady_clock::time_point fDeadline;
  std::chrono::steady_clock::time_point
      fNextLook;  // when the client's connection is looked at next
  bool fStopped = false;
  TRequestWatch* fOuter;
};

// True once the calling thread's request is past its deadline or its client has gone (the
// connection is looked at no more than every few milliseconds). Cheap enough to ask per entry.
bool QNRequestShouldStop();
