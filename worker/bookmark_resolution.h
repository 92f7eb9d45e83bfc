// Resolving bookmark data (platform/value/pv_bookmark.h) to the file it names.
//
// A bookmark names a file by its path and by its identity (device, inode, size, modification
// time). Resolution looks, in this order, at:
//   1. the path itself;
//   2. the directory the path names the file in (a file renamed within its directory);
//   3. the font directories of the domains, the worker's standard directories (fonts and Fonts
//      beneath each library directory, platform/value/pv_search_path.h), recursively (a file
//      moved into a font directory);
// and takes the first file whose identity is the bookmark's, all four fields equal. A file of
// the bookmarked name with another identity (the font replaced by another file of the same name)
// is not the file, and the search goes on. Directories are listed; files are only examined
// (stat, fstatat; links followed, as the bookmark was made), never opened. Subtrees on another
// device than the bookmark's are not descended (a file moved there is a copy, with another
// inode).
//
// The answer is the file URL of the path found, or an error value of the worker's domain:
// kGMErrorNotABookmark for a value that is no bookmark data of a known version,
// kGMErrorNotFound when no file with the identity is found. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/value/value.h"
#include "worker/parsing/worker_limits.h"


// The font directories resolution searches: fonts and Fonts beneath each library directory of
// the user, local and system domains, by this process's environment, those that exist.
std::vector<std::string> QNBookmarkSearchDirectories();

// What the resolutions of one request may still spend: entries and time (the limits above, or
// lower ones for tests).
struct TBookmarkBudget {
  size_t entries = kGMMaxBookmarkSearchEntries;
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + kGMBookmarkResolutionTimeLimit;
};

// The answer for one value (a PVData of bookmark data, or anything else): a PVURL or an error
// value. Never null. Without a budget, a fresh one of the limits above.
PVRef<const void> QNCopyResolvedBookmark(const void* bookmark,
                                         const std::vector<std::string>& fontDirectories,
                                         TBookmarkBudget* budget = nullptr);

// The answers for an array of values, in order: an array holding a URL or an error value per
// element, every one spending from one budget. Null when bookmarks is no array.
PVRef<const PVArray> QNCopyResolvedBookmarks(const void* bookmarks,
                                             const std::vector<std::string>& fontDirectories,
                                             TBookmarkBudget* budget = nullptr);
