// The client's cost of one question: VTGMCopyRegistrationInfo through the function table
// against a worker stand-in (a child process on the real transport that answers every 14001
// with a one-face registration reply), beside the bare exchange of the same request and reply
// through the message routine, and the client's own pieces timed alone: the tokens and their
// region, and the resurrection of the reply.
//
// The stand-in lives for the whole benchmark binary (the client caches its port for the life
// of the process) on a private runtime directory, and is ended by its process id at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bench/alloc_counter.h"
#include "bench/font_faces.h"
#include "bench/value_graph.h"
#include "client/glyphmill.h"
#include "platform/base/byte_order.h"
#include "platform/ipc/ipc.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/vm/vm.h"
#include "sandbox/extensions.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "worker-transport/message_format.h"
#include "worker-transport/message_routines.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker-transport/service_names.h"

namespace {

constexpr char kURL[] = "file:///home/user/.local/share/fonts/Example-Regular.ttf";

PVRef<const PVURL> FontURL() {
  return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(kURL), sizeof kURL - 1,
                                      kPVStringEncodingUTF8, nullptr));
}

// The value stream of a one-face registration answer.
std::string OneFaceReply() {
  PVRef<const PVArray> faces = gmbench::BuildValueGraph(gmbench::MakeFaces(1, true));
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(faces.get());
  return std::string(reinterpret_cast<const char*>(context.GetBytePtr()),
                     static_cast<size_t>(context.GetLength()));
}

// The stand-in's loop: every request's regions released, every 14001 answered with reply in a
// fresh region, anything else with an error reply.
[[noreturn]] void Serve(PVPortName service, const std::string& reply) {
  alignas(8) static uint8_t buffer[kPVIPCMaxMessageSize + kPVIPCTrailerSize];
  const auto pageSize = static_cast<uint32_t>(PVVMPageSize());
  for (;;) {
    if (PVIPCMessage(buffer, kPVIPCReceiveMsg, 0, sizeof buffer, service, 0, kPVPortNull) != 0)
      continue;
    TGMRequest request;
    const PVPortName replyRight = pvbase::LoadHost<uint32_t>(buffer + kGMRemotePortOffset);
    const bool valid = GMParseRequest(buffer, pageSize, &request) == 0;
    GMReleaseReceivedRegions(buffer);
    uint32_t size = 0;
    if (valid && request.id == kGMGetRegistrationInfoForFontRequestId) {
      uint64_t address = 0;
      PVVMAllocate(&address, reply.size(), kPVVMFlagsRegion);
      std::memcpy(reinterpret_cast<void*>(address), reply.data(), reply.size());
      size = GMBuildRegionReply(buffer, kGMGetRegistrationInfoForFontRequestId + kGMReplyIdOffset,
                                TGMRegion{address, static_cast<uint32_t>(reply.size())});
    } else {
      size = GMBuildErrorReply(buffer, request.id + kGMReplyIdOffset, 5);
    }
    pvbase::StoreHost(buffer + kGMRemotePortOffset, replyRight);
    PVIPCMessage(buffer, kPVIPCSendMsg, size, 0, kPVPortNull, 0, kPVPortNull);
  }
}

// The runtime directory and the stand-in checked in on it under the secondary service's name.
class TStandIn {
 public:
  static TStandIn& Get() {
    static TStandIn standIn;
    return standIn;
  }
  bool Ready() const { return fReady; }
  const std::string& Reply() const { return fReply; }

 private:
  TStandIn() : fReply(OneFaceReply()) {
    char name[kGMServiceNameBufferSize];
    TSessionManager().ResolveServiceName(name, sizeof name, kGMORVServiceName);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    fPid = fork();
    if (fPid == 0) {
      close(ready[0]);
      PVPortName service = kPVPortNull;
      if (PVNamesCheckIn(name, &service) != 0) _exit(1);
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      Serve(service, fReply);
    }
    close(ready[1]);
    char byte = 0;
    fReady = fPid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~TStandIn() {
    if (fPid <= 0) return;
    kill(fPid, SIGKILL);
    waitpid(fPid, nullptr, 0);
  }

  TPrivateRuntimeDirectory fDirectory;
  std::string fReply;
  pid_t fPid = -1;
  bool fReady = false;
};

void BM_VTGMCopyRegistrationInfo(benchmark::State& state) {
  if (!TStandIn::Get().Ready()) {
    state.SkipWithError("no stand-in");
    return;
  }
  const TGlyphmillVT* vt = GetGlyphmillVT();
  PVRef<const PVURL> url = FontURL();
  for (int warm = 0; warm < 100; ++warm) PVRelease(vt->CopyRegistrationInfo(url.get()));
  int64_t failed = 0;
  gmbench::TAllocationMeter meter(1);
  for (auto _ : state) {
    const void* answer = vt->CopyRegistrationInfo(url.get());
    if (!answer) ++failed;
    PVRelease(answer);
  }
  meter.Report(state);
  if (failed != 0) state.SkipWithError("a query failed");
}
BENCHMARK(BM_VTGMCopyRegistrationInfo)->UseRealTime();

// The same request (the URL, a one-page extension region) and the same reply through the
// message routine alone: what the transport and the stand-in cost.
void BM_RegistrationExchange(benchmark::State& state) {
  if (!TStandIn::Get().Ready()) {
    state.SkipWithError("no stand-in");
    return;
  }
  char name[kGMServiceNameBufferSize];
  TSessionManager().ResolveServiceName(name, sizeof name, kGMORVServiceName);
  PVPortName port = kPVPortNull;
  if (PVNamesLookUp(name, &port) != 0) {
    state.SkipWithError("no look-up");
    return;
  }
  const auto page = PVVMPageSize();
  int64_t failed = 0;
  for (auto _ : state) {
    uint64_t region = 0;
    PVVMAllocate(&region, page, kPVVMFlagsRegion);
    uint64_t replyAddress = 0;
    uint32_t replySize = 0;
    if (GMSendGetRegistrationInfoForFontSandboxed(port, kURL, region, static_cast<uint32_t>(page),
                                                  &replyAddress, &replySize) != 0) {
      ++failed;
    }
    PVVMDeallocate(replyAddress, replySize);
  }
  if (failed != 0) state.SkipWithError("an exchange failed");
  PVIPCPortRelease(port);
}
BENCHMARK(BM_RegistrationExchange)->UseRealTime();

// The client's own pieces of the question.
void BM_ClientTokens(benchmark::State& state) {
  TStandIn::Get();  // the private runtime directory, whose key signs the tokens
  PVRef<const PVURL> url = FontURL();
  const void* element = url.get();
  PVRef<const PVArray> list = PVAdopt(PVArrayCreate(&element, 1, &kPVTypeArrayCallBacks));
  gmbench::TAllocationMeter meter(1);
  for (auto _ : state) {
    PVData* blob = nullptr;
    QNIssueSandboxExtensionsForURLs(0, list.get(), &blob, true);
    TVMDataFlattenContext region(blob);
    benchmark::DoNotOptimize(region.GetBuffer());
    PVRelease(blob);
  }
  meter.Report(state);
}
BENCHMARK(BM_ClientTokens)->UseRealTime();

void BM_ClientResurrectReply(benchmark::State& state) {
  const std::string& reply = TStandIn::Get().Reply();
  uint64_t region = 0;
  PVVMAllocate(&region, reply.size(), kPVVMFlagsRegion);
  std::memcpy(reinterpret_cast<void*>(region), reply.data(), reply.size());
  gmbench::TAllocationMeter meter(1);
  for (auto _ : state) {
    TPVResurrectContext context(region, reply.size());
    PVRelease(context.Resurrect());
  }
  meter.Report(state);
  PVVMDeallocate(region, reply.size());
}
BENCHMARK(BM_ClientResurrectReply)->UseRealTime();

}  // namespace
