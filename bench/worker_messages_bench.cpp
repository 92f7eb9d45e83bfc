// One request shaped like request 14006 (the one-region layout with a one-page region) and its
// bookmark reply, through GMSendResolveBookmark against a server process on the real
// transport; beside it a raw SOCK_SEQPACKET ping-pong between two processes of the same
// datagram sizes (frame, message and the inline page one way; frame and reply the other).
//
// Each side fills the page once per request: the client copies its stream into a fresh region,
// the raw client copies the same bytes into its datagram. The servers are child processes,
// ended by their process id.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "bench/raw_seqpacket_peer.h"
#include "platform/base/byte_order.h"
#include "platform/base/unique_fd.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/wire.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/vm/vm.h"
#include "worker-transport/message_format.h"
#include "worker-transport/message_routines.h"

namespace {

constexpr char kService[] = "org.glyphmill.bench.bookmark";
constexpr char kURL[] = "file:///home/user/.local/share/fonts/Example-Regular.ttf";
constexpr uint32_t kPage = 4096;
// Threads serving the bookmark service, as the worker serves each of its services with several.
constexpr int kServingThreads = 2;

// The datagrams the transport sends for this exchange, for the raw ping-pong.
constexpr size_t kRequestDatagram =
    sizeof(TPVWireHeader) + sizeof(TPVWireRegion) + kGMOneRegionRequestSize + kPage;
constexpr size_t kReplyDatagram =
    sizeof(TPVWireHeader) + kGMBookmarkReplyBaseSize + GMStringFieldRound(sizeof kURL);

// A child process that runs serve() until it is killed; the parent waits for its ready byte.
class TServerProcess {
 public:
  template <typename TServe>
  explicit TServerProcess(TServe serve) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pvbase::TUniqueFd readEnd(ready[0]);
    pvbase::TUniqueFd writeEnd(ready[1]);
    fPid = fork();
    if (fPid == 0) {
      readEnd.Reset();
      serve(writeEnd.Get());
      _exit(0);
    }
    writeEnd.Reset();
    char byte = 0;
    fReady = fPid > 0 && read(readEnd.Get(), &byte, 1) == 1;
  }
  ~TServerProcess() {
    if (fPid <= 0) return;
    kill(fPid, SIGKILL);
    waitpid(fPid, nullptr, 0);
  }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;
  bool Ready() const { return fReady; }

 private:
  pid_t fPid = -1;
  bool fReady = false;
};

void SignalReady(int fd) {
  const char byte = 1;
  if (write(fd, &byte, 1) != 1) _exit(1);
}

// The worker's side of 14006: receive, check, release the region, answer with the URL.
void ServeBookmarkRequests(PVPortName service) {
  alignas(8) uint8_t buffer[kPVIPCMaxMessageSize + kPVIPCTrailerSize];
  const auto pageSize = static_cast<uint32_t>(PVVMPageSize());
  for (;;) {
    if (PVIPCMessage(buffer, kPVIPCReceiveMsg, 0, sizeof buffer, service, 0, kPVPortNull) != 0)
      continue;
    TGMRequest request;
    const PVPortName replyRight = pvbase::LoadHost<uint32_t>(buffer + kGMRemotePortOffset);
    const bool valid = GMParseRequest(buffer, pageSize, &request) == 0;
    if (valid) PVVMDeallocate(request.regions[0].address, request.regions[0].size);
    const uint32_t size = GMBuildBookmarkReply(buffer, valid ? 0 : 5, kURL);
    pvbase::StoreHost(buffer + kGMRemotePortOffset, replyRight);
    PVIPCMessage(buffer, kPVIPCSendMsg, size, 0, kPVPortNull, 0, kPVPortNull);
  }
}

void ServeBookmarks(int readyFd) {
  PVPortName service = kPVPortNull;
  if (PVNamesCheckIn(kService, &service) != 0) _exit(1);
  SignalReady(readyFd);
  for (int i = 1; i < kServingThreads; ++i) std::thread(ServeBookmarkRequests, service).detach();
  ServeBookmarkRequests(service);
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void BM_ResolveBookmarkRoundTrip(benchmark::State& state) {
  TPrivateRuntimeDirectory directory;
  TServerProcess server(ServeBookmarks);
  PVPortName port = kPVPortNull;
  if (!server.Ready() || PVNamesLookUp(kService, &port) != 0) {
    state.SkipWithError("no server");
    return;
  }
  std::vector<uint8_t> stream(kPage, 0x5A);
  char url[kGMStringFieldMaxCount];
  long faults = 0;
  int64_t failed = 0;
  for (int warm = 0; warm < 100; ++warm) {  // connections, pool and reply port made
    uint64_t region = 0;
    PVVMAllocate(&region, kPage, kPVVMFlagsRegion);
    GMSendResolveBookmark(port, region, kPage, url);
  }
  faults = MinorFaults();
  for (auto _ : state) {
    uint64_t region = 0;
    PVVMAllocate(&region, kPage, kPVVMFlagsRegion);
    std::memcpy(reinterpret_cast<void*>(region), stream.data(), kPage);
    if (GMSendResolveBookmark(port, region, kPage, url) != 0) ++failed;
    benchmark::DoNotOptimize(url[0]);
  }
  faults = MinorFaults() - faults;
  state.counters["minflt/request"] =
      benchmark::Counter(static_cast<double>(faults) / static_cast<double>(state.iterations()));
  if (failed != 0) state.SkipWithError("a request failed");
  PVIPCPortRelease(port);
}
BENCHMARK(BM_ResolveBookmarkRoundTrip)->UseRealTime();

void BM_RawSeqpacketRoundTrip(benchmark::State& state) {
  const gmbench::TRawSeqpacketPeer peer(kRequestDatagram, std::vector<uint8_t>(kReplyDatagram, 0));
  if (!peer.Valid()) {
    state.SkipWithError("no peer");
    return;
  }
  std::vector<uint8_t> stream(kPage, 0x5A);
  std::vector<uint8_t> request(kRequestDatagram, 0);
  std::vector<uint8_t> reply(kReplyDatagram + kGMTrailerSize);
  for (auto _ : state) {
    std::memcpy(request.data() + kRequestDatagram - kPage, stream.data(), kPage);
    if (send(peer.Fd(), request.data(), request.size(), MSG_NOSIGNAL) < 0 ||
        recv(peer.Fd(), reply.data(), reply.size(), 0) <= 0) {
      state.SkipWithError("raw exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply[0]);
  }
}
BENCHMARK(BM_RawSeqpacketRoundTrip)->UseRealTime();

}  // namespace
