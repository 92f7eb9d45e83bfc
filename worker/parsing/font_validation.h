// The validation of a font file before the worker registers it with tokens: every face, every
// table FreeType reads, checked from the file's bytes in a parser.
//
// The default checks (flags 0), all of which must pass:
//   - every table record of the file's table directory (of each face of a collection) lies
//     within the file, and every encoding record of the character map table gives FreeType a
//     map it can use;
//   - every face of the file opens (each face of a collection, each named instance of a
//     variable font);
//   - every glyph of every face and instance loads unscaled and unhinted (outlines, composite
//     references, CFF charstrings, variation deltas); a face with bitmaps only loads every glyph
//     from every strike;
//   - every entry of every character map maps to a glyph the face has;
//   - the OpenType layout tables BASE, GDEF, JSTF and MATH pass FreeType's validator (the only
//     level it offers); GSUB and GPOS are left to the readers, which check them as they read
//     and accept lookups that the validator's older rules refuse.
// The flags add checks; a bit not listed here makes the request malformed.
// Any thread; library is used by one thread at a time. The bytes are only read.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <cstdint>

#include "platform/value/value.h"
#include "worker/parsing/worker_limits.h"

enum : uint32_t {
  kGMValidateHinted = 1,       // every glyph also loaded hinted at 16 pixels per em, running the
                               // font's own hinting programs
  kGMValidateAppleTables = 2,  // the TrueType GX and AAT tables (feat, mort, morx, bsln, just,
                               // kern, opbd, trak, prop, lcar) and the kern table in both its
                               // Microsoft and Apple forms validated too
  kGMValidateKnownFlags = 3,
};

// The names of the checks, as a refusal gives them.
inline constexpr char kGMCheckTableDirectory[] = "table directory";  // a table record past the end
inline constexpr char kGMCheckCharacterMapRecords[] =
    "character map records";                               // a map FreeType cannot use
inline constexpr char kGMCheckFacesOpen[] = "faces open";  // a face or named instance
inline constexpr char kGMCheckGlyphs[] = "glyphs load";
inline constexpr char kGMCheckCharacterMaps[] = "character map entries";   // an entry to no glyph
inline constexpr char kGMCheckLayoutTables[] = "layout tables";
inline constexpr char kGMCheckAppleTables[] = "Apple tables";

// 0 when the file passes, kGMErrorNotAFont when face 0 does not open at all, kGMErrorInvalid
// when any check fails, with *failed (may be null) set to the check's name (one of the above,
// static). std::bad_alloc passes through.
PVIndex QNValidateFont(FT_Library library, const uint8_t* bytes, size_t size, uint32_t flags,
                       const char** failed = nullptr);
