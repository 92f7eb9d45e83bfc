// Inside the platform sandbox: the canonical form of paths, under which grants are recorded and
// checked. Any thread (a relative path is taken from the current directory at the call).
#pragma once

#include <string>

namespace pvsandbox {

// The canonical absolute form of path: its real path when it exists. A path that is missing
// from some component on is the real path of its longest prefix that exists (resolved by the
// file system, ".." and links included) followed by the missing components as written, empty
// and "." ones dropped; a ".." among them is refused with ENOENT, since where it leads depends
// on what the missing component will be. A relative path is taken from the current directory.
// Empty, with errno set, for any other failure of resolving (EACCES, ELOOP, ENOTDIR,
// ENAMETOOLONG...), when the current directory cannot be read, or when the result would be
// longer than the limit of a path.
std::string CanonicalPath(const char* path);

// realpath as a string; empty with errno set on failure.
std::string RealPath(const std::string& path);

}  // namespace pvsandbox
