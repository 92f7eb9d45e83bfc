/*
 * Finds a bookmarked file by comparing stat results, trying the cheapest look first, and wraps the
 * outcome in a URL or an error value. QNCopyResolvedBookmark parses the data and passes it to
 * Resolve, which tries the path, then a TSearch of the parent directory, then a second TSearch
 * shared by the font directories. Inside, an empty string means no file; it becomes an error value
 * only at the top. The looks draw on one TBookmarkBudget held by reference, and zero entries is
 * the stop signal: a passed deadline or a request to stop is turned into zero entries too.
 */
#include "worker/bookmark_resolution.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <utility>

#include "platform/base/unique_fd.h"
#include "platform/value/pv_bookmark.h"
#include "platform/value/pv_search_path.h"
#include "worker/file_urls.h"
#include "worker/request_deadline.h"
#include "worker/parsing/worker_errors.h"

namespace {

PVRef<const void> Error(PVIndex code) {
  return PVAdopt(static_cast<const void*>(QNCreateWorkerError(code)));
}

// Renaming a file leaves these fields alone, while rewriting it changes its size or time. The
// inode would not do by itself, since a file system may give a removed file's number to a new one.
bool SameFile(const struct stat& status, const PVBookmarkInfo& info) {
  return static_cast<uint64_t>(status.st_dev) == info.device &&
         static_cast<uint64_t>(status.st_ino) == info.inode &&
         static_cast<uint64_t>(status.st_size) == info.size &&
         status.st_mtim.tv_sec == info.mtimeSeconds &&
         static_cast<uint64_t>(status.st_mtim.tv_nsec) == info.mtimeNanoseconds;
}

std::string Join(const std::string& directory, const char* name) {
  return directory == "/" ? "/" + std::string(name) : directory + "/" + name;
}

// Entries examined between two looks at the clock and the request.
constexpr size_t kEntriesPerLook = 256;

// A search beneath directories: each entry examined spends from the request's budget.
class TSearch {
 public:
  TSearch(const PVBookmarkInfo& info, TBookmarkBudget& budget) : fInfo(info), fBudget(budget) {}

  // The path of the file with the bookmark's identity among the entries of directory (and,
  // with depth left, beneath them), or empty.
  std::string Find(const std::string& directory, int depthLeft) {
    pvbase::TUniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd ? FindIn(fd.Get(), directory, depthLeft) : std::string();
  }

 private:
  // Lists the directory to its end before entering any subdirectory, so a match directly in it
  // wins over a deeper one. The caller keeps ownership of fd.
  std::string FindIn(int fd, const std::string& directory, int depthLeft) {
    struct stat here;
    // A directory this TSearch has already entered is not read again, so overlapping font
    // directories do not spend the budget twice.
    if (fstat(fd, &here) != 0 || !fVisited.insert({here.st_dev, here.st_ino}).second) return {};
    // closedir closes the descriptor its stream was given, so the stream gets a duplicate and fd
    // stays open for the fstatat and openat calls.
    DIR* listing = fdopendir(dup(fd));
    if (!listing) return {};
    std::vector<std::string> subdirectories;
    std::string found;
    while (const dirent* entry = readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (!Spend()) break;
      // The inode in the entry is the file's own but for links and mount points: only those
      // and the entries that may be the file are examined.
      const bool maybe =
          entry->d_ino == fInfo.inode || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
      if (entry->d_type == DT_DIR) {
        if (depthLeft > 0) subdirectories.emplace_back(entry->d_name);
        continue;
      }
      if (!maybe) continue;
      struct stat status;
      if (fstatat(fd, entry->d_name, &status, 0) != 0) continue;
      if (S_ISREG(status.st_mode) && SameFile(status, fInfo)) {
        found = Join(directory, entry->d_name);
        break;
      }
      // A link to a directory arrives as DT_LNK and is not kept; only an entry without a type is
      // judged a directory by its status.
      if (S_ISDIR(status.st_mode) && entry->d_type == DT_UNKNOWN && depthLeft > 0) {
        subdirectories.emplace_back(entry->d_name);
      }
    }
    closedir(listing);
    if (!found.empty()) return found;
    for (const std::string& name : subdirectories) {
      if (Spent()) break;
      // O_NOFOLLOW matters because the name was listed earlier, or had no type: if it is a link
      // now, the open fails and the name is passed over.
      pvbase::TUniqueFd child(
          openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat status;
      if (!child || fstat(child.Get(), &status) != 0) continue;
      if (static_cast<uint64_t>(status.st_dev) != fInfo.device)
        continue;  // a move keeps the device
      found = FindIn(child.Get(), Join(directory, name.c_str()), depthLeft - 1);
      if (!found.empty()) return found;
    }
    return {};
  }

  // Takes one entry from the budget; false once nothing is left (entries, time, or the request).
  bool Spend() {
    if (Spent()) return false;
    --fBudget.entries;
    // The 256th entry is still examined even when this look empties the budget; the next call is
    // the one refused.
    if (++fSinceLook >= kEntriesPerLook) {
      fSinceLook = 0;
      if (std::chrono::steady_clock::now() >= fBudget.deadline || QNRequestShouldStop())
        fBudget.entries = 0;
    }
    return true;
  }
  bool Spent() const { return fBudget.entries == 0; }

  const PVBookmarkInfo& fInfo;
  TBookmarkBudget& fBudget;
  std::set<std::pair<dev_t, ino_t>> fVisited;
  size_t fSinceLook = 0;
};

// "/a.ttf" gives "/", "/x/a.ttf" gives "/x", and a path without a slash gives an empty string, for
// which Resolve skips the parent search.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Resolve(const PVBookmarkInfo& info, const std::vector<std::string>& fontDirectories,
                    TBookmarkBudget& budget) {
  // Tested before the decrement: entries is unsigned and would wrap from 0 to its largest value.
  if (budget.entries == 0) return {};
  --budget.entries;  // the look at the path itself
  struct stat status;
  if (stat(info.path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && SameFile(status, info))
    return info.path;
  // The file's own directory is looked into alone; the font directories, which it may be one
  // of, are searched afresh, with what lies beneath.
  const std::string parent = ParentOf(info.path);
  if (!parent.empty()) {
    std::string found = TSearch(info, budget).Find(parent, 0);
    if (!found.empty()) return found;
  }
  // Needs its own fVisited: the search above entered the parent at depth 0, and reusing it would
  // refuse that directory here without looking beneath it.
  TSearch search(info, budget);
  for (const std::string& directory : fontDirectories) {
    struct stat top;
    if (stat(directory.c_str(), &top) != 0 || static_cast<uint64_t>(top.st_dev) != info.device)
      continue;
    std::string found = search.Find(directory, kGMMaxBookmarkSearchDepth);
    if (!found.empty()) return found;
  }
  return {};
}

}  // namespace

std::vector<std::string> QNBookmarkSearchDirectories() {
  std::vector<std::string> directories;
  PVRef<const PVArray> libraries = PVAdopt(PVCopySearchPathForDirectoriesInDomains(
      kPVLibraryDirectory, kPVUserDomainMask | kPVLocalDomainMask | kPVSystemDomainMask, true));
  const PVIndex count = libraries ? PVArrayGetCount(libraries.get()) : 0;
  for (PVIndex i = 0; i < count; ++i) {
    const std::string library =
        QNCopyFilePathOfURL(static_cast<const PVURL*>(PVArrayGetValueAtIndex(libraries.get(), i)));
    if (library.empty()) continue;
    // Where both spellings lead to one directory, both are listed, and fVisited lets a search read
    // it once.
    for (const char* folder : {"fonts", "Fonts"}) {
      const std::string path = Join(library, folder);
      struct stat status;
      if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) directories.push_back(path);
    }
  }
  return directories;
}

PVRef<const void> QNCopyResolvedBookmark(const void* bookmark,
                                         const std::vector<std::string>& fontDirectories,
                                         TBookmarkBudget* budget) {
  TBookmarkBudget own;
  if (!budget) budget = &own;
  PVBookmarkInfo info;
  // The order counts: null is ruled out before the type is asked for, and the type before the cast
  // to PVData.
  if (!bookmark || PVGetTypeID(bookmark) != PVDataGetTypeID() ||
      !PVBookmarkDataParse(static_cast<const PVData*>(bookmark), &info)) {
    return Error(kGMErrorNotABookmark);
  }
  const std::string path = Resolve(info, fontDirectories, *budget);
  // A spent budget also ends here, so callers cannot tell it from a file that is gone.
  if (path.empty()) return Error(kGMErrorNotFound);
  PVRef<const PVURL> url = QNCreateFileURL(path);
  if (!url) return Error(kGMErrorNotFound);
  return PVRef<const void>::Adopt(url.release());
}

PVRef<const PVArray> QNCopyResolvedBookmarks(const void* bookmarks,
                                             const std::vector<std::string>& fontDirectories,
                                             TBookmarkBudget* budget) {
  TBookmarkBudget own;
  // Settled once, before the loop; passing null on would give each element a fresh budget.
  if (!budget) budget = &own;
  if (!bookmarks || PVGetTypeID(bookmarks) != PVArrayGetTypeID()) return {};
  const auto* array = static_cast<const PVArray*>(bookmarks);
  const PVIndex count = PVArrayGetCount(array);
  PVRef<PVArray> answer = PVAdopt(PVArrayCreateMutable(count, &kPVTypeArrayCallBacks));
  for (PVIndex i = 0; i < count; ++i) {
    PVRef<const void> resolved =
        QNCopyResolvedBookmark(PVArrayGetValueAtIndex(array, i), fontDirectories, budget);
    // An element that fails still appends its error value, which keeps answer i matched to
    // bookmark i.
    PVArrayAppendValue(answer.get(), resolved.get());
  }
  return PVRef<const PVArray>::Adopt(answer.release());
}
