// A stand-in for the worker over the real transport: it checks both services in, records every
// request it receives (its fields and the bytes of its regions) and answers each as a script
// says. For the client's tests, benchmarks and the package test.
//
// Each service is served by two threads, so that a request can arrive while another waits in
// its script (the lock tests need to see a request that should not have been sent). The script
// runs on those threads; it may block. Everything else may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/value/value.h"

struct TRecordedRequest {
  bool secondary = false;  // arrived on the secondary service
  uint32_t id = 0;
  std::string string;  // the URL field of 14001, 14002 and 14004
  uint32_t option = 0;
  uint32_t mask = 0;
  uint32_t flag = 0;
  // Per region of the layout, in order: the inline byte count, the mapped size and the bytes
  // (as many as the count says).
  std::vector<uint32_t> regionCounts;
  std::vector<uint32_t> regionSizes;
  std::vector<std::string> regions;
};

struct TScriptedAnswer {
  enum class EKind {
    kReply,  // the request's own reply form
    kError,  // an error reply with code
    kDrop,   // no answer: the client gets the no-reply notification
  };
  EKind kind = EKind::kReply;
  int32_t code = 0;   // kError; and the return code of a 14106 reply
  std::string url;    // 14102 and 14106
  // The reply region's bytes; empty: no region and a byte count of 0.
  std::string region;

  static TScriptedAnswer Error(int32_t code) {
    TScriptedAnswer answer;
    answer.kind = EKind::kError;
    answer.code = code;
    return answer;
  }
  static TScriptedAnswer Region(std::string bytes) {
    TScriptedAnswer answer;
    answer.region = std::move(bytes);
    return answer;
  }
};

using TScript = std::function<TScriptedAnswer(const TRecordedRequest&)>;

class TScriptedWorker {
 public:
  // Checks in both services (names completed as the client completes them) and starts
  // serving; Ready() tells whether the check-in worked. The default script answers every
  // request with an error reply of code 5.
  TScriptedWorker();
  // Closes both services and joins the threads.
  ~TScriptedWorker();
  TScriptedWorker(const TScriptedWorker&) = delete;
  TScriptedWorker& operator=(const TScriptedWorker&) = delete;

  bool Ready() const { return fReady; }
  const std::string& Failure() const { return fFailure; }

  void SetScript(TScript script);
  // The requests received so far, in order of arrival; Clear forgets them.
  std::vector<TRecordedRequest> Requests() const;
  void Clear();
  // Waits until at least count requests have arrived (false after timeoutMs).
  bool WaitForRequests(size_t count, int timeoutMs) const;

 private:
  void Serve(PVPortName port, bool secondary);
  void Answer(PVPortName replyRight, const TRecordedRequest& recorded);

  bool fReady = false;
  std::string fFailure;
  PVPortName fPrimary = kPVPortNull;
  PVPortName fSecondary = kPVPortNull;
  mutable std::mutex fMutex;
  mutable std::condition_variable fArrived;
  TScript fScript;
  std::vector<TRecordedRequest> fRequests;
  std::vector<std::thread> fThreads;
};

// Value-stream bytes of a value, as a reply region carries them.
std::string GMFlattenForTesting(const void* value);

// An answer of count strings of length bytes each (each begins with its index, so none equals
// another) and a data value of length bytes: about (count + 1) x length bytes of stream, read
// as 2 + count values.
PVRef<const void> GMMakeSizedAnswerForTesting(PVIndex count, size_t length);
// The URL of the registration and bookmark answers of a sized script.
inline constexpr char kGMScriptedURLForTesting[] = "file:///scripted/registered.ttf";
