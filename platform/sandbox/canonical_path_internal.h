// Inside the platform sandbox: the canonical form of paths, under which grants are recorded and
// checked. Any thread (a relative path is taken from the current directory at the call).
#pragma once

#include <string>

namespace pvsandbox {

// The canonical absolute form of path: its real path when it exists, else the real path of its
// longest existing ancestor followed by the remaining components, normalised lexically ("."
// and empty components dropped, ".." taking one back). A relative path is taken from the
// current directory. Empty, with errno set, when the current directory cannot be read or the
// result would be longer than the limit of a path.
std::string CanonicalPath(const char* path);

// realpath as a string; empty with errno set on failure.
std::string RealPath(const std::string& path);

}  // namespace pvsandbox
