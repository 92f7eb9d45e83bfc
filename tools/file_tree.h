// The files of a directory tree as the worker's directory answer searches it (docs/answers.md):
// hidden files and directories too, a link to a file counts as that file, a linked directory is
// not descended, a dangling link and what is neither a file nor a directory are no entry. The
// tool walks the tree itself to account for every file the answer leaves out: those that are no
// font, and those beneath the worker's limits. Nothing but directories is opened.
#pragma once

#include <functional>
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

// A part of a walked tree that one question answers: a directory with everything beneath it, or
// files of one folder. Its files are files[begin, end) of the list it was made from.
struct TTreeShare {
  std::string directory;        // the directory asked, or the folder the files are in
  bool wholeDirectory = false;  // the directory's question, else the files' own
  size_t begin = 0;
  size_t end = 0;
};

// The shares of files (sorted as strings, which is path order; all beneath root) in that order,
// each of at most most files but where a directory that may not be asked on its own (canAsk
// false: its name cannot be granted, say) keeps its parent whole. The whole of root, the first
// and only share, when it holds at most most files, or none.
std::vector<TTreeShare> QNShareFileTree(const std::string& root,
                                        const std::vector<std::string>& files, size_t most,
                                        const std::function<bool(const std::string&)>& canAsk);
