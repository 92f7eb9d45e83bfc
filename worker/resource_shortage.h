// A request the worker runs short of descriptors, memory or threads for is answered with the
// error reply kGMOutOfResources, never with an answer the shortage made up: a file that could
// not be opened for want of a descriptor is not "unreadable", a directory that could not be
// opened is not empty, and a walk does not go on without it.
//
// The code that meets a shortage it cannot wait out throws TOutOfResources; QNHandleRequest
// turns it into the error reply kGMOutOfResources (request_handler.h). Code running on a thread
// of its own (a helper of a walk) catches it there and hands it to the thread the request runs
// on (TShortageCarrier).
#pragma once

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "worker/parsing/worker_limits.h"

class TOutOfResources : public std::runtime_error {
 public:
  explicit TOutOfResources(const char* what) : std::runtime_error(what) {}
};

// Whether error (an errno) says the process or the system has no descriptor to give.
inline bool QNIsDescriptorShortage(int error) { return error == EMFILE || error == ENFILE; }

// Calls open until it gives a descriptor or fails for a reason other than a shortage of
// descriptors, which is then returned with open's errno (-1). While descriptors are short,
// relieve (may be empty) is called once, so that the caller can give up what it holds, and
// open is tried again for kGMDescriptorWait; then TOutOfResources is thrown.
int QNOpenWaitingForDescriptors(const std::function<int()>& open,
                                const std::function<void()>& relieve = {});

// Throws TOutOfResources when error is a shortage of descriptors or memory (ENOMEM).
void QNThrowIfShortage(int error);

// The first exception (a shortage, no memory) met by any of a request's helper threads, thrown
// again on the request's thread: an exception must not end a helper. Any thread.
class TShortageCarrier {
 public:
  // Runs work, keeping the exception it throws instead of letting it end the thread.
  template <typename TWork>
  void Run(TWork&& work) noexcept {
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> hold(fLock);
      if (!fFirst) fFirst = std::current_exception();
    }
  }
  // Whether a shortage was kept: work still to do may be left.
  bool Failed() {
    std::lock_guard<std::mutex> hold(fLock);
    return fFirst != nullptr;
  }
  // Throws what Run kept, if anything.
  void Rethrow() {
    std::lock_guard<std::mutex> hold(fLock);
    if (fFirst) std::rethrow_exception(fFirst);
  }

 private:
  std::mutex fLock;
  std::exception_ptr fFirst;
};
