// Standard-directory search: the library directory of each domain, as directory file URLs.
// Reads the environment (XDG_DATA_HOME, HOME) and the password database on every call; any
// thread, so long as no other thread changes the environment meanwhile.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/pv_containers.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_search_path.h"
#include "platform/value/pv_string.h"
#include "platform/value/pv_url.h"

namespace {

// Largest buffer offered to getpwuid_r: a password entry is a few hundred bytes, and one that
// needs more than this is not worth the memory.
constexpr size_t kMaxPasswordBuffer = size_t{1} << 20;

constexpr const char kUserLibraryDefault[] = "/.local/share";  // beneath the home directory
constexpr const char kLocalLibrary[] = "/usr/local/share";
constexpr const char kSystemLibrary[] = "/usr/share";

// A variable that is set to an absolute path; the XDG rules ignore relative and empty values.
std::optional<std::string> AbsoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> HomeDirectory() {
  if (std::optional<std::string> home = AbsoluteFromEnvironment("HOME")) return home;
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
  while (size <= kMaxPasswordBuffer) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      size *= 2;
      continue;
    }
    if (error != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// Appends a directory URL for path, unless the path is not UTF-8.
void AppendDirectory(std::vector<PVRef<const PVURL>>& urls, const std::string& path) {
  PVRef<const PVString> string = PVAdopt(PVStringCreateWithFileSystemRepresentation(path.c_str()));
  PVRef<const PVURL> url = PVAdopt(PVURLCreateWithFileSystemPath(string.get(), true));
  if (url) urls.push_back(std::move(url));
}

void AppendUserLibrary(std::vector<PVRef<const PVURL>>& urls, bool expandTilde) {
  if (std::optional<std::string> dataHome = AbsoluteFromEnvironment("XDG_DATA_HOME")) {
    AppendDirectory(urls, *dataHome);
    return;
  }
  if (!expandTilde) {
    static constexpr char kTildeText[] = "~/.local/share/";
    PVRef<const PVURL> url =
        PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(kTildeText),
                                     sizeof kTildeText - 1, kPVStringEncodingUTF8, nullptr));
    if (url) urls.push_back(std::move(url));
    return;
  }
  if (std::optional<std::string> home = HomeDirectory()) {
    while (home->size() > 1 && home->back() == '/') home->pop_back();
    if (*home == "/") home->clear();
    AppendDirectory(urls, *home + kUserLibraryDefault);
  }
}

}  // namespace

const PVArray* PVCopySearchPathForDirectoriesInDomains(PVSearchPathDirectory directory,
                                                       PVSearchPathDomainMask domainMask,
                                                       bool expandTilde) {
  std::vector<PVRef<const PVURL>> urls;
  if (directory == kPVLibraryDirectory) {
    if (domainMask & kPVUserDomainMask) AppendUserLibrary(urls, expandTilde);
    if (domainMask & kPVLocalDomainMask) AppendDirectory(urls, kLocalLibrary);
    // The network domain has no library directory.
    if (domainMask & kPVSystemDomainMask) AppendDirectory(urls, kSystemLibrary);
  }
  std::vector<const void*> values;
  values.reserve(urls.size());
  for (const PVRef<const PVURL>& url : urls) values.push_back(url.get());
  return PVArrayCreate(values.data(), static_cast<PVIndex>(values.size()), &kPVTypeArrayCallBacks);
}
