// Questions about files of one folder, granted by a read token for the folder instead of one
// for each file. The client library names every path it grants as text, so a file whose own name
// is no UTF-8 (a name in another encoding) cannot be granted through it; its folder, whose name
// is UTF-8, can, and a folder's grant covers the files in it as the library's grant of a file's
// parent folder does. These build the library's own requests (the registration information of
// an array of files, the registration with the secondary service) from the parts the library is
// made of: the sandbox's issuer, the value stream, the message routines.
//
// Any thread; each call is one request and blocks until it is answered. Null when the question
// could not be asked or answered, as for the library's queries.
#pragma once

#include <string>

#include "platform/value/value.h"

// True when url's file-system path has a text form, which the client library can grant.
bool QNURLHasTextPath(const PVURL* url);

// The registration information of files (file URLs in the folder whose path is folder, itself
// UTF-8), as the array question answers it: a dictionary from each URL to its answer.
const void* QNCopyFolderFilesInfo(const std::string& folder, const PVArray* files);

// The URL under which the worker's secondary service registered file (in the folder whose path
// is folder) with the validation bits of option; null when it refused.
const PVURL* QNCopyFolderFileRegistration(const std::string& folder, const PVURL* file,
                                          unsigned int option);
