// glyphmill_load: processes x threads of clients asking a running worker mixed questions about
// a folder of fonts, every answer checked against the question asked.
//
//   glyphmill_load --fonts DIR [--processes P] [--threads T] [--questions N] [--seed S]
//                  [--worker-pid PID]
//
// The worker is the one serving $GLYPHMILL_RUNTIME_DIR. First each file of DIR is asked alone,
// once, which fixes what the answer of each file is (its face count, or its error code). Then
// each thread asks N questions, chosen at random: one file (14001), an array of up to eight
// files (14000), or a folder of DIR (14004). An answer is right when it is of the question's
// shape, names exactly the files asked (a folder: every font file beneath it) and gives each
// file its answer, each face naming its file. The last line printed is
//   answered=A wrong=W null=N short=S
// (short: an error reply of a worker out of descriptors, memory or threads; null: no answer
// at all, a killed worker's for instance; a thread that met one waits until a worker serves
// before it asks again). With --worker-pid the worker's descriptors,
// mappings and resident kilobytes are printed before and after. Exit status 0 when nothing
// was wrong, 1 otherwise, 2 for bad usage.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/names/names.h"
#include "sandbox/extensions.h"
#include "stream/resurrect_context.h"
#include "worker-transport/message_format.h"
#include "worker-transport/message_routines.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker-transport/service_names.h"

namespace {

namespace fs = std::filesystem;

// The error replies of a worker short of descriptors, memory or threads.
constexpr int32_t kAnswerFailed = 0x474D0004;
constexpr int32_t kOutOfResources = 0x474D0005;

struct TOptions {
  std::string fonts;
  int processes = 1;
  int threads = 1;
  int questions = 100;
  unsigned seed = 1;
  pid_t worker = 0;
};

// What one file's answer is: its face count, or (faces -1) the code of its error value.
struct TExpected {
  long faces = -1;
  long error = 0;
};

struct TCounts {
  std::atomic<long> answered{0}, wrong{0}, null{0}, shortOf{0};
};

PVRef<const PVURL> FileURL(const std::string& path, bool directory = false) {
  PVRef<const PVString> string = PVAdopt(PVStringCreateWithCString(path.c_str()));
  return PVAdopt(PVURLCreateWithFileSystemPath(string.get(), directory));
}

std::string URLText(const PVURL* url) {
  char bytes[4096] = {};
  PVURLGetBytes(url, reinterpret_cast<uint8_t*>(bytes), sizeof bytes - 1);
  return bytes;
}

PVRef<const PVData> Blob(const std::vector<std::string>& paths) {
  PVRef<PVArray> urls = PVAdopt(PVArrayCreateMutable(0, &kPVTypeArrayCallBacks));
  for (const std::string& path : paths) PVArrayAppendValue(urls.get(), FileURL(path).get());
  PVData* blob = nullptr;
  QNIssueSandboxExtensionsForURLs(0, urls.get(), &blob, true);
  return PVRef<const PVData>::Adopt(blob);
}

struct TReply {
  int32_t status = -1;
  PVRef<const void> value;
};

TReply Resurrected(int32_t status, OOLMemory& region) {
  TReply reply{status, {}};
  if (status == 0 && region.fAddress != 0 && region.fSize != 0) {
    TPVResurrectContext context(region.fAddress, region.fSize);
    reply.value = PVAdopt(context.Resurrect());
    if (context.HasFailed()) reply.value.reset();
  }
  return reply;
}

TReply AskFile(PVPortName port, const std::string& path) {
  TVMDataFlattenContext extensions(Blob({path}).get());
  const auto size = static_cast<uint32_t>(extensions.GetBufferSize());
  const uint64_t address = extensions.OrphanBuffer();
  OOLMemory region;
  const int32_t status = GMSendGetRegistrationInfoForFontSandboxed(
      port, URLText(FileURL(path).get()).c_str(), address, size, &region.fAddress, &region.fSize);
  return Resurrected(status, region);
}

TReply AskDirectory(PVPortName port, const std::string& path) {
  TVMDataFlattenContext extensions(Blob({path}).get());
  const auto size = static_cast<uint32_t>(extensions.GetBufferSize());
  const uint64_t address = extensions.OrphanBuffer();
  OOLMemory region;
  const int32_t status =
      GMSendGetDirectoryInfoSandboxed(port, URLText(FileURL(path, true).get()).c_str(), address,
                                      size, &region.fAddress, &region.fSize);
  return Resurrected(status, region);
}

TReply AskFiles(PVPortName port, const std::vector<std::string>& paths) {
  PVRef<PVArray> urls = PVAdopt(PVArrayCreateMutable(0, &kPVTypeArrayCallBacks));
  for (const std::string& path : paths) PVArrayAppendValue(urls.get(), FileURL(path).get());
  TPVVMFlattenContext value(urls.get());
  TVMDataFlattenContext extensions(Blob(paths).get());
  const auto valueSize = static_cast<uint32_t>(value.GetBufferSize());
  const auto extensionSize = static_cast<uint32_t>(extensions.GetBufferSize());
  const uint64_t valueAddress = value.OrphanBuffer();
  const uint64_t extensionAddress = extensions.OrphanBuffer();
  OOLMemory region;
  const int32_t status =
      GMSendGetRegistrationInfoForFontsSandboxed(port, valueAddress, valueSize, extensionAddress,
                                                 extensionSize, &region.fAddress, &region.fSize);
  return Resurrected(status, region);
}

// What a file's answer says, in TExpected's terms; faces -2 for a value of neither shape or a
// face that names another file than url.
TExpected Describe(const void* answer, const PVURL* url) {
  TExpected found;
  found.faces = -2;
  if (!answer) return found;
  if (PVGetTypeID(answer) == PVErrorGetTypeID()) {
    found.faces = -1;
    found.error = PVErrorGetCode(static_cast<const PVError*>(answer));
    return found;
  }
  if (PVGetTypeID(answer) != PVArrayGetTypeID()) return found;
  static const PVString* const fileKey = PVStringCreateWithCString("file");  // kept for the process
  const auto* faces = static_cast<const PVArray*>(answer);
  for (PVIndex i = 0; i < PVArrayGetCount(faces); ++i) {
    const void* face = PVArrayGetValueAtIndex(faces, i);
    if (PVGetTypeID(face) != PVDictionaryGetTypeID()) return found;
    const void* file = PVDictionaryGetValue(static_cast<const PVDictionary*>(face), fileKey);
    if (!file || PVGetTypeID(file) != PVURLGetTypeID() || !PVEqual(file, url)) return found;
  }
  found.faces = PVArrayGetCount(faces);
  return found;
}

bool Same(const TExpected& a, const TExpected& b) {
  return a.faces == b.faces && a.error == b.error;
}

class TLoad {
 public:
  TLoad(const TOptions& options) : fOptions(options) {}

  bool Calibrate() {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(fOptions.fonts, error);
         !error && it != fs::end(it); it.increment(error)) {
      if (it->is_directory()) fFolders.push_back(it->path().string());
      if (it->is_regular_file()) fFiles.push_back(it->path().string());
    }
    fFolders.push_back(fOptions.fonts);
    std::sort(fFiles.begin(), fFiles.end());
    if (fFiles.empty()) return false;
    PVPortName port = LookUp();
    for (const std::string& file : fFiles) {
      TReply reply;
      for (int attempt = 0; attempt < 50 && reply.status != 0; ++attempt) {
        reply = AskFile(port, file);
        if (reply.status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      const TExpected expected = Describe(reply.value.get(), FileURL(file).get());
      if (reply.status != 0 || expected.faces == -2) {
        std::fprintf(stderr, "glyphmill_load: %s: no answer to calibrate with (%d)\n", file.c_str(),
                     reply.status);
        return false;
      }
      fExpected[file] = expected;
    }
    PVIPCPortRelease(port);
    return true;
  }

  void Run(TCounts& counts) {
    std::vector<std::thread> threads;
    for (int t = 0; t < fOptions.threads; ++t) {
      threads.emplace_back(
          [this, &counts, t] { Ask(counts, fOptions.seed * 7919u + static_cast<unsigned>(t)); });
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  static PVPortName LookUp() {
    char name[kGMServiceNameBufferSize];
    TSessionManager().ResolveServiceName(name, sizeof name, kGMORVServiceName);
    PVPortName port = kPVPortNull;
    PVNamesLookUp(name, &port);
    return port;
  }

  // Waits in steps of 10 ms, at most *steps of them (a budget of the calling thread's, so that
  // a worker that does not come back is no reason to hang).
  static void WaitUntilServed(int* steps) {
    for (; *steps > 0; --*steps) {
      PVPortName port = LookUp();
      if (PVPortIsValid(port)) {
        PVIPCPortRelease(port);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Ask(TCounts& counts, unsigned seed) {
    int waitSteps = 1000;  // 10 s in all
    std::mt19937 random(seed);
    PVPortName port = LookUp();
    for (int q = 0; q < fOptions.questions; ++q) {
      if (!PVPortIsValid(port)) port = LookUp();  // no worker served when last looked up
      const auto kind = random() % 3;
      TReply reply;
      bool right = false;
      std::string asked;
      if (kind == 0) {
        const std::string& file = fFiles[random() % fFiles.size()];
        asked = "file " + file;
        reply = AskFile(port, file);
        right = Same(Describe(reply.value.get(), FileURL(file).get()), fExpected[file]);
      } else if (kind == 1) {
        std::vector<std::string> files;
        const size_t count = 1 + random() % 8;
        for (size_t i = 0; i < count; ++i) files.push_back(fFiles[random() % fFiles.size()]);
        asked = "array of " + std::to_string(count) + " from " + files[0];
        reply = AskFiles(port, files);
        std::set<std::string> distinct(files.begin(), files.end());
        right = Matches(reply.value.get(), distinct);
      } else {
        const std::string& folder = fFolders[random() % fFolders.size()];
        asked = "folder " + folder;
        reply = AskDirectory(port, folder);
        std::set<std::string> fonts;
        const std::string prefix = folder + "/";
        for (const std::string& file : fFiles) {
          if (file.compare(0, prefix.size(), prefix) == 0 && fExpected[file].error != 1)
            fonts.insert(file);
        }
        right = Matches(reply.value.get(), fonts);
      }
      if (reply.status == kOutOfResources || reply.status == kAnswerFailed) {
        counts.shortOf.fetch_add(1);
      } else if (reply.status != 0 || !reply.value) {
        counts.null.fetch_add(1);
        // No worker, or a killed one: the next question waits until one serves again (a send
        // right reconnects by itself), so that an outage counts the questions it cut, not the
        // ones a thread could fire into it.
        WaitUntilServed(&waitSteps);
      } else if (!right) {
        if (counts.wrong.fetch_add(1) < 5)
          std::fprintf(stderr, "glyphmill_load: wrong answer to %s\n", asked.c_str());
      } else {
        counts.answered.fetch_add(1);
      }
    }
    PVIPCPortRelease(port);
  }

  // Whether answer is a dictionary from exactly the URLs of paths to their answers.
  bool Matches(const void* answer, const std::set<std::string>& paths) {
    if (!answer || PVGetTypeID(answer) != PVDictionaryGetTypeID()) return false;
    const auto* dictionary = static_cast<const PVDictionary*>(answer);
    if (PVDictionaryGetCount(dictionary) != static_cast<PVIndex>(paths.size())) return false;
    for (const std::string& path : paths) {
      PVRef<const PVURL> url = FileURL(path);
      if (!Same(Describe(PVDictionaryGetValue(dictionary, url.get()), url.get()), fExpected[path]))
        return false;
    }
    return true;
  }

  const TOptions fOptions;
  std::vector<std::string> fFiles, fFolders;
  std::map<std::string, TExpected> fExpected;
};

// The worker's open descriptors, mappings and resident kilobytes.
std::string Usage(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  long fds = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator(proc + "/fd", error); !error && it != fs::end(it);
       it.increment(error))
    ++fds;
  long maps = 0;
  std::ifstream mappings(proc + "/maps");
  for (std::string line; std::getline(mappings, line);) ++maps;
  long rss = 0;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
  }
  return "fds=" + std::to_string(fds) + " maps=" + std::to_string(maps) +
         " rss_kib=" + std::to_string(rss);
}

bool ParseOptions(int argc, char** argv, TOptions* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--fonts") {
      options->fonts = value;
    } else if (name == "--processes") {
      options->processes = std::atoi(value);
    } else if (name == "--threads") {
      options->threads = std::atoi(value);
    } else if (name == "--questions") {
      options->questions = std::atoi(value);
    } else if (name == "--seed") {
      options->seed = static_cast<unsigned>(std::atoi(value));
    } else if (name == "--worker-pid") {
      options->worker = static_cast<pid_t>(std::atoi(value));
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !options->fonts.empty() && options->processes > 0 &&
         options->threads > 0 && options->questions >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: glyphmill_load --fonts DIR [--processes P] [--threads T] [--questions N] "
                 "[--seed S] "
                 "[--worker-pid PID]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (options.worker > 0) std::printf("before: %s\n", Usage(options.worker).c_str());
  std::fflush(stdout);
  // Each process writes its counts into a pipe of its own; the first process is this one. The
  // others are made before this one has a connection or a thread to share with them.
  std::vector<std::pair<pid_t, int>> children;
  for (int p = 1; p < options.processes; ++p) {
    int counts[2];
    if (pipe(counts) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      close(counts[0]);
      options.seed += static_cast<unsigned>(p) * 104729u;
      TLoad mine(options);
      TCounts tally;
      if (mine.Calibrate()) mine.Run(tally);
      const long values[4] = {tally.answered.load(), tally.wrong.load(), tally.null.load(),
                              tally.shortOf.load()};
      const ssize_t written = write(counts[1], values, sizeof values);
      _exit(written == static_cast<ssize_t>(sizeof values) ? 0 : 1);
    }
    close(counts[1]);
    children.emplace_back(child, counts[0]);
  }
  TLoad load(options);
  if (!load.Calibrate()) return 1;
  TCounts tally;
  load.Run(tally);
  long answered = tally.answered, wrong = tally.wrong, null = tally.null, shortOf = tally.shortOf;
  for (const auto& [child, fd] : children) {
    long values[4] = {0, 0, 0, 0};
    if (read(fd, values, sizeof values) != static_cast<ssize_t>(sizeof values)) {
      values[2] =
          options.threads * static_cast<long>(options.questions);  // a process that said nothing
    }
    close(fd);
    int status = 0;
    waitpid(child, &status, 0);
    answered += values[0];
    wrong += values[1];
    null += values[2];
    shortOf += values[3];
  }
  if (options.worker > 0) {
    std::this_thread::sleep_for(
        std::chrono::seconds(4));  // parked threads of the worker end when idle
    std::printf("after: %s\n", Usage(options.worker).c_str());
  }
  std::printf("answered=%ld wrong=%ld null=%ld short=%ld\n", answered, wrong, null, shortOf);
  return wrong == 0 ? 0 : 1;
}
