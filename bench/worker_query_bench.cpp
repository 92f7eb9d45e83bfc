// The client library's questions against the real worker process, each beside its floor in the
// same run, round after round:
//
//   resolved_url       TGlyphmill::CopyResolvedURL of one bookmark, real time per question, beside
//                      a raw SOCK_SEQPACKET round trip between two processes of the bytes such a
//                      question moves (a request and its page out, a URL back);
//   registration_cpu   TGlyphmill::CopyRegistrationInfo of one small font the worker has answered
//                      before: the CPU of the calling thread and of the worker per question,
//                      beside the CPU of both ends of the raw round trip;
//   thread_memory      THREADS client threads that each asked CopyDirectoryInfo of a directory
//                      and released the answer, and stay: the growth of the resident set per
//                      thread, in MiB, over the same threads before (a first thread asked
//                      alone first, so that what the process sets up once is not counted).
//
//   worker_query_bench [--rounds N] [--threads N] [--font FILE] [--directory DIR]
//
// Without --font and --directory it makes the worker's test fixtures (python3 with fontTools).
// Prints one line per measure: "row NAME RATIO..." (one ratio a round; thread_memory in MiB a
// thread), then a readable summary. The worker runs on a private runtime directory and answer
// cache and is ended by its process id.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_worker.h"
#include "bench/raw_seqpacket_peer.h"
#include "bench/resident_memory.h"
#include "client/glyphmill.h"
#include "platform/base/unique_fd.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/value/pv_bookmark.h"
#include "platform/value/value.h"
#include "worker-transport/service_names.h"
#include "worker/parsing/worker_test_support.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

// A question's bytes on the raw round trip: the request header with one region of a page, and
// a reply of a header and a file URL.
constexpr size_t kRawRequestBytes = 56 + 4096;
constexpr size_t kRawReplyBytes = 48 + 64;

double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Nanoseconds a process has run so far, all its threads (the scheduler's account, which is
// exact where the tick counts of /proc/PID/stat are not).
double ProcessCPUSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (!folder) return -1;
  double total = 0;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    FILE* stat = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
    if (!stat) continue;
    unsigned long long ns = 0;
    if (std::fscanf(stat, "%llu", &ns) == 1) total += static_cast<double>(ns) / 1e9;
    std::fclose(stat);
  }
  closedir(folder);
  return total;
}

double ThreadCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The raw peer, answering every datagram with kRawReplyBytes, and the one request it is asked.
class TRawPeer {
 public:
  bool Valid() const { return fPeer.Valid(); }
  pid_t Pid() const { return fPeer.Pid(); }
  bool RoundTrip() {
    if (send(fPeer.Fd(), fRequest.data(), fRequest.size(), MSG_NOSIGNAL) < 0) return false;
    return recv(fPeer.Fd(), fReply.data(), fReply.size(), 0) > 0;
  }

 private:
  gmbench::TRawSeqpacketPeer fPeer{kRawRequestBytes, std::vector<uint8_t>(kRawReplyBytes, 0x5A)};
  std::vector<uint8_t> fRequest = std::vector<uint8_t>(kRawRequestBytes, 0xA5);
  std::vector<uint8_t> fReply = std::vector<uint8_t>(kRawReplyBytes);
};

PVRef<const PVURL> FileURL(const std::string& path, bool directory) {
  PVRef<const PVString> text = PVAdopt(PVStringCreateWithCString(path.c_str()));
  return PVAdopt(PVURLCreateWithFileSystemPath(text.get(), directory));
}

// Real seconds and CPU seconds (this thread, and the other process) of count runs of step.
struct TTimes {
  double real = 0;
  double cpu = 0;
};

template <typename Step>
TTimes Time(int count, pid_t other, Step step) {
  const double otherBefore = ProcessCPUSeconds(other);
  const double selfBefore = ThreadCPUSeconds();
  const auto begin = TClock::now();
  for (int i = 0; i < count; ++i) {
    if (!step()) return {-1, -1};
  }
  TTimes times;
  times.real = Seconds(TClock::now() - begin) / count;
  times.cpu = (ThreadCPUSeconds() - selfBefore + ProcessCPUSeconds(other) - otherBefore) / count;
  return times;
}

bool AskDirectory(const PVURL* directory) {
  TGlyphmill glyphmill;
  const void* answer = glyphmill.CopyDirectoryInfo(directory);
  const bool answered = answer != nullptr;
  PVRelease(answer);
  return answered;
}

// MiB of resident memory per thread that threads threads keep after each asked about
// directory once and released the answer; NaN when a question failed.
double ThreadGrowthMiB(const PVURL* directory, int threads) {
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false, leave = false, failed = false;
  int done = 0;
  std::vector<std::thread> started;
  for (int t = 0; t < threads; ++t) {
    started.emplace_back([&] {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return go; });
      }
      const bool answered = AskDirectory(directory);
      std::unique_lock lock(mutex);
      failed |= !answered;
      ++done;
      changed.notify_all();
      changed.wait(lock, [&] { return leave; });
    });
  }
  // Every thread waits with its stack in place: only what the questions leave is counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = gmbench::ResidentKiB();
  {
    std::unique_lock lock(mutex);
    go = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done == threads; });
  }
  const long after = gmbench::ResidentKiB();
  {
    std::lock_guard lock(mutex);
    leave = true;
    changed.notify_all();
  }
  for (std::thread& thread : started) thread.join();
  if (failed || before < 0 || after < 0) return std::nan("");
  return static_cast<double>(after - before) / 1024.0 / threads;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

void PrintRow(const char* name, const std::vector<double>& values) {
  std::printf("row %s", name);
  for (double value : values) std::printf(" %.4f", value);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, threads = 16;
  std::string font, directory;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--threads") {
      threads = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--font") {
      font = argv[i + 1];
    } else if (option == "--directory") {
      directory = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: worker_query_bench [--rounds N] [--threads N] [--font FILE] "
                           "[--directory DIR]\n");
      return 2;
    }
  }
  TPrivateRuntimeDirectory runtime;
  if (font.empty() || directory.empty()) {
    const std::string fixtures = runtime.Path() + "/fixtures";
    fs::create_directories(fixtures);
    if (!MakeWorkerFixtures(fixtures)) {
      std::printf("skipped: no font or directory given and python3 with fontTools is missing\n");
      return 0;
    }
    if (font.empty()) font = fixtures + "/sans.ttf";
    if (directory.empty()) directory = fixtures;
  }
  font = fs::absolute(font).lexically_normal().string();
  directory = fs::absolute(directory).lexically_normal().string();

  TBenchWorker worker(runtime.Path(), {"--cache-dir", runtime.Path() + "/cache"}, kGMServiceName);
  TRawPeer raw;
  if (!worker.Ready() || !raw.Valid()) {
    std::printf("the worker or the raw peer did not start\n");
    return 1;
  }
  const PVRef<const PVURL> fontURL = FileURL(font, false);
  const PVRef<const PVURL> directoryURL = FileURL(directory, true);
  const PVRef<const PVData> bookmark = PVAdopt(PVURLCreateBookmarkData(fontURL.get()));
  if (!bookmark) {
    std::printf("no bookmark of %s\n", font.c_str());
    return 1;
  }
  auto resolve = [&] {
    TGlyphmill glyphmill;
    const PVURL* url = glyphmill.CopyResolvedURL(bookmark.get());
    PVRelease(url);
    return url != nullptr;
  };
  auto registration = [&] {
    TGlyphmill glyphmill;
    const void* answer = glyphmill.CopyRegistrationInfo(fontURL.get());
    PVRelease(answer);
    return answer != nullptr;
  };
  auto roundTrip = [&] { return raw.RoundTrip(); };
  // Warm: the port looked up, the font answered once (into the worker's cache), the directory
  // parsed, the first thread's memory set up.
  if (!resolve() || !registration() || std::isnan(ThreadGrowthMiB(directoryURL.get(), 1))) {
    std::printf("the worker did not answer about %s and %s\n", font.c_str(), directory.c_str());
    return 1;
  }
  constexpr int kQuestions = 2000;
  std::vector<double> resolveRatios, cpuRatios, memory;
  double resolveUs = 0, rawUs = 0, registrationCPUUs = 0, rawCPUUs = 0;
  for (int round = 0; round < rounds; ++round) {
    const TTimes rawTimes = Time(kQuestions, raw.Pid(), roundTrip);
    const TTimes resolveTimes = Time(kQuestions, worker.Pid(), resolve);
    const TTimes registrationTimes = Time(kQuestions, worker.Pid(), registration);
    const TTimes rawAgain = Time(kQuestions, raw.Pid(), roundTrip);
    if (rawTimes.real <= 0 || resolveTimes.real <= 0 || registrationTimes.real <= 0 ||
        rawAgain.real <= 0) {
      std::printf("a question failed\n");
      return 1;
    }
    // The floor is taken on both sides of the questions, so that a change of load falls on both.
    const double rawReal = (rawTimes.real + rawAgain.real) / 2;
    const double rawCPU = (rawTimes.cpu + rawAgain.cpu) / 2;
    resolveRatios.push_back(resolveTimes.real / rawReal);
    cpuRatios.push_back(registrationTimes.cpu / rawCPU);
    resolveUs += resolveTimes.real * 1e6 / rounds;
    rawUs += rawReal * 1e6 / rounds;
    registrationCPUUs += registrationTimes.cpu * 1e6 / rounds;
    rawCPUUs += rawCPU * 1e6 / rounds;
    const double growth = ThreadGrowthMiB(directoryURL.get(), threads);
    if (std::isnan(growth)) {
      std::printf("a directory question failed\n");
      return 1;
    }
    memory.push_back(growth);
  }
  PrintRow("resolved_url", resolveRatios);
  PrintRow("registration_cpu", cpuRatios);
  PrintRow("thread_memory", memory);
  std::printf("CopyResolvedURL %.1f us, raw round trip %.1f us: %.2fx (bound 2.5)\n", resolveUs,
              rawUs, Median(resolveRatios));
  std::printf("CopyRegistrationInfo, cached: %.1f us of CPU (client and worker), raw %.1f us: "
              "%.2fx (bound 4)\n",
              registrationCPUUs, rawCPUUs, Median(cpuRatios));
  std::printf("client memory per thread after a directory answer (%d threads): %.3f MiB "
              "(bound 0.5)\n",
              threads, Median(memory));
  return 0;
}
