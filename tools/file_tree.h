// The files of a directory tree as the worker's directory answer searches it (docs/answers.md):
// hidden files and directories too, a link to a file counts as that file, a linked directory is
// not descended, a dangling link and what is neither a file nor a directory are no entry. The
// tool walks the tree itself to account for every file the answer leaves out: those that are no
// font, and those beneath the worker's limits. Nothing but directories is opened.
#pragma once

#include <string>
#include <vector>

// The limits of the worker's directory search, as its answers document them.
inline constexpr size_t kQNWorkerDirectoryFiles = 200000;
inline constexpr int kQNWorkerDirectoryDepth = 64;

struct TFileTree {
  std::vector<std::string> files;        // paths, in the order found
  std::vector<std::string> notSearched;  // directories deeper than the worker descends
  bool tooManyFiles = false;             // more files than the worker answers for
};

// The tree beneath path (a directory). Directories it cannot list hold nothing here; the
// worker's answer says why it could not either.
TFileTree QNWalkFileTree(const std::string& path);
