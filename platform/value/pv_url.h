// URLs (RFC 3986): a string, resolved against an optional base URL.
#pragma once

#include <string>

#include "platform/value/pv_base.h"
#include "platform/value/pv_string.h"

// A URL from bytes in encoding (UTF-8), relative to base (may be null). Characters that may not
// stand in a URL (spaces, non-ASCII) are percent-encoded as UTF-8. Null for bytes that are not
// valid in the encoding or do not parse as a URI reference. Zero bytes give null. No bytes
// (length 0) give the empty relative URL, whose byte form is empty. The base is kept only when
// the text has no scheme; a base that is not a URL gives null.
const PVURL* PVURLCreateWithBytes(const uint8_t* bytes, PVIndex length, PVStringEncoding encoding,
                                  const PVURL* base);
const PVURL* PVURLCreateWithString(const PVString* string, const PVURL* base);
// A file URL for a POSIX path: an absolute path gives file:///..., a relative one is made
// absolute against the current directory. isDirectory adds a trailing slash. The path is
// percent-encoded as needed. An empty path gives null.
const PVURL* PVURLCreateWithFileSystemPath(const PVString* path, bool isDirectory);
// The same for a path given as its length bytes (UTF-8, as a string's file-system representation
// holds it): null where the string of those bytes would give null, or for bytes that are not
// UTF-8. An absolute ASCII path is encoded directly, without a string.
const PVURL* PVURLCreateWithFileSystemRepresentation(const char* path, PVIndex length,
                                                     bool isDirectory);

// Appends to out the path part of the byte form that PVURLCreateWithFileSystemRepresentation
// gives the file URL of an absolute ASCII path, for length bytes of such a path: each byte but
// '/' and the unreserved ones as %XX. The encoding goes byte by byte, so a path may be encoded
// in pieces: "file://" and the encoded pieces of an absolute path are its URL's byte form.
// False, with out unchanged, for a zero byte or one that is not ASCII (the URL of such a path
// is made another way, which only PVURLCreateWithFileSystemRepresentation knows).
bool PVURLAppendEncodedFileSystemPath(const char* bytes, PVIndex length, std::string* out);

// The URL as given (relative to its base, if it has one); borrowed.
const PVString* PVURLGetString(const PVURL* url);
const PVURL* PVURLGetBaseURL(const PVURL* url);  // borrowed, may be null
// The URL resolved against its base; a new reference to url itself when it has no base. Null
// when the base's own absolute form has no scheme (a relative URL cannot serve as a base).
const PVURL* PVURLCopyAbsoluteURL(const PVURL* url);
// The bytes of the URL's string (not resolved), UTF-8. With buffer null: the byte count.
// Otherwise copies them when they fit in bufferLength and returns the count, else copies
// nothing and returns 0.
PVIndex PVURLGetBytes(const PVURL* url, uint8_t* buffer, PVIndex bufferLength);

using PVURLPathStyle = int32_t;
enum : PVURLPathStyle { kPVURLPOSIXPathStyle = 0 };
// The path, percent-decoded, without a trailing slash (except for "/"). For a URL with a scheme
// other than file, or a path that decodes to U+0000 or to bytes that are not UTF-8: null.
// The path of a relative URL is its relative path.
const PVString* PVURLCopyFileSystemPath(const PVURL* url, PVURLPathStyle style);
const PVString* PVURLCopyScheme(const PVURL* url);  // lower case; null for none
bool PVURLHasDirectoryPath(const PVURL* url);  // the path ends in a slash
bool PVURLIsFileURL(const PVURL* url);

// Copies of an absolute URL; null when url is null or none can be made.
const PVURL* PVURLCreateCopyAppendingPathComponent(const PVURL* url, const PVString* component,
                                                   bool isDirectory);
// file:///f/a.ttf gives file:///f/; file:///f/ gives file:///; the root stays the root.
const PVURL* PVURLCreateCopyDeletingLastPathComponent(const PVURL* url);
