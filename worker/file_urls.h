// File URLs and the paths they name, as the worker's answers use them.
//
// Any thread. Both return empty (an empty string, a null URL) rather than fail loudly: a URL
// that names no absolute local path gets the caller's error value.
#pragma once

#include <optional>
#include <string>

#include "platform/value/value.h"
#include "stream/file_url.h"

// The POSIX path of a file URL (made absolute first), or empty when it names none or its path
// is not absolute. The bytes of a path that is no UTF-8 come from its percent-encoded text.
std::string QNCopyFilePathOfURL(const PVURL* url);

// The UTF-8 bytes of url, or empty.
std::string QNCopyURLBytes(const PVURL* url);

// The byte form of the URL of the directory whose path is prefix (ending in a slash), as the
// first piece of the file URL of a path beneath it; none when prefix is no plain ASCII path.
std::optional<std::string> QNEncodeDirectoryURLPrefix(const std::string& prefix);

// Appends to bytes the value stream's element of the file URL of prefix + name (prefix the
// directory's path, ending in a slash): tag, length and the bytes TPVFlattenContext writes for
// QNCreateFileURL(prefix + name). encodedPrefix is QNEncodeDirectoryURLPrefix(prefix), or null
// when it has none; a name that cannot be encoded by pieces goes through a URL object. False,
// with bytes unchanged, when the path makes no URL.
bool QNAppendFileURLElement(const std::string& prefix, const std::string* encodedPrefix,
                            const std::string& name, std::string* bytes);
