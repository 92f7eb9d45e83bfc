// Issuing an extension blob for a file that a server opened through a client's grants: what the
// server hands back when it names a file for the client (platform/sandbox/grant_set.h).
#pragma once

#include <string>

#include "platform/value/value.h"

class TPVSandboxGrantSet;

// Sets *blob (null on failure) to a blob of one record for path, the canonical path of the file
// open at fd (its bytes as they are: a name that is no UTF-8 too), whose token grants that path
// only and is issued only when grants cover it and it still leads, through no link, to the file at
// fd (TPVSandboxGrantSet::IssueTokenForOpenFile). True on success, which the caller releases; false
// with errno EACCES, ELOOP or ENOENT when the path is not the granted file's, or another error of
// forming the path or issuing the token.
bool QNIssueSandboxExtensionForGrantedFile(const TPVSandboxGrantSet& grants, int fd,
                                           const std::string& path, PVData** blob);
