// The worker against raw hostile clients, with its request limits and the transport's bounds
// lowered (glyphmill_limited_worker): a request past the element bound is refused without the
// worker's memory growing by what its answer would have cost, and a client that reads no reply
// is disconnected once it holds the bound.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/byte_order.h"
#include "platform/ipc/wire.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/vm/vm.h"
#include "stream/stream_elements.h"
#include "tests/worker_process.h"
#include "worker-transport/message_format.h"
#include "worker-transport/service_names.h"
#include "worker/parser_process.h"
#include "worker/request_handler.h"

namespace {

using worker_test::TWorkerProcess;

// A kB field of /proc/<pid>/status (VmRSS, VmHWM), in bytes; 0 when missing.
uint64_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

// The value stream of an array of count empty strings, in a region.
TGMRegion EmptyStrings(uint32_t count) {
  std::string bytes;
  TStreamElementWriter writer(bytes);
  writer.AppendArrayHeader(count);
  for (uint32_t i = 0; i < count; ++i) writer.AppendString("");
  uint64_t address = 0;
  if (PVVMAllocateCopy(&address, bytes.data(), bytes.size()) != kPVVMSuccess) return {};
  return TGMRegion{address, static_cast<uint32_t>(bytes.size())};
}

class WorkerBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fRuntime.Path().empty());
    setenv(kGMParserExecutableVariable, GM_PARSER_BINARY, 1);
    fStderr = fRuntime.Path() + "/worker.stderr";
  }
  void Start(std::vector<std::string> limits) {
    fWorker.emplace(fRuntime.Path(), fStderr, std::move(limits));
    ASSERT_GT(fWorker->Pid(), 0) << "the limited worker did not start";
  }
  // A raw connection to the worker's primary service.
  pvbase::TUniqueFd Connect() {
    pvbase::TUniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    const TSessionManager session;
    char name[kGMServiceNameBufferSize];
    session.ResolveServiceName(name, sizeof name, kGMServiceName);
    const std::string path = fRuntime.Path() + "/" + name;
    std::memcpy(where.sun_path, path.c_str(), std::min(path.size(), sizeof where.sun_path - 1));
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) fd.Reset();
    return fd;
  }
  // Sends a 14005 request with the array in region (which the send takes) as sequence on fd.
  static bool SendBookmarks(int fd, TGMRegion region, uint64_t sequence) {
    alignas(8) uint8_t message[kGMRequestReceiveSize] = {};
    const uint32_t size = GMBuildOneRegionRequest(message, kGMResolveBookmarksRequestId, 1, region);
    TPVWireOutgoing outgoing;
    if (outgoing.Build(EPVWireKind::kRequest, sequence, message, size) != kPVIPCSuccess)
      return false;
    const bool sent = sendmsg(fd, outgoing.Message(), MSG_NOSIGNAL) >= 0;
    outgoing.Finish();
    return sent;
  }
  // The next reply's return code (0 for a region reply), its memfd bytes in *memfdBytes; -1 at
  // end-of-file or on a reset.
  static int64_t ReceiveReply(int fd, uint64_t* memfdBytes = nullptr, int flags = 0) {
    auto buffer = std::make_unique<uint8_t[]>(kPVWireMaxDatagram);
    for (;;) {
      pvbase::TUniqueFd fds[kPVWireMaxFds];
      size_t fdCount = 0;
      int gotFlags = 0;
      const ssize_t got = PVWireReceive(fd, buffer.get(), flags, &gotFlags, fds, &fdCount);
      if (got <= 0) return -1;
      TPVWireHeader frame;
      std::memcpy(&frame, buffer.get(), sizeof frame);
      if (frame.kind != static_cast<uint8_t>(EPVWireKind::kReply)) continue;
      if (memfdBytes) {
        *memfdBytes = 0;
        for (size_t i = 0; i < fdCount; ++i)
          *memfdBytes += static_cast<uint64_t>(lseek(fds[i].Get(), 0, SEEK_END));
      }
      const uint8_t* reply =
          buffer.get() + sizeof frame + frame.regionCount * sizeof(TPVWireRegion);
      if (frame.messageSize == kGMErrorReplySize)
        return pvbase::LoadHost<int32_t>(reply + kGMErrorReplyCodeOffset);
      return 0;
    }
  }

  TPrivateRuntimeDirectory fRuntime;
  std::string fStderr;
  std::optional<TWorkerProcess> fWorker;
};

// 1 M empty strings (8 MiB) past a bound of 1,000 elements: refused with kGMRequestTooLarge,
// the worker's peak memory grows by less than the request's own pages and a little more (an
// answer would have cost it about 250 bytes an element), and the connection goes on.
TEST_F(WorkerBounds, AHugeArrayIsRefusedAndTheWorkersMemoryStaysBounded) {
  Start({"--max-elements", "1000"});
  pvbase::TUniqueFd fd = Connect();
  ASSERT_TRUE(fd);
  ASSERT_TRUE(SendBookmarks(fd.Get(), EmptyStrings(10), 1));
  ASSERT_EQ(ReceiveReply(fd.Get()), 0) << "a small array is answered";

  const pid_t pid = fWorker->Pid();
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs")
      << "5";  // VmHWM starts again from VmRSS
  const uint64_t before = StatusBytes(pid, "VmRSS");
  constexpr uint32_t kElements = 1u << 20;
  ASSERT_TRUE(SendBookmarks(fd.Get(), EmptyStrings(kElements), 2));
  EXPECT_EQ(ReceiveReply(fd.Get()), kGMRequestTooLarge);
  const uint64_t peak = StatusBytes(pid, "VmHWM");
  ASSERT_GT(before, 0u);
  EXPECT_LT(peak - std::min(peak, before), uint64_t{8 * kElements} + (8u << 20))
      << "the worker went from " << before << " to a peak of " << peak << " bytes";

  ASSERT_TRUE(SendBookmarks(fd.Get(), EmptyStrings(1000), 3));
  EXPECT_EQ(ReceiveReply(fd.Get()), 0) << "the connection stays usable, and the bound is inclusive";
}

// A client that sends 30 requests for answers of about 200 KiB each (memfds) and reads none:
// past 4 unread replies the worker closes the connection, so the client's queue holds at most
// the bound, then end-of-file; the worker serves others meanwhile.
TEST_F(WorkerBounds, AClientThatNeverReadsIsClosedPastTheUnreadBound) {
  constexpr int kBound = 4;
  Start({"--max-unread-replies", std::to_string(kBound)});
  pvbase::TUniqueFd hostile = Connect();
  ASSERT_TRUE(hostile);
  constexpr int kRequests = 30;
  int sent = 0;
  for (uint64_t i = 1; i <= kRequests; ++i) {
    if (!SendBookmarks(hostile.Get(), EmptyStrings(4000), i)) break;
    ++sent;
  }
  ASSERT_GT(sent, kBound + 1);
  // Closed: the worker shut its end down, with or without requests still unread there.
  pollfd p{hostile.Get(), POLLRDHUP, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((p.revents & (POLLRDHUP | POLLHUP)) == 0 && std::chrono::steady_clock::now() < deadline) {
    p.revents = 0;
    poll(&p, 1, 100);
  }
  ASSERT_NE(p.revents & (POLLRDHUP | POLLHUP), 0) << "the connection was closed";

  int replies = 0;
  uint64_t held = 0, largest = 0;
  bool reset = false;
  for (;;) {
    uint64_t bytes = 0;
    errno = 0;
    const int64_t code = ReceiveReply(hostile.Get(), &bytes, MSG_DONTWAIT);
    if (code < 0 && errno == ECONNRESET && !reset) {  // reported once, before the replies queued
      reset = true;
      continue;
    }
    if (code < 0) break;
    EXPECT_EQ(code, 0);
    ++replies;
    held += bytes;
    largest = std::max(largest, bytes);
  }
  EXPECT_EQ(replies, kBound);
  EXPECT_GT(largest, 128u * 1024) << "the answers travelled as memfds";
  EXPECT_LE(held, kBound * largest);

  pvbase::TUniqueFd good = Connect();
  ASSERT_TRUE(SendBookmarks(good.Get(), EmptyStrings(10), 1));
  EXPECT_EQ(ReceiveReply(good.Get()), 0) << "another client is served";
}

}  // namespace
