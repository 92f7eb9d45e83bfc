/*
 * Plays the worker's side of the transport for tests. The constructor checks in two service names
 * and starts threads that loop in Serve, which receives a message, copies its fields and region
 * bytes into a record, appends the record to a shared list and passes it to Answer. Answer runs
 * the current script on the record and sends the reply form that suits the request's id. One mutex
 * guards the script and the list, which callers change or read while the threads run. Two free
 * helpers build flattened bytes and large values to put into answers.
 */
#include "client/scripted_worker.h"

#include <chrono>
#include <cstring>

#include "platform/names/names.h"
#include "platform/vm/vm.h"
#include "stream/flatten_context.h"
#include "worker-transport/message_format.h"
#include "worker-transport/service_names.h"

namespace {

constexpr int kThreadsPerService = 2;
constexpr uint32_t kReceiveSize = kGMRequestReceiveSize;

struct alignas(8) TBuffer {
  uint8_t bytes[kReceiveSize];
};

uint32_t PageSize() { return static_cast<uint32_t>(PVVMPageSize()); }

// A fresh region holding bytes (none for no bytes), for a reply to carry away.
TGMRegion MakeRegion(const std::string& bytes) {
  TGMRegion region;
  if (bytes.empty()) return region;
  uint64_t address = 0;
  // A failed allocation gives the same empty region as no bytes, so the reply then looks like an
  // empty answer.
  if (PVVMAllocate(&address, bytes.size(), kPVVMFlagsRegion) != 0) return region;
  std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
  region.address = address;
  region.size = static_cast<uint32_t>(bytes.size());
  return region;
}

}  // namespace

std::string GMFlattenForTesting(const void* value) {
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(value);
  // The explicit length keeps zero bytes in the stream, where a plain C string would stop at the
  // first.
  return std::string(reinterpret_cast<const char*>(context.GetBytePtr()),
                     static_cast<size_t>(context.GetLength()));
}

TScriptedWorker::TScriptedWorker() {
  fScript = [](const TRecordedRequest&) { return TScriptedAnswer::Error(5); };
  char primary[kGMServiceNameBufferSize];
  char secondary[kGMServiceNameBufferSize];
  TSessionManager names;
  names.ResolveServiceName(primary, sizeof primary, kGMServiceName);
  names.ResolveServiceName(secondary, sizeof secondary, kGMORVServiceName);
  std::string reason;
  // If the first check-in fails the second is not tried, so reason belongs to the one that failed.
  if (PVNamesCheckIn(primary, &fPrimary, &reason) != 0 ||
      PVNamesCheckIn(secondary, &fSecondary, &reason) != 0) {
    fFailure = reason;
    PVIPCPortRelease(fPrimary);
    // Cleared so that the destructor does not release the same name a second time.
    fPrimary = kPVPortNull;
    return;
  }
  fReady = true;
  // Threads start last, once the script and both ports are set, because Serve uses them at once.
  // Two rounds over two services make four threads.
  for (int i = 0; i < kThreadsPerService; ++i) {
    fThreads.emplace_back([this] { Serve(fPrimary, false); });
    fThreads.emplace_back([this] { Serve(fSecondary, true); });
  }
}

TScriptedWorker::~TScriptedWorker() {
  // Closing a service wakes its receivers; requests still waiting get the notification.
  PVIPCPortRelease(fPrimary);
  PVIPCPortRelease(fSecondary);
  // The join must follow the releases, since Serve returns only when its port name has become
  // invalid. A script that is still blocking holds up the destructor until it returns.
  for (std::thread& thread : fThreads) thread.join();
}

void TScriptedWorker::SetScript(TScript script) {
  std::lock_guard lock(fMutex);
  fScript = std::move(script);
}

std::vector<TRecordedRequest> TScriptedWorker::Requests() const {
  std::lock_guard lock(fMutex);
  return fRequests;
}

void TScriptedWorker::Clear() {
  std::lock_guard lock(fMutex);
  fRequests.clear();
}

bool TScriptedWorker::WaitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock lock(fMutex);
  // The count is of requests since the last Clear. If enough are already recorded, this returns
  // true without waiting.
  return fArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return fRequests.size() >= count; });
}

void TScriptedWorker::Serve(PVPortName port, bool secondary) {
  TBuffer buffer;
  for (;;) {
    const int32_t received =
        PVIPCMessage(buffer.bytes, kPVIPCReceiveMsg, 0, kReceiveSize, port, 0, kPVPortNull);
    if (received == kPVIPCReceiveInvalidName) return;  // the service was closed
    if (received != 0) continue;
    TPVMessageHeader header;
    std::memcpy(&header, buffer.bytes, sizeof header);
    TGMRequest request;
    TRecordedRequest recorded;
    recorded.secondary = secondary;
    recorded.id = static_cast<uint32_t>(header.id);
    const bool parsed = GMParseRequest(buffer.bytes, PageSize(), &request) == 0;
    if (parsed) {
      // A request without a string is recorded like one with an empty string.
      recorded.string = request.string ? request.string : "";
      recorded.option = request.option;
      recorded.mask = request.mask;
      recorded.flag = request.flag;
      for (uint32_t i = 0; i < request.regionCount; ++i) {
        recorded.regionCounts.push_back(request.regionCounts[i]);
        recorded.regionSizes.push_back(request.regions[i].size);
        const auto* bytes = reinterpret_cast<const char*>(request.regions[i].address);
        // Copies as many bytes as the count says, not the whole mapping: a count of 10 in a region
        // of 4096 records 10 bytes. The copy has to happen before the regions are released below.
        recorded.regions.emplace_back(bytes ? std::string(bytes, request.regionCounts[i])
                                            : std::string());
      }
    }
    // The regions are ours now, parsed or not.
    GMReleaseReceivedRegions(buffer.bytes);
    {
      // Recorded before the script runs, so WaitForRequests can see a request whose script is
      // still blocking. Requests that did not parse are listed too, with only their id and service
      // filled in.
      std::lock_guard lock(fMutex);
      fRequests.push_back(recorded);
    }
    fArrived.notify_all();
    if (!parsed) {
      PVIPCPortRelease(header.remotePort);
      continue;
    }
    Answer(header.remotePort, recorded);
  }
}

void TScriptedWorker::Answer(PVPortName replyRight, const TRecordedRequest& recorded) {
  TScript script;
  {
    std::lock_guard lock(fMutex);
    // The script runs on a copy, outside the lock, so a blocking script holds up neither SetScript
    // nor the other threads. State captured by value starts afresh for each request; shared state
    // needs its own locking, as several threads may run the script at once.
    script = fScript;
  }
  const TScriptedAnswer answer = script(recorded);
  if (answer.kind == TScriptedAnswer::EKind::kDrop) {
    PVIPCPortRelease(replyRight);
    return;
  }
  TBuffer reply{};
  const uint32_t replyId = recorded.id + kGMReplyIdOffset;
  uint32_t size = 0;
  // The error form is tested first because it applies to whatever id the request had.
  if (answer.kind == TScriptedAnswer::EKind::kError) {
    size = GMBuildErrorReply(reply.bytes, replyId, answer.code);
  } else if (recorded.id == kGMResolveBookmarkRequestId) {
    size = GMBuildBookmarkReply(reply.bytes, answer.code, answer.url.c_str());
  } else if (recorded.id == kGMGetORVRegistrationInfoForFontRequestId) {
    size = GMBuildRegistrationReply(reply.bytes, answer.url.c_str(), MakeRegion(answer.region));
  } else {
    size = GMBuildRegionReply(reply.bytes, replyId, MakeRegion(answer.region));
  }
  TPVMessageHeader header;
  std::memcpy(&header, reply.bytes, sizeof header);
  // The builders are not given the reply right, so it is written into the finished header just
  // before sending.
  header.remotePort = replyRight;
  std::memcpy(reply.bytes, &header, sizeof header);
  PVIPCMessage(reply.bytes, kPVIPCSendMsg, size, 0, kPVPortNull, 0, kPVPortNull);
}

PVRef<const void> GMMakeSizedAnswerForTesting(PVIndex count, size_t length) {
  PVRef<PVArray> answer = PVAdopt(PVArrayCreateMutable(0, &kPVTypeArrayCallBacks));
  for (PVIndex i = 0; i < count; ++i) {
    std::string text = std::to_string(i);
    // Pads or cuts to exactly length: with length 4, index 12 becomes "12gg". The strings stay
    // distinct only while length holds all digits of the largest index.
    text.resize(length, 'g');
    PVRef<const PVString> string = PVAdopt(PVStringCreateWithCString(text.c_str()));
    PVArrayAppendValue(answer.get(), string.get());
  }
  const std::string bytes(length, 'd');
  PVRef<const PVData> data = PVAdopt(
      PVDataCreate(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<PVIndex>(length)));
  PVArrayAppendValue(answer.get(), data.get());
  // Passes on the array's one reference without adding another, so the caller's PVRef becomes its
  // owner.
  return PVRef<const void>::Adopt(answer.release());
}
