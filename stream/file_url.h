// The file URL of a local path: the one rule the worker's answers and the tool's questions share.
//
// Any thread; the result is a new reference, or null.
#pragma once

#include <string>

#include "platform/value/value.h"

// Which names a path may hold.
enum class TFilePathNames {
  // Any bytes: a name in another encoding than UTF-8 (as a walk of a tree meets it) has its
  // bytes percent-encoded, each as it is.
  kAnyBytes,
  // UTF-8 only: null for any other path (a name no request can grant).
  kUTF8Only,
};

// The file URL of path: a directory URL, ending in a slash, when directory is true. A relative
// path is taken against the current directory (UTF-8 only). Null for an empty path, and for one
// with a zero byte: no file has such a name, and cutting it there would name another file.
PVRef<const PVURL> QNCreateFileURL(const std::string& path, bool directory = false,
                                   TFilePathNames names = TFilePathNames::kAnyBytes);
