// File URLs and the paths they name, as the worker's answers use them.
//
// Any thread. Both return empty (an empty string, a null URL) rather than fail loudly: a URL
// that names no absolute local path gets the caller's error value.
#pragma once

#include <string>

#include "platform/value/value.h"

// The POSIX path of a file URL (made absolute first), or empty when it names none or its path
// is not absolute.
std::string QNCopyFilePathOfURL(const PVURL* url);

// The file URL of an absolute path (a directory URL, ending in a slash, when directory is true);
// null when path is no valid UTF-8.
PVRef<const PVURL> QNCreateFileURL(const std::string& path, bool directory = false);

// The UTF-8 bytes of url, or empty.
std::string QNCopyURLBytes(const PVURL* url);
