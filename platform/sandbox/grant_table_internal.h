// Inside the platform sandbox: the grant table of this process. Paths are canonical
// (canonical_path_internal.h). Any thread; serialised by the table's mutex.
#pragma once

#include <string>

namespace pvsandbox {

// Records a grant of tokenClass for the canonical path (no effect when it is already there).
// Returns 0, or -1 with errno ENOSPC when the table is full.
int AddGrant(const char* tokenClass, std::string canonicalPath);

// Whether a grant of tokenClass covers the canonical path: the granted path itself or anything
// beneath it.
bool IsGranted(const char* tokenClass, const std::string& canonicalPath);

// As IsGranted, and sets *granted (when not null) to the path of the covering grant: the path
// itself when it is granted, else its nearest granted ancestor.
bool FindGrant(const char* tokenClass, const std::string& canonicalPath, std::string* granted);

}  // namespace pvsandbox
