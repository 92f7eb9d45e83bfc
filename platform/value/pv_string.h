// Strings: immutable sequences of UTF-16 code units.
//
// Text that is all ASCII is stored as 8-bit bytes (most of what fonts say); anything else as
// UTF-16. Lengths and ranges count UTF-16 code units exactly. A string may hold a lone
// surrogate (made from UTF-16 input); such a code unit cannot be converted to UTF-8.
#pragma once

#include <cstdarg>

#include "platform/value/pv_base.h"

using PVStringEncoding = uint32_t;
enum : PVStringEncoding {
  kPVStringEncodingASCII = 0x0600,
  kPVStringEncodingUTF8 = 0x08000100,
};

// The shared empty string; never freed.
const PVString* PVStringGetEmpty();

// A string from bytes in the given encoding (UTF-8 or ASCII). Null for bytes that are not valid
// in that encoding (overlong forms, surrogates encoded in UTF-8, truncated sequences). With
// isExternalRepresentation a leading UTF-8 byte-order mark is skipped. Zero bytes inside the
// range are kept as U+0000. Length 0 gives the shared empty string.
const PVString* PVStringCreateWithBytes(const uint8_t* bytes, PVIndex length,
                                        PVStringEncoding encoding, bool isExternalRepresentation);
// A zero-terminated UTF-8 string; null for invalid UTF-8.
const PVString* PVStringCreateWithCString(const char* utf8);
// UTF-16 code units as they are, lone surrogates included.
const PVString* PVStringCreateWithCharacters(const uint16_t* characters, PVIndex length);
// printf-style; %@ takes a value object and prints its description ("(null)" for null).
// (No printf format attribute: the compiler would reject %@.)
const PVString* PVStringCreateWithFormat(const char* format, ...);
const PVString* PVStringCreateWithFormatAndArguments(const char* format, va_list arguments);

PVIndex PVStringGetLength(const PVString* string);  // in UTF-16 code units
uint16_t PVStringGetCharacterAtIndex(const PVString* string, PVIndex index);  // 0 out of range
// Copies the code units of range (which must lie inside the string) to buffer.
void PVStringGetCharacters(const PVString* string, PVRange range, uint16_t* buffer);

// Converts the code units of range to encoding (UTF-8 or ASCII). With lossByte 0, a code unit
// that cannot be converted (a lone surrogate; non-ASCII for ASCII) ends the conversion, so the
// returned count of converted code units tells whether all of range went; otherwise lossByte
// stands in for it. A surrogate pair is converted whole or not at all. With buffer null only
// the bytes needed are counted; otherwise at most maxBufferLength bytes are written and
// conversion stops before a character that does not fit. usedBufferLength (may be null)
// receives the byte count. isExternalRepresentation writes no byte-order mark for UTF-8.
// Returns the number of code units converted; 0 for a range outside the string.
PVIndex PVStringGetBytes(const PVString* string, PVRange range, PVStringEncoding encoding,
                         uint8_t lossByte, bool isExternalRepresentation, uint8_t* buffer,
                         PVIndex maxBufferLength, PVIndex* usedBufferLength);

// Largest number of bytes that length code units may need in encoding (3 per unit in UTF-8).
PVIndex PVStringGetMaximumSizeForEncoding(PVIndex length, PVStringEncoding encoding);

// The zero-terminated UTF-8 bytes when the string is stored as ASCII, else null. Borrowed:
// valid while the string lives. The fast path for logging and hashing.
const char* PVStringGetCStringPtr(const PVString* string);
// UTF-8 into buffer, zero-terminated; false (buffer untouched beyond its first byte being 0)
// when it does not fit or the string holds a lone surrogate.
bool PVStringGetCString(const PVString* string, char* buffer, PVIndex bufferSize);

// The file-system form: zero-terminated UTF-8 with no other normalisation.
// Upper bound of its size, the terminating zero included (3 per code unit + 1).
PVIndex PVStringGetMaximumSizeOfFileSystemRepresentation(const PVString* string);
// False when it does not fit in maxBufferLength bytes, or the string holds U+0000 or a lone
// surrogate (neither can name a file); buffer then holds an empty string when maxBufferLength > 0.
bool PVStringGetFileSystemRepresentation(const PVString* string, char* buffer,
                                         PVIndex maxBufferLength);
// A string from a zero-terminated file-system path (UTF-8); null for bytes that are not UTF-8.
const PVString* PVStringCreateWithFileSystemRepresentation(const char* path);
