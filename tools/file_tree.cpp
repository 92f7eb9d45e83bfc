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

void Walk(int fd, const std::string& path, int depth, TFileTree& tree) {
  for (auto& [name, type] : SortedEntries(fd)) {
    const std::string child = (path == "/" ? "" : path) + "/" + name;
    struct stat info;
    if (type == DT_UNKNOWN) {
      if (lstat(child.c_str(), &info) != 0) continue;
      type = S_ISDIR(info.st_mode)   ? DT_DIR
             : S_ISREG(info.st_mode) ? DT_REG
             : S_ISLNK(info.st_mode) ? DT_LNK
                                     : 0;
    }
    if (type == DT_DIR) {
      if (depth + 1 >= kQNWorkerDirectoryDepth) {
        tree.notSearched.push_back(child);  // nothing beneath it is walked: the worker stops here
        continue;
      }
      const int childFd = open(child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd >= 0) Walk(childFd, child, depth + 1, tree);
    } else if (type == DT_REG ||
               (type == DT_LNK && stat(child.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))) {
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
