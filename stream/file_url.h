// The file URL of a local path: the one rule the worker's answers and the tool's questions share.
//
// Any thread; the result is a new reference, or null.
#pragma once

#include <string>

#include "platform/value/value.h"

// The file URL of path: a directory URL, ending in a slash, when directory is true. A relative
// path is taken against the current directory. An absolute path that is no UTF-8 (a file name
// in another encoding, as a walk of a tree meets it) has its bytes percent-encoded, each as it
// is; null for a relative one. Null for an empty path, and for one with a zero byte: no file
// has such a name, and cutting the path there would name another file.
PVRef<const PVURL> QNCreateFileURL(const std::string& path, bool directory = false);
