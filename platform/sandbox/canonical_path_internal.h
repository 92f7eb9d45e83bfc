// Inside the platform sandbox: the canonical form of paths, under which grants are recorded and
// checked. Any thread.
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
// longer than the limit of a path. A path that exists and holds no symbolic link costs one walk
// in the kernel: its canonical form is then its text with empty, "." and ".." components taken
// away.
std::string CanonicalPath(const char* path);

// Whether path is in canonical form as text: absolute, no empty, "." or ".." component, no
// trailing slash (but "/" itself).
bool IsCanonicalText(const std::string& path);

// Whether the canonical path is, right now, reached from the root without following any
// symbolic link: 0 when it is, also when it is missing from some component on (the rest is
// plain names, which no link can redirect until they exist); -1 with errno ELOOP when a
// component that exists is a link, or the error of walking it (EACCES, ENOTDIR...).
int CheckReachedWithoutLinks(const std::string& path);

// Opens the canonical path with O_PATH (close-on-exec), following no symbolic link in any
// component. The descriptor, or -1 with errno (ELOOP for a link, ENOENT...).
int OpenPathWithoutLinks(const std::string& path);

// realpath as a string; empty with errno set on failure.
std::string RealPath(const std::string& path);

}  // namespace pvsandbox
