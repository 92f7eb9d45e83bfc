// A directory scan through the parser pool beside fc-scan on the same files, in the same run.
//
//   worker_scan_bench [DIRECTORY]     (default /usr/share/fonts)
//
// For 1, 4 and 8 parsers: the pool's start (a confined parser process spawned each), a cold scan
// (every file parsed) and a warm one (every answer from the cache), each as wall time and as a
// ratio to fc-scan's wall time under an empty configuration. Files are opened by the bench as
// the worker's main process would open them.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/scan_timing.h"
#include "worker/parser_pool.h"

namespace {

using gmbench::Best;
using gmbench::Milliseconds;
using gmbench::TClock;

std::vector<std::string> FontFiles(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->is_regular_file(error)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<TFontFile> Open(const std::vector<std::string>& paths) {
  std::vector<TFontFile> files;
  for (const auto& path : paths) {
    TFontFile file;
    file.fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    PVRef<const PVString> string =
        PVAdopt(PVStringCreateWithFileSystemRepresentation(path.c_str()));
    file.url = PVAdopt(PVURLCreateWithFileSystemPath(string.get(), false));
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string directory = argc > 1 ? argv[1] : "/usr/share/fonts";
  const std::vector<std::string> paths = FontFiles(directory);
  const double fcScan =
      gmbench::FcScan(directory, std::filesystem::temp_directory_path() / "gm-bench-fonts.conf", 3);
  std::printf("%zu files under %s; fc-scan %.1f ms\n", paths.size(), directory.c_str(), fcScan);
  std::printf("%8s %12s %14s %10s %10s %10s %10s %8s\n", "parsers", "start ms", "per parser ms",
              "cold ms", "cold/fc", "warm ms", "warm/fc", "faces");
  for (const unsigned parsers : {1u, 4u, 8u}) {
    TParserPoolOptions options;
    options.parsers = parsers;
    options.parserExecutable = GM_PARSER_EXECUTABLE;
    std::string error;
    const auto start = TClock::now();
    std::unique_ptr<TParserPool> pool = TParserPool::Create(options, &error);
    const double started = Milliseconds(TClock::now() - start);
    if (!pool) {
      std::fprintf(stderr, "no pool: %s\n", error.c_str());
      return 1;
    }
    size_t faces = 0;
    const double cold = Best(3, [&] {
      pool->GetCache()->Clear();
      faces = 0;
      for (const auto& answer : pool->ParseFiles(Open(paths)))
        if (PVGetTypeID(answer.get()) == PVArrayGetTypeID())
          faces += static_cast<size_t>(PVArrayGetCount(static_cast<const PVArray*>(answer.get())));
    });
    const double warm = Best(3, [&] { (void)pool->ParseFiles(Open(paths)); });
    std::printf("%8u %12.2f %14.3f %10.1f %10.3f %10.2f %10.4f %8zu\n", parsers, started,
                started / parsers, cold, cold / fcScan, warm, warm / fcScan, faces);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident size of the main process: %ld MiB\n", usage.ru_maxrss / 1024);
  return 0;
}
