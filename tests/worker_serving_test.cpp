// The worker daemon in this process against clients that try to starve it: a request held by a
// file system that never answers (a FIFO opened without a writer blocks in the kernel as such a
// mount does) gets the deadline's reply and keeps only its own thread; work stops when its
// client goes; clients past the limit get "too many clients".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/names/private_runtime_directory_testing.h"
#include "tests/raw_client_test_support.h"
#include "worker-transport/message_format.h"
#include "worker-transport/service_names.h"
#include "worker/request_deadline.h"
#include "worker/request_handler.h"
#include "worker/worker_daemon.h"

namespace {

using transport_test::TRawClient;

std::string sStalledPath;                 // a FIFO: 14006 requests open it and wait for a writer
std::atomic<int> sStoppedWorks{0};        // 14005 requests that were told to stop
std::atomic<int> sStalledOpens{0};

// Before each request: 14006 stalls in the kernel, 14005 works until it is told to stop.
void Misbehave(const uint8_t* message) {
  TPVMessageHeader header;
  std::memcpy(&header, message, sizeof header);
  if (header.id == kGMResolveBookmarkRequestId) {
    ++sStalledOpens;
    const int fd = open(sStalledPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
  } else if (header.id == kGMResolveBookmarksRequestId) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!QNRequestShouldStop() && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (QNRequestShouldStop()) ++sStoppedWorks;
  }
}

class WorkerServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fRuntime.Path().empty());
    setenv("GLYPHMILL_PARSER_EXECUTABLE", GM_PARSER_BINARY, 1);
    sStalledPath = fRuntime.Path() + "/stalled";
    ASSERT_EQ(mkfifo(sStalledPath.c_str(), 0600), 0);
    sStoppedWorks = 0;
    sStalledOpens = 0;
  }
  void TearDown() override {
    Release();
    fDaemon.reset();
  }

  void Start(size_t maxClients, std::chrono::milliseconds deadline) {
    TWorkerOptions options;
    options.pool.parsers = 1;
    options.servingThreadsPerService = 1;
    options.requestDeadline = deadline;
    options.maxClients = maxClients;
    options.beforeAnswerForTesting = Misbehave;
    std::string error;
    fDaemon = TWorkerDaemon::Start(options, &error);
    ASSERT_TRUE(fDaemon) << error;
    fSocket = fRuntime.Path() + "/" + fDaemon->ORVServiceName();
    fRun = std::thread([this] { fDaemon->Run(fStop[0]); });
  }
  // Lets every stalled open go: each finds a writer.
  void Release() {
    for (int i = 0; i < sStalledOpens.load(); ++i) {
      const int writer = open(sStalledPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
    }
    if (fRun.joinable()) {
      const char byte = 1;
      EXPECT_EQ(write(fStop[1], &byte, 1), 1);
      fRun.join();
    }
  }

  TPrivateRuntimeDirectory fRuntime;
  std::unique_ptr<TWorkerDaemon> fDaemon;
  std::string fSocket;
  std::thread fRun;
  int fStop[2] = {-1, -1};

 public:
  WorkerServing() { EXPECT_EQ(pipe2(fStop, O_CLOEXEC), 0); }
  ~WorkerServing() override {
    close(fStop[0]);
    close(fStop[1]);
  }
};

TEST_F(WorkerServing, AStalledRequestGetsTheDeadlineAndKeepsOnlyItsOwnThread) {
  Start(0, std::chrono::milliseconds(300));
  TRawClient stalled, good;
  ASSERT_TRUE(stalled.Connect(fSocket));
  ASSERT_TRUE(good.Connect(fSocket));
  ASSERT_TRUE(stalled.Send(1, 0, 0, kGMResolveBookmarkRequestId));
  EXPECT_EQ(stalled.Receive(), (std::pair<uint64_t, int32_t>{1, kGMDeadlineExceeded}));
  // The service has one thread, held in the kernel: its stand-in answers the next client (a
  // request that fails its check, answered at once).
  ASSERT_TRUE(good.Send(1, 0, 0, kGMGetRegistrationInfoForFontRequestId));
  EXPECT_EQ(good.Receive(), (std::pair<uint64_t, int32_t>{1, kGMMalformedRequest}));
  // The stalled connection's next request waits for its first to end, and is served then.
  ASSERT_TRUE(stalled.Send(2, 0, 0, kGMGetRegistrationInfoForFontRequestId));
  Release();
  EXPECT_EQ(stalled.Receive(), (std::pair<uint64_t, int32_t>{2, kGMMalformedRequest}));
}

TEST_F(WorkerServing, WorkStopsWhenItsClientGoes) {
  Start(0, std::chrono::minutes(5));
  TRawClient leaving, staying;
  ASSERT_TRUE(leaving.Connect(fSocket));
  ASSERT_TRUE(leaving.Send(1, 0, 0, kGMResolveBookmarksRequestId));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  leaving.Close();
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sStoppedWorks.load() == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sStoppedWorks.load(), 1);
  ASSERT_TRUE(staying.Connect(fSocket));
  ASSERT_TRUE(staying.Send(1, 0, 0, kGMGetRegistrationInfoForFontRequestId));
  EXPECT_EQ(staying.Receive(), (std::pair<uint64_t, int32_t>{1, kGMMalformedRequest}));
}

TEST_F(WorkerServing, ClientsPastTheLimitAreTooMany) {
  Start(2, std::chrono::minutes(5));
  TRawClient first, second, third;
  for (TRawClient* client : {&first, &second}) {
    ASSERT_TRUE(client->Connect(fSocket));
    ASSERT_TRUE(client->Send(1, 0, 0, kGMGetRegistrationInfoForFontRequestId));
    EXPECT_EQ(client->Receive(), (std::pair<uint64_t, int32_t>{1, kGMMalformedRequest}));
  }
  ASSERT_TRUE(third.Connect(fSocket));
  ASSERT_TRUE(third.Send(7, 0, 0, kGMGetRegistrationInfoForFontRequestId));
  EXPECT_EQ(third.Receive(), (std::pair<uint64_t, int32_t>{7, kGMTooManyClients}));
}

}  // namespace
