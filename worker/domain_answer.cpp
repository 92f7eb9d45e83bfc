#include "worker/domain_answer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <cstring>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "platform/base/byte_order.h"
#include "platform/base/helper_threads.h"
#include "platform/base/unique_fd.h"
#include "sandbox/extension_records.h"
#include "stream/flatten_context.h"
#include "stream/stream_elements.h"
#include "worker/directory_entries.h"
#include "worker/file_urls.h"
#include "worker/font_answers.h"
#include "worker/resource_shortage.h"

namespace {

constexpr char kFontsFolder[] = "Fonts";
// Most threads that list the subdirectories of one font directory at once, the calling one
// included: most of a listing is the kernel reading directories, which runs in parallel, so a
// listing takes about one thread per core, up to this many.
constexpr unsigned kMaxListingThreads = 16;

unsigned ListingThreads() {
  static const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u,
                                             kMaxListingThreads);  // 0 when unknown: one
  return threads;
}

// Repeated and trailing slashes removed; "" stays "".
std::string Lexical(const std::string& path) {
  // "//usr//share/" becomes "/usr/share", and "///" becomes "/": the last slash is kept so that
  // the root does not turn into "".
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

// Where a listing puts the files it finds, in order: the paths themselves.
class TPathSink {
 public:
  explicit TPathSink(std::vector<std::string>* files) : fFiles(files) {}
  size_t Count() const { return fFiles->size(); }
  // prefix is the directory's path and a slash; encodedPrefix is not used here.
  void Add(const std::string& prefix, const std::string*, const std::string& name) {
    fFiles->push_back(prefix + name);
  }
  // A sink for one subdirectory's files, listed on another thread and joined in order.
  struct TPart {
    std::vector<std::string> files;
    TPathSink Sink() { return TPathSink(&files); }
  };
  void Join(TPart& part) {
    for (std::string& file : part.files) {
      if (QNDirectoryWalkIsFull(Count())) return;
      fFiles->push_back(std::move(file));
    }
  }

 private:
  std::vector<std::string>* fFiles;
};

// The files as the value stream's URL elements of an array of file URLs, each the bytes
// TPVFlattenContext writes for the URL QNCreateFileURL makes of its path: tag, length and the
// URL's bytes. A path for which no URL is made is left out, as the answer of URL objects leaves
// out the null. A plain (ASCII) path is encoded piece by piece, its directory's part once.
class TURLEntrySink {
 public:
  explicit TURLEntrySink(TFileURLEntries* entries) : fEntries(entries) {}
  size_t Count() const { return fEntries->count; }
  // encodedPrefix: the byte form of the directory's URL, slash included; null when it has none
  // made by pieces.
  void Add(const std::string& prefix, const std::string* encodedPrefix, const std::string& name) {
    if (QNAppendFileURLElement(prefix, encodedPrefix, name, &fEntries->bytes)) ++fEntries->count;
  }
  struct TPart {
    TFileURLEntries entries;
    TURLEntrySink Sink() { return TURLEntrySink(&entries); }
  };
  // The part's entries up to the bound, each whole.
  void Join(TPart& part) {
    const std::string& from = part.entries.bytes;
    TStreamElementReader reader(from);
    size_t taken = 0;
    std::string_view url;
    while (taken < part.entries.count && !QNDirectoryWalkIsFull(Count() + taken) &&
           reader.ReadURL(&url)) {
      ++taken;
    }
    fEntries->bytes.append(from, 0, reader.GetOffset());
    fEntries->count += taken;
  }

 private:
  TFileURLEntries* fEntries;
};

template <typename TSink>
void ListTree(const TPVSandboxGrantSet& grants, pvbase::TUniqueFd fd, const std::string& path,
              int depth, TSink files) {
  int error = 0;
  std::vector<TDirectoryEntry> entries =
      QNReadDirectoryEntries(fd.Get(), kGMMaxDirectoryFiles, &error);
  QNThrowIfShortage(error);
  std::sort(entries.begin(), entries.end(),
            [](const TDirectoryEntry& a, const TDirectoryEntry& b) { return a.name < b.name; });
  std::vector<std::string> subdirectories;
  const std::string prefix = path == "/" ? path : path + "/";
  const std::optional<std::string> encodedPrefix = QNEncodeDirectoryURLPrefix(prefix);
  const std::string* encoded = encodedPrefix ? &*encodedPrefix : nullptr;
  for (TDirectoryEntry& entry : entries) {
    if (QNDirectoryWalkIsFull(files.Count())) return;
    const TDirectoryEntryClass classified = QNClassifyDirectoryEntry(fd.Get(), entry, depth);
    if (classified.kind == TDirectoryEntryKind::kUnstated) {
      QNThrowIfShortage(classified.error);
      continue;  // gone since it was listed
    }
    if (classified.kind == TDirectoryEntryKind::kDirectory) {
      subdirectories.push_back(std::move(entry.name));
    } else if (classified.kind == TDirectoryEntryKind::kFile) {
      if (!IsIndexFile(entry.name.c_str())) files.Add(prefix, encoded, entry.name);
    } else if (classified.kind == TDirectoryEntryKind::kLink && !IsIndexFile(entry.name.c_str())) {
      // A link counts when the grants open what it leads to as a file.
      const std::string child = prefix + entry.name;
      pvbase::TUniqueFd target(
          QNOpenWaitingForDescriptors([&] { return grants.OpenFileForReading(child.c_str()); }));
      struct stat status;
      if (target && fstat(target.Get(), &status) == 0 && S_ISREG(status.st_mode))
        files.Add(prefix, encoded, entry.name);
    }
  }
  // One component, no link followed: the subdirectory lies beneath the granted one.
  const auto listSubdirectory = [&](const std::string& name, TSink into) {
    pvbase::TUniqueFd child(QNOpenWaitingForDescriptors([&] {
      return openat(fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (child) ListTree(grants, std::move(child), prefix + name, depth + 1, into);
  };
  if (depth > 0 || subdirectories.size() < 2) {
    for (const std::string& name : subdirectories) {
      if (QNDirectoryWalkIsFull(files.Count())) return;
      listSubdirectory(name, files);
    }
    return;
  }
  // The top directory's subdirectories on a few threads, each into its own part, joined in
  // order and cut at the bound: the same files as one thread lists (each part is bounded too).
  std::vector<typename TSink::TPart> parts(subdirectories.size());
  std::atomic<size_t> next{0};
  // A shortage on a helper ends the listing on every thread, and the request on the caller's.
  TShortageCarrier shortage;
  auto work = [&] {
    shortage.Run([&] {
      for (size_t i; !shortage.Failed() && (i = next.fetch_add(1)) < subdirectories.size();) {
        listSubdirectory(subdirectories[i], parts[i].Sink());
      }
    });
  };
  using TWork = decltype(work);
  const size_t helperCount = std::min<size_t>(ListingThreads() - 1, subdirectories.size() - 1);
  pvbase::RunOnHelperThreads(
      static_cast<int>(helperCount), [](void* context) { (*static_cast<TWork*>(context))(); },
      &work);
  shortage.Rethrow();
  for (typename TSink::TPart& part : parts) files.Join(part);
}

PVRef<PVDictionary> MakeDictionary() {
  return PVAdopt(PVDictionaryCreateMutable(0, &kPVTypeDictionaryKeyCallBacks,
                                           &kPVTypeDictionaryValueCallBacks));
}

PVRef<const void> FileURLs(const std::vector<std::string>& paths) {
  PVRef<PVArray> array =
      PVAdopt(PVArrayCreateMutable(static_cast<PVIndex>(paths.size()), &kPVTypeArrayCallBacks));
  for (const std::string& path : paths) {
    PVRef<const PVURL> url = QNCreateFileURL(path);
    if (url) PVArrayAppendValue(array.get(), url.get());
  }
  return PVRef<const void>::Adopt(array.release());
}

}  // namespace

PVSearchPathDomainMask QNDomainOfLibraryDirectory(const std::string& path) {
  const std::string lexical = Lexical(path);
  // Whole paths are compared: "/usr/share/" is in the system domain, but "/usr/share/fonts" counts
  // as the user's.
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
  TExtensionRecordIterator records(blob, byteCount);
  TExtensionRecord record;
  while (records.Next(&record)) {
    const std::span<const uint8_t> field = record.pathField;
    const auto zero = std::find(field.begin(), field.end(), uint8_t{0});
    paths.emplace_back(reinterpret_cast<const char*>(field.data()),
                       static_cast<size_t>(zero - field.begin()));
  }
  return paths;
}

std::vector<std::string> QNLibraryDirectoriesOfGrants(const std::vector<std::string>& granted) {
  std::set<std::string> all;
  // Collected before any path is judged, so L/Fonts may be granted before or after L.
  for (const std::string& path : granted) all.insert(Lexical(path));
  std::vector<std::string> libraries;
  std::set<std::string> seen;
  for (const std::string& path : granted) {
    const std::string lexical = Lexical(path);
    if (lexical.empty() || lexical[0] != '/' || seen.count(lexical)) continue;
    const std::string fonts = (lexical == "/" ? "/" : lexical + "/") + kFontsFolder;
    // Given "/usr/share/" and "/usr/share/Fonts", the first is kept as "/usr/share"; the second
    // would need "/usr/share/Fonts/Fonts" and is ignored.
    if (!all.count(fonts)) continue;
    seen.insert(lexical);
    libraries.push_back(lexical);
  }
  return libraries;
}

void QNListFontFiles(const TPVSandboxGrantSet& grants, int fd, const std::string& path,
                     std::vector<std::string>* files) {
  ListTree(grants, pvbase::TUniqueFd(fd), Lexical(path), 0, TPathSink(files));
}

namespace {

// Calls visit(directories, url, path, fd) for each font directory of the answer, in order, with
// the dictionary of its domain (made on first need, kept in domains in the order met) and the
// directory open for listing (fd, which visit takes); then makes the answer of the domains.
template <typename TVisit>
PVRef<PVDictionary> VisitFontDirectories(const TPVSandboxGrantSet& grants,
                                         const std::vector<std::string>& granted, uint32_t mask,
                                         TVisit visit) {
  // Each domain's directories are built whole before the answer takes them.
  std::vector<std::pair<PVSearchPathDomainMask, PVRef<PVDictionary>>> domains;
  std::set<std::pair<dev_t, ino_t>> listed;
  for (const std::string& library : QNLibraryDirectoriesOfGrants(granted)) {
    const PVSearchPathDomainMask domain = QNDomainOfLibraryDirectory(library);
    if ((mask & domain) == 0) continue;
    auto place = std::find_if(domains.begin(), domains.end(),
                              [&](const auto& d) { return d.first == domain; });
    if (place == domains.end()) place = domains.insert(domains.end(), {domain, MakeDictionary()});
    PVDictionary* directories = place->second.get();
    for (const char* folder : {"fonts", kFontsFolder}) {
      const std::string path = (library == "/" ? "/" : library + "/") + folder;
      pvbase::TUniqueFd fd(QNOpenWaitingForDescriptors(
          [&] { return grants.OpenDirectoryForListing(path.c_str()); }));
      struct stat status;
      if (!fd || fstat(fd.Get(), &status) != 0 ||
          !listed.insert({status.st_dev, status.st_ino}).second)
        continue;
      PVRef<const PVURL> url = QNCreateFileURL(path, true);
      if (!url) continue;
      visit(directories, url.get(), path, std::move(fd));
    }
  }
  PVRef<PVDictionary> answer = MakeDictionary();
  for (const auto& [domain, directories] : domains) {
    PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(QNDomainName(domain)));
    PVDictionaryAddValue(answer.get(), name.get(), directories.get());
  }
  return answer;
}

// One font directory's files in the flag 0 stream: the empty array that stands in the answer
// for them, and their URL elements.
struct TListedDirectory {
  PVRef<PVArray> placeholder;
  TFileURLEntries entries;
};

// Writes each stand-in array as the array of its directory's URL elements; every other value
// as the base does.
class TFileURLFlattenContext : public TPVFlattenContext {
 public:
  TFileURLFlattenContext(PVData* stream, const std::vector<TListedDirectory>& directories)
      : TPVFlattenContext(stream, true), fDirectories(directories) {}

  void FlattenPVArray(const PVArray* array) override {
    for (const TListedDirectory& directory : fDirectories) {
      if (directory.placeholder.get() != array) continue;
      FlattenArrayHeader(static_cast<PVIndex>(directory.entries.count));
      StreamOut(directory.entries.bytes.data(), 1,
                static_cast<long>(directory.entries.bytes.size()));
      return;
    }
    TPVFlattenContext::FlattenPVArray(array);
  }

 private:
  const std::vector<TListedDirectory>& fDirectories;
};

}  // namespace

void QNListFontFileURLEntries(const TPVSandboxGrantSet& grants, int fd, const std::string& path,
                              TFileURLEntries* entries) {
  ListTree(grants, pvbase::TUniqueFd(fd), Lexical(path), 0, TURLEntrySink(entries));
}

PVRef<const PVDictionary> QNCopyDomainAnswer(TParserPool* pool, const TPVSandboxGrantSet& grants,
                                             const std::vector<std::string>& granted, uint32_t mask,
                                             bool parse, TSplicedAnswers* spliced) {
  PVRef<PVDictionary> answer = VisitFontDirectories(
      grants, granted, mask,
      [&](PVDictionary* directories, const PVURL* url, const std::string& path,
          pvbase::TUniqueFd fd) {
        PVRef<const void> contents;
        if (parse) {
          fd.Reset();
          if (!pool) return;
          contents = QNCopyDirectoryAnswer(*pool, grants, url, spliced);
          if (!contents || PVGetTypeID(contents.get()) != PVDictionaryGetTypeID()) return;
        } else {
          std::vector<std::string> files;
          QNListFontFiles(grants, fd.Release(), path, &files);
          contents = FileURLs(files);
        }
        PVDictionaryAddValue(directories, url, contents.get());
      });
  return PVRef<const PVDictionary>::Adopt(answer.release());
}

PVRef<PVData> QNCopyDomainFileURLStream(const TPVSandboxGrantSet& grants,
                                        const std::vector<std::string>& granted, uint32_t mask) {
  std::vector<TListedDirectory> listed;
  PVRef<PVDictionary> answer = VisitFontDirectories(
      grants, granted, mask,
      [&](PVDictionary* directories, const PVURL* url, const std::string& path,
          pvbase::TUniqueFd fd) {
        TListedDirectory& directory = listed.emplace_back();
        directory.placeholder = PVAdopt(PVArrayCreateMutable(0, &kPVTypeArrayCallBacks));
        QNListFontFileURLEntries(grants, fd.Release(), path, &directory.entries);
        PVDictionaryAddValue(directories, url, directory.placeholder.get());
      });
  // The elements, and room for the answer's own names and keys (each a path of at most 4 KiB).
  size_t reserve = 16384;
  for (const TListedDirectory& directory : listed) reserve += directory.entries.bytes.size() + 8192;
  TFileURLFlattenContext context(PVDataCreateMutable(static_cast<PVIndex>(reserve)), listed);
  context.Flatten(answer.get());
  if (!context.IsEnabled()) return {};
  return PVRef<PVData>::Retain(context.GetStream());
}
