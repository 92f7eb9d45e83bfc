// The transport: a raw SOCK_SEQPACKET ping-pong of the byte counts of a one-page request and
// its answer, the same round trip through the message layer, and regions of 4 KiB to 16 MiB
// both ways, carried inline or as memfds, to place the crossover between the two.
//
// Every peer is a forked process on a private runtime directory, ended by its pid when its
// benchmark is done. Minor page faults per round trip (the client's, from getrusage) are
// reported as minflt/req.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench/raw_seqpacket_peer.h"
#include "platform/base/byte_order.h"
#include "platform/ipc/ipc.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"

namespace {

constexpr const char* kService = "org.glyphmill.bench";
constexpr uint32_t kRequestSize = 56;  // one region: header, count, descriptor, record, count
constexpr uint32_t kReplySize = 48;    // a simple answer with a one-byte string field
// Threads serving the peer's service, as the worker serves each of its services with several.
constexpr int kServingThreads = 2;

long MinorFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void Reap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Reads every byte of a region (as a decoder would) without letting the compiler skip it.
void ReadAll(uint64_t address, uint64_t size) {
  benchmark::DoNotOptimize(std::memchr(reinterpret_cast<const void*>(address), 1, size));
}

// ---- Raw ping-pong ----

void BM_RawSeqpacketPingPong(benchmark::State& state) {
  const size_t request = kRequestSize + static_cast<size_t>(state.range(0));
  const gmbench::TRawSeqpacketPeer peer(request, std::vector<uint8_t>(kReplySize, 1));
  if (!peer.Valid()) {
    state.SkipWithError("no peer");
    return;
  }
  auto buffer = std::make_unique<uint8_t[]>(request);
  std::memset(buffer.get(), 1, request);
  const long faults = MinorFaults();
  for (auto _ : state) {
    send(peer.Fd(), buffer.get(), request, MSG_NOSIGNAL);
    recv(peer.Fd(), buffer.get(), request, 0);
  }
  state.counters["minflt/req"] =
      static_cast<double>(MinorFaults() - faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RawSeqpacketPingPong)->Arg(4096)->UseRealTime();

// ---- Through the message layer ----

// The bench peer: answers every request with a simple 48-byte answer, or, when the request's
// last word asks for it, with a region of that many bytes, filled, as a worker answers.
void Serve(PVPortName port) {
  alignas(8) uint8_t message[4096];
  for (;;) {
    if (PVIPCMessage(message, kPVIPCReceiveMsg, 0, sizeof message, port, 0, 0) != kPVIPCSuccess)
      continue;
    auto* header = reinterpret_cast<TPVMessageHeader*>(message);
    const TPVOutOfLineDescriptor d = PVIPCLoadDescriptor(message + kPVMsgFirstDescriptorOffset);
    const uint32_t answerSize = pvbase::LoadHost<uint32_t>(message + 52);
    ReadAll(d.address, d.size);
    PVVMDeallocate(d.address, d.size);
    const PVPortName right = header->remotePort;
    const int32_t id = header->id + 100;
    if (answerSize == 0) {
      std::memset(message, 0, kReplySize);
      *header = TPVMessageHeader{kPVMsgTypeMoveSendOnce, 0, right, 0, 0, id};
      pvbase::StoreHost<uint32_t>(message + 40, 1);
      PVIPCMessage(message, kPVIPCSendMsg, kReplySize, 0, 0, 0, 0);
      continue;
    }
    uint64_t region = 0;
    PVVMAllocate(&region, answerSize, kPVVMFlagsRegion);
    std::memset(reinterpret_cast<void*>(region), 0x5A, answerSize);
    *header = TPVMessageHeader{kPVMsgBitsComplex | kPVMsgTypeMoveSendOnce, 0, right, 0, 0, id};
    pvbase::StoreHost<uint32_t>(message + kPVMsgDescriptorCountOffset, 1);
    PVIPCStoreDescriptor(
        message + kPVMsgFirstDescriptorOffset,
        TPVOutOfLineDescriptor{region, 1, 1, 0, kPVMsgOutOfLineDescriptor, answerSize});
    pvbase::StoreHost<uint32_t>(message + 52, answerSize);
    PVIPCMessage(message, kPVIPCSendMsg, kRequestSize, 0, 0, 0, 0);
  }
}

// A peer process serving kService; regions above pooledLimit are memfds in both processes.
class TBenchPeer {
 public:
  explicit TBenchPeer(uint64_t pooledLimit) {
    PVVMSetPooledRegionLimitForTesting(pooledLimit);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
      PVPortName port = 0;
      if (PVNamesCheckIn(kService, &port) != kPVNamesSuccess) _exit(1);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      for (int i = 1; i < kServingThreads; ++i) std::thread(Serve, port).detach();
      Serve(port);
    }
    close(ready[1]);
    char byte;
    if (pid > 0 && read(ready[0], &byte, 1) == 1 &&
        PVNamesLookUp(kService, &fServer) == kPVNamesSuccess)
      fPid = pid;
    close(ready[0]);
    if (fPid < 0) Reap(pid);
  }
  ~TBenchPeer() {
    PVIPCPortRelease(fServer);
    PVIPCReplyPortDestroy(PVIPCReplyPortGet());
    Reap(fPid);
    PVVMSetPooledRegionLimitForTesting(kPVVMPooledRegionLimit);
  }
  bool Ready() const { return fPid > 0; }
  PVPortName Server() const { return fServer; }

 private:
  TPrivateRuntimeDirectory fRuntime;
  pid_t fPid = -1;
  PVPortName fServer = 0;
};

// One request with a region of `size` bytes, filled as a flatten would fill it; the answer
// carries a region of `answerSize` bytes (0: a simple answer), read whole and released.
bool RoundTrip(PVPortName server, uint64_t size, uint32_t answerSize) {
  uint64_t region = 0;
  if (PVVMAllocate(&region, size, kPVVMFlagsRegion) != kPVVMSuccess) return false;
  if (size > 0) std::memset(reinterpret_cast<void*>(region), 0x33, size);
  alignas(8) uint8_t message[256];
  const PVPortName reply = PVIPCReplyPortGet();
  *reinterpret_cast<TPVMessageHeader*>(message) =
      TPVMessageHeader{kPVMsgBitsRequest, 0, server, reply, 0, 14006};
  pvbase::StoreHost<uint32_t>(message + kPVMsgDescriptorCountOffset, 1);
  PVIPCStoreDescriptor(message + kPVMsgFirstDescriptorOffset,
                       TPVOutOfLineDescriptor{region, 1, 1, 0, kPVMsgOutOfLineDescriptor,
                                              static_cast<uint32_t>(size)});
  std::memcpy(message + 44, kPVIPCDataRepresentation, 8);
  pvbase::StoreHost<uint32_t>(message + 52, answerSize);
  if (PVIPCMessage(message, kPVIPCSendMsg | kPVIPCReceiveMsg, kRequestSize, sizeof message, reply,
                   0, 0) != 0) {
    return false;
  }
  const auto* header = reinterpret_cast<const TPVMessageHeader*>(message);
  if (header->bits & kPVMsgBitsComplex) {
    const TPVOutOfLineDescriptor d = PVIPCLoadDescriptor(message + kPVMsgFirstDescriptorOffset);
    ReadAll(d.address, d.size);
    PVVMDeallocate(d.address, d.size);
  }
  return header->id == 14106;
}

// range(0): the request region's size; 4096 is the one-page request, 0 the message alone (no
// region), which tells the message layer's own cost from the region's.
void BM_TransportRoundTripOnePage(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  TBenchPeer peer(kPVVMPooledRegionLimit);
  if (!peer.Ready()) {
    state.SkipWithError("peer");
    return;
  }
  for (int i = 0; i < 100; ++i) RoundTrip(peer.Server(), size, 0);  // the steady state
  const long faults = MinorFaults();
  for (auto _ : state) {
    if (!RoundTrip(peer.Server(), size, 0)) state.SkipWithError("round trip");
  }
  state.counters["minflt/req"] =
      static_cast<double>(MinorFaults() - faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TransportRoundTripOnePage)->Arg(4096)->Arg(0)->UseRealTime();

// Regions both ways: range(0) bytes each way; range(1) 0 inline (pooled pages, copied through
// the socket), 1 as memfds (mapped).
void BM_TransportRegions(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  const bool memfd = state.range(1) != 0;
  TBenchPeer peer(memfd ? 0 : UINT64_MAX);
  if (!peer.Ready()) {
    state.SkipWithError("peer");
    return;
  }
  for (int i = 0; i < 10; ++i) RoundTrip(peer.Server(), size, static_cast<uint32_t>(size));
  const long faults = MinorFaults();
  for (auto _ : state) {
    if (!RoundTrip(peer.Server(), size, static_cast<uint32_t>(size)))
      state.SkipWithError("round trip");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
  state.counters["minflt/req"] =
      static_cast<double>(MinorFaults() - faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TransportRegions)
    ->ArgsProduct({{4 << 10, 16 << 10, 32 << 10, 64 << 10, 128 << 10}, {0, 1}})
    ->ArgsProduct({{256 << 10, 1 << 20, 4 << 20, 16 << 20}, {1}})
    ->ArgNames({"bytes", "memfd"})
    ->UseRealTime();

}  // namespace
