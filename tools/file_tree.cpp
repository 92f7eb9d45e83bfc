// The tool's own walk of a directory tree.
#include "tools/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Entries of the directory open at fd (taken, closed here), sorted by name as the worker
// lists them.
std::vector<std::pair<std::string, unsigned char>> SortedEntries(int fd) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  DIR* directory = fdopendir(fd);
  if (!directory) {
    // fdopendir takes fd over only when it succeeds, and closedir then closes it; after a failure
    // it is still open.
    close(fd);
    return entries;
  }
  while (const dirent* entry = readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.emplace_back(entry->d_name, entry->d_type);
  }
  closedir(directory);
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Goes depth first, in name order. SortedEntries has closed fd before the loop begins, so the walk
// holds one directory open at a time however deep it recurses. The order is not that of whole
// paths as strings: directory a is walked before file a.ttf, though /a.ttf sorts before /a/x, so
// the list must be sorted before QNShareFileTree takes it.
void Walk(int fd, const std::string& path, int depth, TFileTree& tree) {
  for (auto& [name, type] : SortedEntries(fd)) {
    const std::string child = (path == "/" ? "" : path) + "/" + name;
    struct stat info;
    // Some file systems report no type. lstat leaves a link a link, so a linked directory is not
    // descended as a real one.
    if (type == DT_UNKNOWN) {
      if (lstat(child.c_str(), &info) != 0) continue;
      type = S_ISDIR(info.st_mode)   ? DT_DIR
             : S_ISREG(info.st_mode) ? DT_REG
             : S_ISLNK(info.st_mode) ? DT_LNK
                                     : 0;
    }
    if (type == DT_DIR) {
      // The root has depth 0, so with the limit of 64 directories at depth 63 are still listed and
      // those at depth 64 only noted.
      if (depth + 1 >= kQNWorkerDirectoryDepth) {
        tree.notSearched.push_back(child);  // nothing beneath it is walked: the worker stops here
        continue;
      }
      const int childFd = open(child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd >= 0) Walk(childFd, child, depth + 1, tree);
    } else if (type == DT_REG ||
               (type == DT_LNK && stat(child.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))) {
      // Checked before adding: exactly 200000 files leave the flag unset, one more sets it and
      // ends the loops of the callers too.
      if (tree.files.size() >= kQNWorkerDirectoryFiles) {
        tree.tooManyFiles = true;
        return;
      }
      tree.files.push_back(child);
    }
    if (tree.tooManyFiles) return;
  }
}

}  // namespace

TFileTree QNWalkFileTree(const std::string& path) {
  TFileTree tree;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) Walk(fd, path, 0, tree);
  return tree;
}

namespace {

// Expects files[begin, end) to be sorted and all beneath directory. The units are collected first
// and shares are added only afterwards, so falling back to the whole directory never leaves some
// of its files shared twice.
void Share(const std::string& directory, const std::vector<std::string>& files, size_t begin,
           size_t end, size_t most, const std::function<bool(const std::string&)>& canAsk,
           std::vector<TTreeShare>& shares) {
  if (end - begin <= most) {
    shares.push_back(TTreeShare{directory, true, begin, end});
    return;
  }
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  // The directory's own files, and each subdirectory's range: a subdirectory's paths all begin
  // with its path and a slash, so they lie together in path order.
  struct TUnit {
    std::string subdirectory;  // empty for a run of the directory's own files
    size_t begin;
    size_t end;
  };
  std::vector<TUnit> units;
  for (size_t i = begin; i < end;) {
    // The search starts where the next name begins. For /r the prefix has 3 characters, so
    // /r/d/g.ttf has its slash at 4 and gives /r/d, while /r/a.ttf has none and is the directory's
    // own file.
    const size_t slash = files[i].find('/', prefix.size());
    if (slash == std::string::npos) {
      // Own files on either side of a subdirectory form separate runs, since a share can only be
      // one unbroken range.
      if (units.empty() || !units.back().subdirectory.empty()) units.push_back(TUnit{{}, i, i});
      units.back().end = ++i;
      continue;
    }
    const std::string subdirectory = files[i].substr(0, slash);
    const std::string inside = subdirectory + "/";
    size_t j = i;
    while (j < end && files[j].compare(0, inside.size(), inside) == 0) ++j;
    // Keeping directory whole may exceed most. Only this level is kept whole; directories above it
    // are still split.
    if (!canAsk(subdirectory)) {
      shares.push_back(TTreeShare{directory, true, begin, end});
      return;
    }
    units.push_back(TUnit{subdirectory, i, j});
    i = j;
  }
  for (const TUnit& unit : units) {
    if (!unit.subdirectory.empty()) {
      Share(unit.subdirectory, files, unit.begin, unit.end, most, canAsk, shares);
      continue;
    }
    // Needs most above zero to advance. Five files with most 2 give pieces of 2, 2 and 1.
    for (size_t start = unit.begin; start < unit.end; start += most) {
      shares.push_back(TTreeShare{directory, false, start, std::min(unit.end, start + most)});
    }
  }
}

}  // namespace

std::vector<TTreeShare> QNShareFileTree(const std::string& root,
                                        const std::vector<std::string>& files, size_t most,
                                        const std::function<bool(const std::string&)>& canAsk) {
  std::vector<TTreeShare> shares;
  Share(root, files, 0, files.size(), most, canAsk, shares);
  return shares;
}
