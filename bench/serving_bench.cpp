// A good client's query latency through the real worker process while a hostile client attacks
// it, as a ratio to the same client's latency without attack, in the same run (target: 5x at
// most at the median).
//
//   serving_bench [FONT]     (default: DejaVuSans.ttf of fonts-dejavu-core, else any file; the
//                             query is 14001 for it, answered from the cache after the first)
//
// The attacks, each alone:
//   pipelining  one connection keeps 32 bookmark resolutions (14006) in flight at once, each of
//               a file that vanished from a directory of 100,000 entries, so each lists it;
//   idle        3,000 connections are opened and left idle (the worker's descriptors are the
//               default 1,024), and new ones keep coming;
//   ungranted   16 connections each ask (14001) about a path beneath no grant, under a
//               directory of the 100,000 entries, again a millisecond after each answer (where
//               a path on a mount that never answers was opened, each would hold a thread).
// GM_BENCH_SERVING_QUERIES=N sets the good client's queries per phase (default 400).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_worker.h"
#include "platform/base/unique_fd.h"
#include "platform/ipc/wire.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/vm/vm.h"
#include "sandbox/extensions.h"
#include "stream/flatten_context.h"
#include "worker-transport/message_format.h"
#include "worker-transport/message_routines.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker-transport/service_names.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

constexpr int kDirectoryEntries = 100000;

double Milliseconds(TClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A worker process on the private runtime directory, ended by its pid.
// A worker's CPU time so far, in seconds (its main process's threads).
double CPUSeconds(pid_t pid) {
  char bytes[1024] = {};
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd >= 0 ? read(fd, bytes, sizeof bytes - 1) : -1;
  if (fd >= 0) close(fd);
  const std::string text(bytes, got > 0 ? static_cast<size_t>(got) : 0);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 15) {
    const size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::atol(fields[11].c_str()) + std::atol(fields[12].c_str())) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A raw connection speaking the wire format: requests sent without waiting for their answers.
class TRawConnection {
 public:
  explicit TRawConnection(const std::string& socketPath)
      : fFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (connect(fFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fFd.Reset();
  }
  bool Valid() const { return static_cast<bool>(fFd); }
  // Sends message (its regions leave with it).
  bool Send(uint8_t* message, uint32_t size) {
    TPVWireOutgoing outgoing;
    if (outgoing.Build(EPVWireKind::kRequest, ++fSequence, message, size) != kPVIPCSuccess)
      return false;
    return sendmsg(fFd.Get(), outgoing.Message(), MSG_NOSIGNAL) > 0;
  }
  // Waits for one answer (its descriptors, if any, are closed with it); false when the worker
  // closed the connection or stop is set.
  bool Receive(const std::atomic<bool>& stop) {
    std::vector<uint8_t> buffer(kPVWireMaxDatagram);
    while (!stop) {
      pollfd p{fFd.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      pvbase::TUniqueFd fds[kPVWireMaxFds];
      size_t count = 0;
      int flags = 0;
      return PVWireReceive(fFd.Get(), buffer.data(), MSG_DONTWAIT, &flags, fds, &count) > 0;
    }
    return false;
  }

 private:
  pvbase::TUniqueFd fFd;
  uint64_t fSequence = 0;
};

// The request of one region holding value's stream: a fresh region each time (it leaves with
// the send).
uint32_t RegionRequest(uint8_t* message, uint32_t id, const std::vector<uint8_t>& stream) {
  uint64_t address = 0;
  const uint64_t size = PVVMRoundToPage(stream.size());
  PVVMAllocate(&address, size, kPVVMFlagsRegion);
  std::memcpy(reinterpret_cast<void*>(address), stream.data(), stream.size());
  return GMBuildOneRegionRequest(message, id, 1,
                                 TGMRegion{address, static_cast<uint32_t>(stream.size())});
}

std::vector<uint8_t> Flatten(const void* value) {
  TPVFlattenContext context(PVDataCreateMutable(TPVFlattenContext::EstimateSize(value)), true);
  context.Flatten(value);
  return std::vector<uint8_t>(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());
}

// The good client: one 14001 query of font with its grant, in milliseconds (negative: failed).
class TGoodClient {
 public:
  TGoodClient(PVPortName port, const std::string& font) : fPort(port) {
    PVRef<const PVString> path = PVAdopt(PVStringCreateWithCString(font.c_str()));
    fURL = PVAdopt(PVURLCreateWithFileSystemPath(path.get(), false));
    char bytes[2048] = {};
    PVURLGetBytes(fURL.get(), reinterpret_cast<uint8_t*>(bytes), sizeof bytes - 1);
    fText = bytes;
  }
  double Query() {
    const void* element = fURL.get();
    PVRef<const PVArray> list = PVAdopt(PVArrayCreate(&element, 1, nullptr));
    PVData* blob = nullptr;
    QNIssueSandboxExtensionsForURLs(0, list.get(), &blob, true);
    TVMDataFlattenContext extensions(blob);
    PVRelease(blob);
    const uint32_t size = static_cast<uint32_t>(extensions.GetBufferSize());
    OOLMemory reply;
    const auto begin = TClock::now();
    const int32_t status = GMSendGetRegistrationInfoForFontSandboxed(
        fPort, fText.c_str(), extensions.OrphanBuffer(), size, &reply.fAddress, &reply.fSize);
    const double ms = Milliseconds(TClock::now() - begin);
    return status == 0 ? ms : -1;
  }

 private:
  PVPortName fPort;
  PVRef<const PVURL> fURL;
  std::string fText;
};

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct TPhase {
  double median = -1, p90 = -1;
  int failed = 0;
  double workerCPU = 0;  // seconds of the worker's CPU per second of the phase
};

TPhase Measure(TGoodClient& good, const TBenchWorker& worker, int queries) {
  std::vector<double> times;
  TPhase phase;
  const double cpu = CPUSeconds(worker.Pid());
  const auto begin = TClock::now();
  for (int i = 0; i < queries; ++i) {
    const double ms = good.Query();
    if (ms < 0) {
      ++phase.failed;
    } else {
      times.push_back(ms);
    }
  }
  const double seconds = Milliseconds(TClock::now() - begin) / 1000;
  phase.workerCPU = seconds > 0 ? (CPUSeconds(worker.Pid()) - cpu) / seconds : 0;
  phase.median = Median(times);
  std::sort(times.begin(), times.end());
  if (!times.empty()) phase.p90 = times[times.size() * 9 / 10];
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  std::string font = argc > 1 ? argv[1] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (access(font.c_str(), R_OK) != 0) font = "/etc/hostname";
  const char* queriesText = std::getenv("GM_BENCH_SERVING_QUERIES");
  const int queries = queriesText ? std::max(10, std::atoi(queriesText)) : 400;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
  setrlimit(RLIMIT_NOFILE, &limit);

  TPrivateRuntimeDirectory runtime;
  const std::string big = runtime.Path() + "/big";
  fs::create_directories(big);
  for (int i = 0; i < kDirectoryEntries; ++i) {
    const int fd =
        open((big + "/entry-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  // A bookmark of a file that then vanished from the big directory: each resolution lists it.
  const std::string vanished = big + "/vanished.ttf";
  std::ofstream(vanished) << "gone";
  PVRef<const PVString> vanishedPath = PVAdopt(PVStringCreateWithCString(vanished.c_str()));
  PVRef<const PVURL> vanishedURL =
      PVAdopt(PVURLCreateWithFileSystemPath(vanishedPath.get(), false));
  PVRef<const PVData> bookmark = PVAdopt(PVURLCreateBookmarkData(vanishedURL.get()));
  fs::remove(vanished);
  const std::vector<uint8_t> bookmarkStream = Flatten(bookmark.get());

  // The usual descriptor limit, whatever the bench took for itself.
  TBenchWorker worker(runtime.Path(), {"--parsers", "2"}, kGMORVServiceName, 1024);
  if (!PVPortIsValid(worker.Port())) {
    std::fprintf(stderr, "serving_bench: the worker did not start\n");
    return 1;
  }
  TGoodClient good(worker.Port(), font);
  for (int i = 0; i < 20; ++i) good.Query();  // connected, cached

  struct TAttack {
    const char* name;
    std::function<void(std::atomic<bool>& stop, std::vector<std::thread>& threads)> start;
  };
  const std::string socketPath = worker.Socket();
  const TAttack attacks[] = {
      {"pipelining",
       [&](std::atomic<bool>& stop, std::vector<std::thread>& threads) {
         threads.emplace_back([&stop, &socketPath, &bookmarkStream] {
           TRawConnection connection(socketPath);
           alignas(8) uint8_t message[kGMRequestReceiveSize];
           for (int i = 0; i < 32; ++i) {
             const uint32_t size =
                 RegionRequest(message, kGMResolveBookmarkRequestId, bookmarkStream);
             connection.Send(message, size);
           }
           while (!stop && connection.Receive(stop)) {
             const uint32_t size =
                 RegionRequest(message, kGMResolveBookmarkRequestId, bookmarkStream);
             connection.Send(message, size);
           }
         });
       }},
      {"idle",
       [&](std::atomic<bool>& stop, std::vector<std::thread>& threads) {
         threads.emplace_back([&stop, &socketPath] {
           std::vector<std::unique_ptr<TRawConnection>> idle;
           while (!stop) {
             // 3,000 held; past them, one new connection per millisecond replaces the oldest.
             idle.push_back(std::make_unique<TRawConnection>(socketPath));
             if (idle.size() > 3000) {
               idle.erase(idle.begin());
               std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
           }
         });
         std::this_thread::sleep_for(std::chrono::milliseconds(500));  // most are open
       }},
      {"ungranted",
       [&](std::atomic<bool>& stop, std::vector<std::thread>& threads) {
         for (int c = 0; c < 16; ++c) {
           threads.emplace_back([&stop, &socketPath, &big, c] {
             TRawConnection connection(socketPath);
             const std::string url =
                 "file://" + big + "/entry-" + std::to_string(c) + "/beneath.ttf";
             // A blob that grants something else: the path is beneath no grant.
             PVRef<const PVString> other = PVAdopt(PVStringCreateWithCString("/etc/hostname"));
             PVRef<const PVURL> otherURL =
                 PVAdopt(PVURLCreateWithFileSystemPath(other.get(), false));
             const void* element = otherURL.get();
             PVRef<const PVArray> list = PVAdopt(PVArrayCreate(&element, 1, nullptr));
             PVData* blob = nullptr;
             QNIssueSandboxExtensionsForURLs(0, list.get(), &blob, false);
             const std::vector<uint8_t> blobBytes(PVDataGetBytePtr(blob),
                                                  PVDataGetBytePtr(blob) + PVDataGetLength(blob));
             PVRelease(blob);
             alignas(8) uint8_t message[kGMRequestReceiveSize];
             do {
               uint64_t address = 0;
               PVVMAllocate(&address, PVVMRoundToPage(blobBytes.size()), kPVVMFlagsRegion);
               std::memcpy(reinterpret_cast<void*>(address), blobBytes.data(), blobBytes.size());
               const uint32_t size = GMBuildStringRequest(
                   message, kGMGetRegistrationInfoForFontRequestId, 1, url.c_str(),
                   TGMRegion{address, static_cast<uint32_t>(blobBytes.size())});
               if (!connection.Send(message, size)) break;
               if (!connection.Receive(stop)) break;
               std::this_thread::sleep_for(std::chrono::milliseconds(1));
             } while (!stop);
           });
         }
       }},
  };

  const TPhase quiet = Measure(good, worker, queries);
  std::printf("good client alone: median %.3f ms, p90 %.3f ms, worker CPU %.2f cores\n",
              quiet.median, quiet.p90, quiet.workerCPU);
  for (const TAttack& attack : attacks) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    attack.start(stop, threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const TPhase under = Measure(good, worker, queries);
    stop = true;
    for (std::thread& thread : threads) thread.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const TPhase after = Measure(good, worker, queries / 4);
    std::printf(
        "%-10s median %.3f ms (%.2fx the quiet median; target <= 5x), p90 %.3f ms, failed %d, "
        "worker CPU %.2f cores; afterwards median %.3f ms\n",
        attack.name, under.median, under.median / quiet.median, under.p90, under.failed,
        under.workerCPU, after.median);
  }
  return 0;
}
