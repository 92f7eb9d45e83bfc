// The parse of one font file's bytes with FreeType and fontconfig: every face of a collection,
// the named instances and the variable pattern of a variable font, as fc-query gives them.
//
// The bytes are given (a parser maps its descriptor; the fuzz target passes its input), so the
// parse itself makes no system call but for memory. The path only names the file where
// fontconfig falls back on the file name (a face without a family name).
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <cstdint>

#include "platform/value/value.h"

// Which faces of a file one parse covers: face f when f % stride == first. A large collection
// is spread over several parsers this way; share 0 also derives the content ID.
struct TFaceShare {
  uint32_t first = 0;
  uint32_t stride = 1;
};

// Keys of a share's answer.
inline constexpr char kGMShareFacesKey[] = "faces";          // PVArray of face dictionaries
inline constexpr char kGMShareFaceCountKey[] = "facecount";  // faces FreeType says the file has
inline constexpr char kGMShareEndKey[] = "end";  // first face that failed to open, else facecount
inline constexpr char kGMShareContentIDKey[] = "contentid";  // share 0 only

// The answer of one share: a dictionary with the keys above, or a worker error value (not a
// font: face 0 does not open; too large: memory ran out, including any pattern that fontconfig
// could not make for want of it). A face fontconfig turns down is left out, as fc-scan leaves
// it out: a file whose every face is turned down has no face, which its answer makes "not a
// font". Faces come in fc-query's order: per face, its default instance, the named instances
// whose coordinates are not all the axis defaults, then the variable pattern.
// library is used by one thread at a time. std::bad_alloc passes through.
PVRef<const void> QNCopyFaceShareAnswer(FT_Library library, const uint8_t* bytes, size_t size,
                                        const char* path, TFaceShare share);

// A UUID derived from the bytes alone: their XXH3-128 hash with the version (8) and variant
// bits set. Equal bytes give equal IDs. It names content for matching and deduplication, not
// for trust: the hash is not cryptographic (a file can be made to share another's ID), and it
// is what lets a cold scan hash every byte at memory speed (a cryptographic hash costs about as
// much as the parse itself). Any thread.
const PVUUID* QNCreateContentID(const uint8_t* bytes, size_t size);
