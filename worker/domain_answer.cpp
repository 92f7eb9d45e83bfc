#include "worker/domain_answer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/byte_order.h"
#include "platform/base/unique_fd.h"
#include "worker/file_urls.h"
#include "worker/font_answers.h"

namespace {

constexpr char kFontsFolder[] = "Fonts";
// getdents64 buffer: a few hundred entries per call.
constexpr size_t kListingBufferBytes = 32 * 1024;
// Threads that list the subdirectories of one font directory at once, the calling one included:
// most of a listing is the kernel reading directories, which runs in parallel.
constexpr unsigned kListingThreads = 4;

// Repeated and trailing slashes removed; "" stays "".
std::string Lexical(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool IsIndexFile(const char* name) {
  for (const char* index : kGMIndexFileNames) {
    if (std::strcmp(name, index) == 0) return true;
  }
  return false;
}

struct TEntry {
  std::string name;
  unsigned char type;
};

// The names in the directory open at fd (not "." or ".."), with their d_type: at most
// kGMMaxDirectoryFiles of them, as no answer lists more. Stops at the first failing read.
std::vector<TEntry> ReadEntries(int fd) {
  std::vector<TEntry> entries;
  alignas(8) char buffer[kListingBufferBytes];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0 || entries.size() >= kGMMaxDirectoryFiles) break;
    for (long offset = 0; offset < n;) {
      // struct linux_dirent64: ino u64, off s64, reclen u16, type u8, name.
      uint16_t length;
      std::memcpy(&length, buffer + offset + 16, sizeof length);
      if (length < 20 || offset + length > n) return entries;  // the fixed fields and a name's zero
      const unsigned char type = static_cast<unsigned char>(buffer[offset + 18]);
      const char* name = buffer + offset + 19;
      const size_t nameLength = strnlen(name, static_cast<size_t>(length) - 19);
      offset += length;
      if ((nameLength == 1 && name[0] == '.') || (nameLength == 2 && name[0] == '.' && name[1] == '.')) continue;
      entries.push_back(TEntry{std::string(name, nameLength), type});
    }
  }
  return entries;
}

void ListTree(const TPVSandboxGrantSet& grants, pvbase::TUniqueFd fd, const std::string& path, int depth,
              std::vector<std::string>* files) {
  std::vector<TEntry> entries = ReadEntries(fd.Get());
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.name < b.name; });
  std::vector<std::string> subdirectories;
  const std::string prefix = path == "/" ? path : path + "/";
  for (TEntry& entry : entries) {
    if (files->size() >= kGMMaxDirectoryFiles) return;
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {  // file systems that do not fill d_type
      struct stat status;
      if (fstatat(fd.Get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : S_ISLNK(status.st_mode) ? DT_LNK : 0;
    }
    if (type == DT_DIR) {
      subdirectories.push_back(std::move(entry.name));
    } else if (type == DT_REG) {
      if (!IsIndexFile(entry.name.c_str())) files->push_back(prefix + entry.name);
    } else if (type == DT_LNK && !IsIndexFile(entry.name.c_str())) {
      // A link counts when the grants open what it leads to as a file.
      const std::string child = prefix + entry.name;
      pvbase::TUniqueFd target(grants.OpenFileForReading(child.c_str()));
      struct stat status;
      if (target && fstat(target.Get(), &status) == 0 && S_ISREG(status.st_mode)) files->push_back(child);
    }
  }
  if (depth + 1 >= kGMMaxDirectoryDepth) return;
  // One component, no link followed: the subdirectory lies beneath the granted one.
  const auto listSubdirectory = [&](const std::string& name, std::vector<std::string>* into) {
    pvbase::TUniqueFd child(openat(fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child) ListTree(grants, std::move(child), prefix + name, depth + 1, into);
  };
  if (depth > 0 || subdirectories.size() < 2) {
    for (const std::string& name : subdirectories) {
      if (files->size() >= kGMMaxDirectoryFiles) return;
      listSubdirectory(name, files);
    }
    return;
  }
  // The top directory's subdirectories on a few threads, each into its own list, joined in
  // order and cut at the bound: the same files as one thread lists (each list is bounded too).
  std::vector<std::vector<std::string>> lists(subdirectories.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < subdirectories.size();) listSubdirectory(subdirectories[i], &lists[i]);
  };
  std::vector<std::thread> helpers;
  const size_t helperCount = std::min<size_t>(kListingThreads - 1, subdirectories.size() - 1);
  for (size_t i = 0; i < helperCount; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the calling one lists what is left
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  for (std::vector<std::string>& list : lists) {
    for (std::string& file : list) {
      if (files->size() >= kGMMaxDirectoryFiles) return;
      files->push_back(std::move(file));
    }
  }
}

PVRef<PVDictionary> MakeDictionary() {
  return PVAdopt(PVDictionaryCreateMutable(0, &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks));
}

PVRef<const void> FileURLs(const std::vector<std::string>& paths) {
  PVRef<PVArray> array = PVAdopt(PVArrayCreateMutable(static_cast<PVIndex>(paths.size()), &kPVTypeArrayCallBacks));
  for (const std::string& path : paths) {
    PVRef<const PVURL> url = QNCreateFileURL(path);
    if (url) PVArrayAppendValue(array.get(), url.get());
  }
  return PVRef<const void>::Adopt(array.release());
}

}  // namespace

PVSearchPathDomainMask QNDomainOfLibraryDirectory(const std::string& path) {
  const std::string lexical = Lexical(path);
  if (lexical == "/usr/local/share") return kPVLocalDomainMask;
  if (lexical == "/usr/share") return kPVSystemDomainMask;
  return kPVUserDomainMask;
}

const char* QNDomainName(PVSearchPathDomainMask domain) {
  switch (domain) {
    case kPVUserDomainMask:
      return "user";
    case kPVLocalDomainMask:
      return "local";
    case kPVNetworkDomainMask:
      return "network";
    case kPVSystemDomainMask:
      return "system";
    default:
      return nullptr;
  }
}

std::vector<std::string> QNExtensionBlobPaths(const uint8_t* blob, uint32_t byteCount) {
  std::vector<std::string> paths;
  if (!blob || byteCount < 4) return paths;
  const uint32_t count = pvbase::LoadHost<uint32_t>(blob);
  uint64_t offset = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (byteCount - offset < 8) break;
    const uint64_t pathLength = pvbase::LoadHost<uint32_t>(blob + offset);
    const uint64_t tokenLength = pvbase::LoadHost<uint32_t>(blob + offset + 4);
    if (8 + pathLength + tokenLength > byteCount - offset) break;
    const char* path = reinterpret_cast<const char*>(blob + offset + 8);
    paths.emplace_back(path, strnlen(path, pathLength));
    offset += 8 + pathLength + tokenLength;
  }
  return paths;
}

std::vector<std::string> QNLibraryDirectoriesOfGrants(const std::vector<std::string>& granted) {
  std::set<std::string> all;
  for (const std::string& path : granted) all.insert(Lexical(path));
  std::vector<std::string> libraries;
  std::set<std::string> seen;
  for (const std::string& path : granted) {
    const std::string lexical = Lexical(path);
    if (lexical.empty() || lexical[0] != '/' || seen.count(lexical)) continue;
    const std::string fonts = (lexical == "/" ? "/" : lexical + "/") + kFontsFolder;
    if (!all.count(fonts)) continue;
    seen.insert(lexical);
    libraries.push_back(lexical);
  }
  return libraries;
}

void QNListFontFiles(const TPVSandboxGrantSet& grants, int fd, const std::string& path,
                     std::vector<std::string>* files) {
  ListTree(grants, pvbase::TUniqueFd(fd), Lexical(path), 0, files);
}

PVRef<const PVDictionary> QNCopyDomainAnswer(TParserPool* pool, const TPVSandboxGrantSet& grants,
                                             const std::vector<std::string>& granted, uint32_t mask, bool parse,
                                             TSplicedAnswers* spliced) {
  // Each domain's directories are built whole before the answer takes them.
  std::vector<std::pair<PVSearchPathDomainMask, PVRef<PVDictionary>>> domains;
  std::set<std::pair<dev_t, ino_t>> listed;
  for (const std::string& library : QNLibraryDirectoriesOfGrants(granted)) {
    const PVSearchPathDomainMask domain = QNDomainOfLibraryDirectory(library);
    if ((mask & domain) == 0) continue;
    auto place = std::find_if(domains.begin(), domains.end(), [&](const auto& d) { return d.first == domain; });
    if (place == domains.end()) place = domains.insert(domains.end(), {domain, MakeDictionary()});
    PVDictionary* directories = place->second.get();
    for (const char* folder : {"fonts", kFontsFolder}) {
      const std::string path = (library == "/" ? "/" : library + "/") + folder;
      pvbase::TUniqueFd fd(grants.OpenDirectoryForListing(path.c_str()));
      struct stat status;
      if (!fd || fstat(fd.Get(), &status) != 0 || !listed.insert({status.st_dev, status.st_ino}).second) continue;
      PVRef<const PVURL> url = QNCreateFileURL(path, true);
      if (!url) continue;
      PVRef<const void> contents;
      if (parse) {
        fd.Reset();
        if (!pool) continue;
        contents = QNCopyDirectoryAnswer(*pool, grants, url.get(), spliced);
        if (!contents || PVGetTypeID(contents.get()) != PVDictionaryGetTypeID()) continue;
      } else {
        std::vector<std::string> files;
        QNListFontFiles(grants, fd.Release(), path, &files);
        contents = FileURLs(files);
      }
      PVDictionaryAddValue(directories, url.get(), contents.get());
    }
  }
  PVRef<PVDictionary> answer = MakeDictionary();
  for (const auto& [domain, directories] : domains) {
    PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(QNDomainName(domain)));
    PVDictionaryAddValue(answer.get(), name.get(), directories.get());
  }
  return PVRef<const PVDictionary>::Adopt(answer.release());
}
