// A directory scan through the real worker process and transport beside fc-scan on the same
// files, in the same run.
//
//   worker_daemon_bench [CORPUS]      (default $GM_BENCH_FONT_CORPUS; scripts/bench_corpus.sh
//                                      makes one from Debian font packages; GM_BENCH_NO_GROWTH=1
//                                      leaves out the growth runs; GM_BENCH_WARM_RUNS=N asks
//                                      the warm request N times instead of 3, GM_BENCH_PARSERS=N
//                                      runs that parser count alone, 0 the default)
//
// fc-scan runs under an empty configuration; the worker answers request 14004 for the corpus
// directory, sent by the client's message routine with the client's extension blob. Cold: a
// worker just started, its cache empty (best of two starts); warm: the same request again,
// every answer from the cache (best of three, or of GM_BENCH_WARM_RUNS). A query's time runs
// until its answer is in hand, the reply resurrected as the client's query reads it, with one
// context on the calling thread; the answer's release is not in it. For 1, 4 and 8 parsers and the
// worker's default (one per core), then for 100, 1,000 and 10,000 files (copies of the corpus's
// fonts under new names, so that each is a file of its own) with 8 parsers. The worker's peak
// resident size is its main process's (VmHWM).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_worker.h"
#include "bench/scan_timing.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "sandbox/extensions.h"
#include "stream/resurrect_context.h"
#include "worker-transport/message_routines.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker-transport/service_names.h"

namespace {

namespace fs = std::filesystem;
using gmbench::Best;
using gmbench::Milliseconds;
using gmbench::TClock;

double FcScan(const std::string& directory) {
  return gmbench::FcScan(directory, fs::temp_directory_path() / "gm-bench-daemon-fonts.conf", 3);
}

// A worker process on the private runtime directory, ended by its pid.
// The worker's arguments: parsers 0 for its default, and a cache directory of its own, so that
// each worker starts cold, with no answer kept on disk.
std::vector<std::string> WorkerArguments(const std::string& runtime, unsigned parsers) {
  static int sStarted = 0;
  std::vector<std::string> arguments = {"--cache-dir",
                                        runtime + "/cache-" + std::to_string(sStarted++)};
  if (parsers != 0) arguments.insert(arguments.begin(), {"--parsers", std::to_string(parsers)});
  return arguments;
}

// A process's peak resident size in KiB.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct TScan {
  long files = -1;
  long faces = 0;
  double exchangeMs = 0;  // until the reply arrived; the rest is the client's resurrection
  double answerMs = 0;  // until the answer is in hand: the reply resurrected as the client does
  uint32_t replyBytes = 0;
};

TScan AskDirectory(PVPortName port, const std::string& directory) {
  const auto start = TClock::now();
  PVRef<const PVString> path = PVAdopt(PVStringCreateWithCString(directory.c_str()));
  PVRef<const PVURL> url = PVAdopt(PVURLCreateWithFileSystemPath(path.get(), true));
  const void* element = url.get();
  PVRef<const PVArray> list = PVAdopt(PVArrayCreate(&element, 1, nullptr));
  PVData* blob = nullptr;
  QNIssueSandboxExtensionsForURLs(0, list.get(), &blob, true);
  TVMDataFlattenContext extensions(blob);
  PVRelease(blob);
  char bytes[2048] = {};
  PVURLGetBytes(url.get(), reinterpret_cast<uint8_t*>(bytes), sizeof bytes - 1);
  const uint32_t size = static_cast<uint32_t>(extensions.GetBufferSize());
  OOLMemory reply;
  TScan scan;
  const auto begin = TClock::now();
  if (GMSendGetDirectoryInfoSandboxed(port, bytes, extensions.OrphanBuffer(), size, &reply.fAddress,
                                      &reply.fSize) != 0)
    return scan;
  scan.exchangeMs = Milliseconds(TClock::now() - begin);
  scan.replyBytes = reply.fSize;
  // Read as the client reads it: one context, on the calling thread.
  TPVResurrectContext context(reply.fAddress, reply.fSize);
  const void* resurrected = context.Resurrect();
  scan.answerMs = Milliseconds(TClock::now() - start);
  PVRef<const void> answer = PVRef<const void>::Adopt(context.HasFailed() ? nullptr : resurrected);
  if (context.HasFailed()) PVRelease(resurrected);
  if (!answer || PVGetTypeID(answer.get()) != PVDictionaryGetTypeID()) return scan;
  const auto* dictionary = static_cast<const PVDictionary*>(answer.get());
  scan.files = PVDictionaryGetCount(dictionary);
  std::vector<const void*> values(static_cast<size_t>(scan.files));
  PVDictionaryGetKeysAndValues(dictionary, nullptr, values.data());
  for (const void* value : values) {
    if (PVGetTypeID(value) == PVArrayGetTypeID())
      scan.faces += PVArrayGetCount(static_cast<const PVArray*>(value));
  }
  return scan;
}

struct TRun {
  double cold = 0, warm = 0;
  TScan scan, warmScan;
  long peakKiB = 0;
};

// How often the warm request is asked (the best counts): GM_BENCH_WARM_RUNS, else 3. Many
// runs keep a worker busy with warm answers alone, for a profile of its main process.
int WarmRuns() {
  const char* runs = std::getenv("GM_BENCH_WARM_RUNS");
  const int count = runs ? std::atoi(runs) : 0;
  return count > 0 ? count : 3;
}

TRun Measure(const std::string& runtime, const std::string& directory, unsigned parsers) {
  TRun run;
  run.cold = 1e300;
  for (int start = 0; start < 2; ++start) {
    TBenchWorker worker(runtime, WorkerArguments(runtime, parsers), kGMORVServiceName);
    if (!PVPortIsValid(worker.Port())) return run;
    run.scan = AskDirectory(worker.Port(), directory);
    run.cold = std::min(run.cold, run.scan.answerMs);
    if (start == 1) {
      double bestExchange = 1e300;
      run.warm = 1e300;
      for (int i = 0; i < WarmRuns(); ++i) {
        run.warmScan = AskDirectory(worker.Port(), directory);
        bestExchange = std::min(bestExchange, run.warmScan.exchangeMs);
        run.warm = std::min(run.warm, run.warmScan.answerMs);
      }
      run.warmScan.exchangeMs = bestExchange;
      run.peakKiB = PeakKiB(worker.Pid());
    }
  }
  return run;
}

std::vector<std::string> FontFiles(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() &&
        (extension == ".ttf" || extension == ".otf" || extension == ".ttc" || extension == ".pfb" ||
         extension == ".t1"))
      files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const char* fromEnvironment = std::getenv("GM_BENCH_FONT_CORPUS");
  const std::string corpus = argc > 1 ? argv[1] : fromEnvironment ? fromEnvironment : "";
  std::error_code error;
  if (corpus.empty() || !fs::is_directory(corpus, error)) {
    std::printf(
        "skipped: no font corpus (make one with scripts/bench_corpus.sh and pass its folder, or "
        "set "
        "GM_BENCH_FONT_CORPUS)\n");
    return 0;
  }
  TPrivateRuntimeDirectory runtime;
  const std::string absolute = fs::canonical(corpus).string();
  const double fcScan = FcScan(absolute);
  std::printf("corpus %s; fc-scan %.1f ms\n", absolute.c_str(), fcScan);
  std::printf("%8s %8s %8s %10s %8s %10s %9s %10s\n", "parsers", "files", "faces", "cold ms",
              "cold/fc", "warm ms", "warm/fc", "peak MiB");
  // 0: the worker's default, one parser per core.
  std::vector<unsigned> counts{1u, 4u, 8u, 0u};
  if (const char* only = std::getenv("GM_BENCH_PARSERS"))
    counts = {static_cast<unsigned>(std::atoi(only))};
  for (const unsigned parsers : counts) {
    const TRun run = Measure(runtime.Path(), absolute, parsers);
    if (parsers == 0) std::printf("%8s", "default");
    else std::printf("%8u", parsers);
    std::printf(
        " %8ld %8ld %10.1f %8.3f %10.2f %9.4f %10.1f   (reply of %u KiB arrived in %.2f ms cold, "
        "%.2f ms "
        "warm, then resurrected)\n",
        run.scan.files, run.scan.faces, run.cold, run.cold / fcScan, run.warm, run.warm / fcScan,
        static_cast<double>(run.peakKiB) / 1024, run.warmScan.replyBytes / 1024,
        run.scan.exchangeMs, run.warmScan.exchangeMs);
  }

  if (std::getenv("GM_BENCH_NO_GROWTH")) return 0;
  // Growth: copies of the corpus's fonts, the small ones first, under new names.
  std::vector<std::string> fonts = FontFiles(absolute);
  std::sort(fonts.begin(), fonts.end(), [](const std::string& a, const std::string& b) {
    return fs::file_size(a) < fs::file_size(b);
  });
  if (fonts.size() > 200) fonts.resize(200);
  std::printf("\n%8s %10s %10s %8s %10s %9s %10s\n", "files", "fc-scan ms", "cold ms", "cold/fc",
              "warm ms", "warm/fc", "peak MiB");
  for (const size_t count : {size_t{100}, size_t{1000}, size_t{10000}}) {
    const std::string folder = runtime.Path() + "/grow" + std::to_string(count);
    fs::create_directories(folder);
    for (size_t i = 0; i < count; ++i) {
      const std::string& from = fonts[i % fonts.size()];
      fs::copy_file(from,
                    folder + "/" + std::to_string(i) + "-" + fs::path(from).filename().string());
    }
    const double fc = FcScan(folder);
    const TRun run = Measure(runtime.Path(), folder, 8);
    std::printf("%8zu %10.1f %10.1f %8.3f %10.2f %9.4f %10.1f   (%ld files, %ld faces answered)\n",
                count, fc, run.cold, run.cold / fc, run.warm, run.warm / fc,
                static_cast<double>(run.peakKiB) / 1024, run.scan.files, run.scan.faces);
    fs::remove_all(folder);
  }
  return 0;
}
