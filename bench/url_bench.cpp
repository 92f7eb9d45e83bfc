// File URLs to paths and back, the way a client turns answers into paths and paths into
// grants: plain file URLs decoded and paths encoded by the library's own fast paths, beside the
// same calls with them off (every text through uriparser).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"
#include "platform/value/pv_url.h"
#include "platform/value/url_testing.h"

namespace {

// Font paths of a user's folder, some with a space or a byte beyond ASCII to encode.
std::vector<std::string> FontPaths() {
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) {
    std::string name = "Glyph-Answer-" + std::to_string(i);
    if (i % 10 == 0) name += " Bold";
    if (i % 25 == 0) name += "-\xC3\xA9";
    paths.push_back("/home/someone/.local/share/fonts/" + name + ".otf");
  }
  return paths;
}

void BM_URLToFileSystemPath(benchmark::State& state, bool fast) {
  std::vector<PVRef<const PVURL>> urls;
  for (const std::string& path : FontPaths()) {
    urls.push_back(PVAdopt(PVURLCreateWithFileSystemRepresentation(
        path.data(), static_cast<PVIndex>(path.size()), false)));
  }
  pv::SetURLFastPathsForTesting(fast);
  bool failed = false;
  for (auto _ : state) {
    for (const PVRef<const PVURL>& url : urls) {
      PVRef<const PVString> path =
          PVAdopt(PVURLCopyFileSystemPath(url.get(), kPVURLPOSIXPathStyle));
      failed |= !path;
    }
  }
  pv::SetURLFastPathsForTesting(true);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
  if (failed) state.SkipWithError("a URL gave no path");
}
BENCHMARK_CAPTURE(BM_URLToFileSystemPath, fast, true);
BENCHMARK_CAPTURE(BM_URLToFileSystemPath, general, false);

void BM_FileSystemPathToURL(benchmark::State& state, bool fast) {
  std::vector<PVRef<const PVString>> paths;
  for (const std::string& path : FontPaths())
    paths.push_back(PVAdopt(PVStringCreateWithCString(path.c_str())));
  pv::SetURLFastPathsForTesting(fast);
  bool failed = false;
  for (auto _ : state) {
    for (const PVRef<const PVString>& path : paths) {
      PVRef<const PVURL> url = PVAdopt(PVURLCreateWithFileSystemPath(path.get(), false));
      failed |= !url;
    }
  }
  pv::SetURLFastPathsForTesting(true);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
  if (failed) state.SkipWithError("a path gave no URL");
}
BENCHMARK_CAPTURE(BM_FileSystemPathToURL, fast, true);
BENCHMARK_CAPTURE(BM_FileSystemPathToURL, general, false);

}  // namespace
