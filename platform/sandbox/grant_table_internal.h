// Inside the platform sandbox: the grant table of this process and the canonical form of paths.
#pragma once

#include <string>

namespace pvsandbox {

// The canonical absolute form of path: its real path when it exists, else the real path of its
// longest existing ancestor followed by the remaining components, normalised lexically ("."
// and empty components dropped, ".." taking one back). A relative path is taken from the
// current directory. Empty, with errno set, when the current directory cannot be read or the
// result would be longer than the limit of a path.
std::string CanonicalPath(const char* path);

// Records a grant of tokenClass for the canonical path (no effect when it is already there).
// Returns 0, or -1 with errno ENOSPC when the table is full.
int AddGrant(const char* tokenClass, std::string canonicalPath);

// Whether a grant of tokenClass covers the canonical path: the granted path itself or anything
// beneath it.
bool IsGranted(const char* tokenClass, const std::string& canonicalPath);

}  // namespace pvsandbox
