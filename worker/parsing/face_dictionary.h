// Face dictionaries: what fontconfig reports of one face, as value objects.
//
// Every property of the pattern keeps fontconfig's name. Values by fontconfig's type: string
// PVString, integer and double PVNumber (int and double), bool PVBoolean, range a PVArray of two
// numbers (begin, end), matrix a PVArray of four numbers (xx, xy, yx, yy), charset
// PVCharacterSet, langset a PVSet of language tags. A property with one value holds the value,
// one with several an array of them; the name properties (kGMFaceArrayProperties) are always
// arrays of strings. "file" is left out: the main process names the file by its URL. FreeType
// adds "glyphcount" and "unitsperem" (for scalable faces).
#pragma once

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "platform/value/value.h"

// Always arrays of strings, even with one value.
inline constexpr const char* kGMFaceArrayProperties[] = {"family",    "familylang", "style",
                                                         "stylelang", "fullname",   "fullnamelang"};

// Any thread (FreeType and fontconfig calls on objects the caller owns). Null only when memory
// runs out (std::bad_alloc from the value library passes through).
PVRef<const PVDictionary> QNCopyFaceDictionary(const FcPattern* pattern, FT_Face face);

// The members of a fontconfig character set as one value.
PVRef<const PVCharacterSet> QNCopyCharacterSet(const FcCharSet* charset);
