// For tests: a worker stand-in on the real transport. It checks a service in under a private
// runtime directory, receives requests on a thread of its own and answers each as its script
// says: with reply bytes (regions made with PVVMAllocate and named in the descriptors travel
// with them), or not at all, dropping the reply right.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/base/byte_order.h"
#include "platform/ipc/ipc.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/vm/vm.h"
#include "worker-transport/message_format.h"

namespace transport_test {

struct TPeerRequest {
  TGMRequest parsed;        // as GMParseRequest read it (id 0 when it refused the request)
  const uint8_t* message;   // the request as it arrived
  uint32_t size;
};

// What the script answers: the reply's bytes (size 0: drop the reply right unanswered).
struct TPeerAnswer {
  alignas(8) uint8_t bytes[kPVIPCMaxMessageSize];
  uint32_t size = 0;
};

using TPeerScript = std::function<void(const TPeerRequest& request, TPeerAnswer& answer)>;

class TScriptedPeer {
 public:
  explicit TScriptedPeer(TPeerScript script, const char* name = "org.glyphmill.test.peer")
      : fScript(std::move(script)) {
    std::string reason;
    if (PVNamesCheckIn(name, &fService, &reason) != 0) {
      ADD_FAILURE() << "check-in: " << reason;
      return;
    }
    if (PVNamesLookUp(name, &fPort, &reason) != 0) ADD_FAILURE() << "look-up: " << reason;
    fThread = std::thread([this] { Serve(); });
  }
  ~TScriptedPeer() {
    fStop = true;
    if (fThread.joinable()) fThread.join();
    PVIPCPortRelease(fPort);
    PVIPCPortRelease(fService);
  }
  TScriptedPeer(const TScriptedPeer&) = delete;
  TScriptedPeer& operator=(const TScriptedPeer&) = delete;

  // A send right to the service, for the routines.
  PVPortName Port() const { return fPort; }
  int Requests() const { return fRequests; }
  // Waits (up to a few seconds) until the peer has finished with every request it received:
  // its reply sent and its own copies of regions gone. An answer reaches the client while the
  // peer's send is still returning.
  bool Settle() const {
    for (int i = 0; i < 5000 && fFinished != fRequests; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fFinished == fRequests;
  }
  // Regions of requests whose first bytes the peer saw: the last request's first region.
  uint32_t LastFirstWord() const { return fLastFirstWord; }

 private:
  void Serve() {
    alignas(8) static thread_local uint8_t buffer[kPVIPCMaxMessageSize + kPVIPCTrailerSize];
    while (!fStop) {
      const int32_t received = PVIPCMessage(buffer, kPVIPCReceiveMsg | kPVIPCReceiveTimeout, 0,
                                            sizeof buffer, fService, 20, kPVPortNull);
      if (received == kPVIPCReceiveTimedOut) continue;
      if (received != 0) {
        ADD_FAILURE() << "peer receive: " << std::hex << received;
        return;
      }
      ++fRequests;
      TPeerRequest request{};
      request.message = buffer;
      request.size = pvbase::LoadHost<uint32_t>(buffer + kGMSizeOffset);
      if (GMParseRequest(buffer, static_cast<uint32_t>(PVVMPageSize()), &request.parsed) != 0)
        request.parsed = {};
      const PVPortName replyRight = pvbase::LoadHost<uint32_t>(buffer + kGMRemotePortOffset);
      if (request.parsed.regionCount > 0 && request.parsed.regions[0].address != 0) {
        fLastFirstWord = *reinterpret_cast<const uint32_t*>(request.parsed.regions[0].address);
      }
      TPeerAnswer answer;
      fScript(request, answer);
      GMReleaseReceivedRegions(buffer);
      if (answer.size == 0) {
        PVIPCPortRelease(replyRight);
        ++fFinished;
        continue;
      }
      pvbase::StoreHost(answer.bytes + kGMRemotePortOffset, replyRight);
      const auto bits = pvbase::LoadHost<uint32_t>(answer.bytes + kGMBitsOffset);
      pvbase::StoreHost(answer.bytes + kGMBitsOffset,
                        (bits & ~kPVMsgBitsRemoteMask) | kPVMsgTypeMoveSendOnce);
      const int32_t sent =
          PVIPCMessage(answer.bytes, kPVIPCSendMsg, answer.size, 0, kPVPortNull, 0, kPVPortNull);
      if (sent != 0) ADD_FAILURE() << "peer send: " << std::hex << sent;
      ++fFinished;
    }
  }

  TPrivateRuntimeDirectory fDirectory;
  TPeerScript fScript;
  PVPortName fService = kPVPortNull;
  PVPortName fPort = kPVPortNull;
  std::atomic<bool> fStop{false};
  std::atomic<int> fRequests{0};
  std::atomic<int> fFinished{0};
  std::atomic<uint32_t> fLastFirstWord{0};
  std::thread fThread;
};

// A region of size bytes whose first word is first, for a reply.
inline uint64_t PeerRegion(uint64_t size, uint32_t first = 0) {
  uint64_t address = 0;
  if (PVVMAllocate(&address, size, kPVVMFlagsRegion) != kPVVMSuccess) return 0;
  if (size >= 4) std::memcpy(reinterpret_cast<void*>(address), &first, 4);
  return address;
}

// Lines of /proc/self/maps that name a memfd: mapped regions of the large kind.
inline int MappedMemfdRegions() {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return -1;
  int count = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps)) {
    if (std::strstr(line, "/memfd:") != nullptr) ++count;
  }
  std::fclose(maps);
  return count;
}

}  // namespace transport_test
