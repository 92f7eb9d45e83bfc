// Extension blobs: file-read tokens for a list of URLs packed with their paths into one byte
// string, and the consumption of such a blob.
//
// Blob layout, every integer unsigned 32-bit in host byte order, no alignment, no gaps:
//   record count
//   records, back to back: path length, token length, path field, token field
// The path field is the zero-terminated path followed by zeros up to the path length (the size
// of the TUTF8Buffer it was converted in); the token field is the zero-terminated token, its
// length counting the zero. A record's size is 8 + path length + token length.
//
// No shared state: any number of threads may issue and consume at once.
#pragma once

#include <cstdint>

#include "platform/value/value.h"
#include "sandbox/mutable_set_holder.h"

// Issues a token for the absolute file path of every URL of urls (may be null) and, with
// includeParentDirectories, for each URL's parent directory, each distinct path once, in array
// order (a URL, then its parent). With processID 0 every path gets a token; otherwise only the
// paths that the access check denies to that process (a failed check counts as allowed).
// Returns true and sets *blob to the blob, which the caller releases, or to null when no path
// needed a token. Returns false and sets *blob to null as soon as one path that needs a token
// does not get one (no file path can be formed, the path cannot be converted, or the issuing
// call fails); the URLs after it are not visited and no partial blob survives.
bool QNIssueSandboxExtensionsForURLs(int32_t processID, const PVArray* urls, PVData** blob,
                                     bool includeParentDirectories);

// One URL of the above: skips a path already in handled, else adds it there and, when it needs
// one, appends its record to blob (made on first need with the 4 bytes of count reserved in
// front) and counts it. True when no record was needed or it was appended.
bool AppendExtention(int32_t processID, const PVURL* url, uint32_t& count, TPVMutableSet& handled,
                     PVRef<PVData>& blob);

// Appends the record of url's own file-system path (not made absolute) to blob. False, with
// nothing appended, when the path cannot be formed or converted or no token is issued.
bool QNIssueSandboxExtension(const PVURL* url, PVData* blob);

// Consumes the records of the blob at blob (byteCount bytes) in order, each into a grant of
// this process, and stops at the first one that does not fit or cannot be consumed, logging
// why and then "failed consuming extension <i> of <count>". Nothing happens for a null blob,
// fewer than 4 bytes or a count of 0.
void QNConsumeSandboxExtensions(const uint8_t* blob, uint32_t byteCount);

// Consumes the record at record, which has byteCount bytes available. Returns the record's
// size, or 0 (with the reason logged) when it does not fit, its path or token field holds no
// zero byte, or the platform refuses it. The token never reaches the log: only its length and a
// hash prefix do.
uint32_t QNConsumeSandboxExtension(const uint8_t* record, uint32_t byteCount);
