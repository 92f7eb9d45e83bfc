// The domain answer of the real worker over a user font directory of 10,000 font files, beside
// `find DIR -type f` (flag 0: listing is the job) and fc-scan (flag 1 with a warm cache) on the
// same tree, in the same run.
//
//   worker_domain_bench [CORPUS] [FILES] [--listing-only | --stages]
//       CORPUS  a folder of fonts, or "-" for the default: the worker's test fixtures, made
//               with fontTools
//       FILES   default: 10000
//       --listing-only: find and flag 0 only (for profiling the listing)
//       --stages: find and flag 0, then the flag 0 answer's stages in this process, without the
//                 worker: the listing alone, the answer of URL objects (listing and URLs), its
//                 flatten into a region, the resurrection of that region, the stream the
//                 worker sends, made straight from the listing, and one token issued as the
//                 client issues one for each directory (medians of 101)
//
// The tree is $XDG_DATA_HOME/fonts of a private data directory: FILES font files in folders of
// 100, each a hard link to one of the corpus's fonts (copied into the tree once), so that the
// tree costs no space. fc-scan parses every link as a file of its own; the worker's cache knows
// a file by device and inode, and the flag 1 figure is the warm one, every answer from the
// cache, so the links change nothing there. The worker is asked through the client library's
// query (TGlyphmill::CopyDomainInfo, the user domain), timed until the answer is in hand (the
// reply resurrected; the answer's release after it is printed apart); find and fc-scan run
// through the shell, output to /dev/null. Best of five (fc-scan: of two); with --listing-only
// find and the flag 0 answer are both best of 200, the two taken in turn.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_worker.h"
#include "bench/scan_timing.h"
#include "client/glyphmill.h"
#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/grant_set.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/pv_search_path.h"
#include "platform/value/value.h"
#include "sandbox/extensions.h"
#include "stream/resurrect_context.h"
#include "worker-transport/message_routines.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker-transport/service_names.h"
#include "worker/domain_answer.h"
#include "worker/parsing/worker_test_support.h"

namespace {

namespace fs = std::filesystem;
using gmbench::Best;
using gmbench::Milliseconds;
using gmbench::TClock;

template <typename F>
double Median(int runs, F f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = TClock::now();
    f();
    times.push_back(Milliseconds(TClock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The worker on the private runtime directory, ended by its pid.

// Files in the flag 0 answer, or fonts in the flag 1 answer, of the user domain.
long CountAnswer(const void* answer) {
  if (!answer || PVGetTypeID(answer) != PVDictionaryGetTypeID()) return -1;
  PVRef<const PVString> user = PVAdopt(PVStringCreateWithCString("user"));
  const void* directories =
      PVDictionaryGetValue(static_cast<const PVDictionary*>(answer), user.get());
  if (!directories || PVGetTypeID(directories) != PVDictionaryGetTypeID()) return -1;
  const auto* dictionary = static_cast<const PVDictionary*>(directories);
  std::vector<const void*> values(static_cast<size_t>(PVDictionaryGetCount(dictionary)));
  PVDictionaryGetKeysAndValues(dictionary, nullptr, values.data());
  long count = 0;
  for (const void* value : values) {
    if (PVGetTypeID(value) == PVArrayGetTypeID())
      count += PVArrayGetCount(static_cast<const PVArray*>(value));
    if (PVGetTypeID(value) == PVDictionaryGetTypeID())
      count += PVDictionaryGetCount(static_cast<const PVDictionary*>(value));
  }
  return count;
}

// One query's times: until the answer is in hand (the reply resurrected), and its release after.
struct TQueryTimes {
  double answerMs = 0;
  double releaseMs = 0;
  long count = -1;  // files or fonts in the answer
};

TQueryTimes AskDomains(bool flag) {
  TQueryTimes times;
  const auto start = TClock::now();
  TGlyphmill glyphmill;
  PVRef<const void> answer = PVAdopt(glyphmill.CopyDomainInfo(kPVUserDomainMask, flag));
  const auto answered = TClock::now();
  times.answerMs = Milliseconds(answered - start);
  times.count = CountAnswer(answer.get());
  const auto counted = TClock::now();
  answer = {};
  times.releaseMs = Milliseconds(TClock::now() - counted);
  return times;
}

// The run of the quickest answer among runs queries.
TQueryTimes BestQuery(int runs, bool flag) {
  TQueryTimes best;
  for (int i = 0; i < runs; ++i) {
    const TQueryTimes times = AskDomains(flag);
    if (i == 0 || times.answerMs < best.answerMs) best = times;
  }
  return best;
}

// The flag 1 exchange alone, as the client sends it for the user domain whose library directory
// is data: milliseconds from the send until the reply has arrived (not resurrected), and the
// reply's size; -1 when it fails.
double ExchangeDomains(const std::string& data, uint32_t* replyBytes) {
  char name[kGMServiceNameBufferSize];
  TSessionManager().ResolveServiceName(name, sizeof name, kGMORVServiceName);
  PVPortName port = kPVPortNull;
  if (PVNamesLookUp(name, &port) != kPVNamesSuccess) return -1;
  std::vector<PVRef<const PVURL>> urls;
  for (const std::string& path : {data, data + "/Fonts"}) {
    PVRef<const PVString> text = PVAdopt(PVStringCreateWithCString(path.c_str()));
    urls.push_back(PVAdopt(PVURLCreateWithFileSystemPath(text.get(), true)));
  }
  const void* elements[] = {urls[0].get(), urls[1].get()};
  PVRef<const PVArray> list = PVAdopt(PVArrayCreate(elements, 2, nullptr));
  PVData* blob = nullptr;
  QNIssueSandboxExtensionsForURLs(0, list.get(), &blob, true);
  TVMDataFlattenContext extensions(blob);
  PVRelease(blob);
  const auto size = static_cast<uint32_t>(extensions.GetBufferSize());
  OOLMemory reply;
  const auto begin = TClock::now();
  const int32_t status = GMSendGetDomainInfoSandboxed(
      port, kPVUserDomainMask, 1, extensions.OrphanBuffer(), size, &reply.fAddress, &reply.fSize);
  const double ms = Milliseconds(TClock::now() - begin);
  PVIPCPortRelease(port);
  *replyBytes = reply.fSize;
  return status == 0 ? ms : -1;
}

// The flag 0 answer's stages in this process, on the library directory data (granted as the
// client grants it).
void PrintStages(const std::string& data) {
  TPVSandboxGrantSet grants;
  for (const std::string& path : {data, data + "/Fonts"}) {
    char* token = nullptr;
    if (PVSandboxIssueToken(kPVSandboxClassFileRead, path.c_str(), &token) == 0) {
      (void)grants.ConsumeToken(path.c_str(), token);
      std::free(token);
    }
  }
  const std::vector<std::string> granted = {data, data + "/Fonts"};
  const std::string fonts = data + "/fonts";
  constexpr int kRuns = 101;
  size_t listed = 0;
  const double listMs = Median(kRuns, [&] {
    std::vector<std::string> files;
    QNListFontFiles(grants, open(fonts.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), fonts, &files);
    listed = files.size();
  });
  const double answerMs = Median(kRuns, [&] {
    PVRef<const PVDictionary> answer =
        QNCopyDomainAnswer(nullptr, grants, granted, kPVUserDomainMask, false);
  });
  size_t streamBytes = 0;
  const double streamMs = Median(kRuns, [&] {
    PVRef<PVData> stream = QNCopyDomainFileURLStream(grants, granted, kPVUserDomainMask);
    streamBytes = stream ? static_cast<size_t>(PVDataGetLength(stream.get())) : 0;
  });
  PVRef<const PVDictionary> answer =
      QNCopyDomainAnswer(nullptr, grants, granted, kPVUserDomainMask, false);
  const double flattenMs = Median(kRuns, [&] { TPVVMFlattenContext flattened(answer.get()); });
  TPVVMFlattenContext flattened(answer.get());
  long resurrected = 0;
  const double resurrectMs = Median(kRuns, [&] {
    TPVResurrectContext context(flattened.GetBuffer(),
                                static_cast<uint64_t>(flattened.GetLength()));
    PVRef<const void> value = PVAdopt(context.Resurrect());
    resurrected = context.HasFailed() ? -1 : CountAnswer(value.get());
  });
  // What the client pays for each directory's token before the send: issue one, as the
  // extension blob does (the runtime directory's key read for it), 1,000 at a time.
  constexpr int kTokens = 1000;
  const std::string granted0 = granted[0];
  const double tokenMs = Median(kRuns, [&] {
    for (int i = 0; i < kTokens; ++i) {
      char* token = nullptr;
      if (PVSandboxIssueToken(kPVSandboxClassFileRead, granted0.c_str(), &token) == 0)
        std::free(token);
    }
  });
  std::printf("in process: a token issued %.2f us\n", tokenMs * 1000.0 / kTokens);
  std::printf(
      "in process: listing %.2f ms (%zu files), answer %.2f ms, flatten %.2f ms (%ld bytes), "
      "resurrect %.2f ms (%ld files); the worker's stream without URL objects %.2f ms (%zu "
      "bytes)\n",
      listMs, listed, answerMs, flattenMs, static_cast<long>(flattened.GetLength()), resurrectMs,
      resurrected, streamMs, streamBytes);
}

std::vector<std::string> CorpusFonts(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    const std::string extension = entry.path().extension().string();
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.find("broken") != std::string::npos ||
        name.find("not-a-font") == 0 || name.find("truncated") == 0)
      continue;
    if (extension == ".ttf" || extension == ".otf" || extension == ".ttc" || extension == ".woff")
      files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  TPrivateRuntimeDirectory runtime;
  std::string corpus = argc > 1 && std::string(argv[1]) != "-" ? argv[1] : "";
  const bool stages = argc > 3 && std::string(argv[3]) == "--stages";
  const bool listingOnly = stages || (argc > 3 && std::string(argv[3]) == "--listing-only");
  const long count = argc > 2 ? std::atol(argv[2]) : 10000;
  if (corpus.empty()) {
    corpus = runtime.Path() + "/corpus";
    fs::create_directories(corpus);
    if (!MakeWorkerFixtures(corpus)) {
      std::printf(
          "skipped: no corpus given and python3 with fontTools is missing for the fixtures\n");
      return 0;
    }
  }
  const std::vector<std::string> fonts = CorpusFonts(corpus);
  if (fonts.empty() || count <= 0) {
    std::printf("skipped: no font files in %s\n", corpus.c_str());
    return 0;
  }

  const std::string data = runtime.Path() + "/data";
  const std::string tree = data + "/fonts";
  fs::create_directories(tree + "/originals");
  std::vector<std::string> originals;
  for (const std::string& font : fonts) {
    originals.push_back(tree + "/originals/" + fs::path(font).filename().string());
    fs::copy_file(font, originals.back());
  }
  for (long i = static_cast<long>(originals.size()); i < count; ++i) {
    const std::string folder = tree + "/" + std::to_string(i / 100);
    fs::create_directories(folder);
    const std::string& original = originals[static_cast<size_t>(i) % originals.size()];
    fs::create_hard_link(
        original, folder + "/" + std::to_string(i) + fs::path(original).extension().string());
  }
  setenv("XDG_DATA_HOME", data.c_str(), 1);

  // A cache directory of its own: the worker starts cold, with no answer kept on disk.
  TBenchWorker worker(runtime.Path(),
                      {"--cache-dir", runtime.Path() + "/cache-" + std::to_string(getpid())},
                      kGMServiceName);
  if (!worker.Ready()) {
    std::printf("the worker did not start\n");
    return 1;
  }
  const std::string find = "find '" + tree + "' -type f > /dev/null";
  // Taken in turn, so that a burst of load on the machine falls on both.
  const int runs = listingOnly ? 200 : 5;
  double findMs = 0;
  double falseMs = 0;
  long listed = 0;
  for (int run = 0; run < runs; ++run) {
    const double f = Best(1, [&] { (void)std::system(find.c_str()); });
    const TQueryTimes a = AskDomains(false);
    listed = a.count;
    findMs = run == 0 ? f : std::min(findMs, f);
    falseMs = run == 0 ? a.answerMs : std::min(falseMs, a.answerMs);
  }
  if (listingOnly) {
    std::printf("find %.2f ms, domains flag 0 %.2f ms (%ld files): %.3f\n", findMs, falseMs, listed,
                falseMs / findMs);
    if (stages) PrintStages(data);
    return 0;
  }

  const double fcScanMs = gmbench::FcScan(tree, fs::path(runtime.Path()) / "fonts.conf", 2);
  const double coldMs = AskDomains(true).answerMs;
  const TQueryTimes warm = BestQuery(5, true);
  const double warmMs = warm.answerMs;
  const long answered = warm.count;
  uint32_t replyBytes = 0;
  // Timed whole (the port looked up, the tokens issued, the reply released: the exchange as the
  // client's query makes it) and from the send to the reply alone, the worker's share.
  double sendToReplyMs = 1e300;
  const double exchangeMs = Best(5, [&] {
    const double ms = ExchangeDomains(data, &replyBytes);
    if (ms >= 0) sendToReplyMs = std::min(sendToReplyMs, ms);
  });

  std::printf("tree of %ld font files (%zu distinct), %s\n", count, originals.size(), tree.c_str());
  std::printf("%-34s %10s %10s %10s\n", "", "ms", "ratio", "bound");
  std::printf("%-34s %10.2f\n", "find DIR -type f", findMs);
  std::printf("%-34s %10.2f %10.3f %10.3f   (%ld files)\n", "domains, flag 0", falseMs,
              falseMs / findMs, 0.5, listed);
  std::printf("%-34s %10.1f\n", "fc-scan DIR", fcScanMs);
  std::printf("%-34s %10.1f %10.3f\n", "domains, flag 1, cold", coldMs, coldMs / fcScanMs);
  std::printf("%-34s %10.2f %10.4f %10.3f   (%ld fonts)\n", "domains, flag 1, warm", warmMs,
              warmMs / fcScanMs, 0.02, answered);
  std::printf("%-34s %10.2f %10.4f            (reply of %u KiB, not resurrected)\n",
              "  until the reply arrived", exchangeMs, exchangeMs / fcScanMs, replyBytes / 1024);
  std::printf("%-34s %10.2f %10.4f            (from the send, best of the same five)\n",
              "    the send to the reply alone", sendToReplyMs, sendToReplyMs / fcScanMs);
  std::printf("%-34s %10.2f                       (after the answer, not in its time)\n",
              "  release of the warm answer", warm.releaseMs);
  return 0;
}
