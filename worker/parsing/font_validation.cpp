#include "worker/parsing/font_validation.h"

#include FT_GX_VALIDATE_H
#include FT_TRUETYPE_TABLES_H
#include FT_OPENTYPE_VALIDATE_H

#include <memory>

#include "worker/parsing/worker_errors.h"

namespace {

// Code points a map can hold at most (Unicode's; other encodings hold fewer).
constexpr uint64_t kMaxCharacterMapEntries = 0x110000;
// Faces a file can hold: a face index has 16 bits beside the named instance.
constexpr FT_Long kMaxFaces = 0xFFFF;

struct TFaceCloser {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using TFace = std::unique_ptr<FT_FaceRec_, TFaceCloser>;

TFace Open(FT_Library library, const uint8_t* bytes, size_t size, FT_Long index) {
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, bytes, static_cast<FT_Long>(size), index, &face) != 0) return {};
  return TFace(face);
}

// The validator's own result: a module that is not there checks nothing.
bool ValidatorPassed(FT_Error error) { return error == 0 || error == FT_Err_Unimplemented_Feature; }

bool GlyphsLoad(FT_Face face, FT_Int32 loadFlags) {
  const auto count = static_cast<uint32_t>(face->num_glyphs);
  if (count > kGMMaxValidatedGlyphs) return false;
  for (uint32_t glyph = 0; glyph < count; ++glyph) {
    if (FT_Load_Glyph(face, glyph, loadFlags) != 0) return false;
  }
  return true;
}

bool OutlinesLoad(FT_Face face, uint32_t flags) {
  if (FT_IS_SCALABLE(face)) {
    if (!GlyphsLoad(face, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP)) return false;
    if ((flags & kGMValidateHinted) != 0) {
      if (FT_Set_Pixel_Sizes(face, 0, 16) != 0) return false;
      if (!GlyphsLoad(face, FT_LOAD_NO_AUTOHINT | FT_LOAD_NO_BITMAP)) return false;
    }
    return true;
  }
  if (face->num_fixed_sizes <= 0) return false;  // neither outlines nor bitmaps
  for (FT_Int strike = 0; strike < face->num_fixed_sizes; ++strike) {
    if (FT_Select_Size(face, strike) != 0 || !GlyphsLoad(face, FT_LOAD_DEFAULT)) return false;
  }
  return true;
}

bool CharacterMapsHold(FT_Face face) {
  for (FT_Int map = 0; map < face->num_charmaps; ++map) {
    if (FT_Set_Charmap(face, face->charmaps[map]) != 0) return false;
    FT_UInt glyph = 0;
    // A map has at most one entry per code point: the walk ends.
    uint64_t entries = 0;
    for (FT_ULong code = FT_Get_First_Char(face, &glyph); glyph != 0;
         code = FT_Get_Next_Char(face, code, &glyph)) {
      if (glyph >= static_cast<FT_UInt>(face->num_glyphs) || ++entries > kMaxCharacterMapEntries)
        return false;
    }
  }
  return true;
}

uint32_t Big32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t Big16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// What the file's own table directory of one face says, read from its bytes: FreeType leaves
// out of its view a table that runs past the end and a character map it cannot read, so these
// are only seen here.
struct TDirectory {
  bool holds = true;             // every table record lies within the file
  int64_t characterMaps = -1;    // encoding records of the cmap table; -1 without one
};

// The offset of face index's table directory; -1 for a file that is no plain sfnt or
// collection (WOFF and WOFF2, whose tables FreeType unpacks and checks as it does).
int64_t DirectoryOffset(const uint8_t* bytes, size_t size, FT_Long index) {
  if (size < 12) return -1;
  const uint32_t tag = Big32(bytes);
  if (tag == FT_MAKE_TAG('t', 't', 'c', 'f')) {
    const uint64_t fonts = Big32(bytes + 8);
    if (static_cast<uint64_t>(index) >= fonts || 12 + 4 * fonts > size) return -1;
    return Big32(bytes + 12 + 4 * index);
  }
  const bool sfnt = tag == 0x00010000 || tag == FT_MAKE_TAG('O', 'T', 'T', 'O') ||
                    tag == FT_MAKE_TAG('t', 'r', 'u', 'e');
  return sfnt && index == 0 ? 0 : -1;
}

TDirectory ReadDirectory(const uint8_t* bytes, size_t size, int64_t offset) {
  TDirectory directory;
  if (offset < 0) return directory;
  const auto at = static_cast<uint64_t>(offset);
  if (at > size || size - at < 12) return TDirectory{false, -1};
  const uint64_t tables = Big16(bytes + at + 4);
  if (12 + 16 * tables > size - at) return TDirectory{false, -1};
  for (uint64_t i = 0; i < tables; ++i) {
    const uint8_t* record = bytes + at + 12 + 16 * i;
    const uint64_t start = Big32(record + 8);
    const uint64_t length = Big32(record + 12);
    if (start > size || length > size - start) directory.holds = false;
    else if (Big32(record) == FT_MAKE_TAG('c', 'm', 'a', 'p') && length >= 4)
      directory.characterMaps = Big16(bytes + start + 2);
  }
  return directory;
}

// The layout tables given to FreeType's validator. Not GSUB and GPOS: its rules for them lag
// the format and refuse lookups that FreeType, fontconfig and every shaper read (a sixth of a
// distribution's Noto fonts), so they would refuse fonts no reader refuses.
constexpr FT_UInt kValidatedLayoutTables =
    FT_VALIDATE_BASE | FT_VALIDATE_GDEF | FT_VALIDATE_JSTF | FT_VALIDATE_MATH;

const char* TablesValid(FT_Face face, uint32_t flags) {
  if (!FT_IS_SFNT(face)) return nullptr;
  FT_Bytes base = nullptr, gdef = nullptr, gpos = nullptr, gsub = nullptr, jstf = nullptr;
  const FT_Error layout =
      FT_OpenType_Validate(face, kValidatedLayoutTables, &base, &gdef, &gpos, &gsub, &jstf);
  for (FT_Bytes table : {base, gdef, gpos, gsub, jstf}) FT_OpenType_Free(face, table);
  if (!ValidatorPassed(layout)) return kGMCheckLayoutTables;
  if ((flags & kGMValidateAppleTables) == 0) return nullptr;
  FT_Bytes tables[FT_VALIDATE_GX_LENGTH] = {};
  const FT_Error gx = FT_TrueTypeGX_Validate(face, FT_VALIDATE_GX, tables, FT_VALIDATE_GX_LENGTH);
  for (FT_Bytes table : tables) FT_TrueTypeGX_Free(face, table);
  if (!ValidatorPassed(gx)) return kGMCheckAppleTables;
  FT_Bytes kern = nullptr;
  const FT_Error classic = FT_ClassicKern_Validate(face, FT_VALIDATE_MS | FT_VALIDATE_APPLE, &kern);
  FT_ClassicKern_Free(face, kern);
  return ValidatorPassed(classic) ? nullptr : kGMCheckAppleTables;
}

// The maps FreeType took from the cmap table (not those it made up, as for a CFF encoding).
int64_t TableCharacterMaps(FT_Face face) {
  int64_t count = 0;
  for (FT_Int map = 0; map < face->num_charmaps; ++map) {
    if (FT_Get_CMap_Format(face->charmaps[map]) >= 0) ++count;
  }
  return count;
}

// The check a face fails, or null.
const char* FaceFails(FT_Face face, uint32_t flags) {
  if (!OutlinesLoad(face, flags)) return kGMCheckGlyphs;
  if (!CharacterMapsHold(face)) return kGMCheckCharacterMaps;
  return TablesValid(face, flags);
}

PVIndex Refused(const char* check, const char** failed) {
  if (failed) *failed = check;
  return kGMErrorInvalid;
}

}  // namespace

PVIndex QNValidateFont(FT_Library library, const uint8_t* bytes, size_t size, uint32_t flags,
                       const char** failed) {
  TFace first = Open(library, bytes, size, 0);
  if (!first) return kGMErrorNotAFont;
  const FT_Long faces = first->num_faces;
  if (faces <= 0 || faces > kMaxFaces) return Refused(kGMCheckFacesOpen, failed);
  first.reset();
  for (FT_Long index = 0; index < faces; ++index) {
    TFace face = Open(library, bytes, size, index);
    if (!face) return Refused(kGMCheckFacesOpen, failed);
    if (const char* check = FaceFails(face.get(), flags)) return Refused(check, failed);
    const TDirectory directory = ReadDirectory(bytes, size, DirectoryOffset(bytes, size, index));
    if (!directory.holds) return Refused(kGMCheckTableDirectory, failed);
    if (directory.characterMaps >= 0 && directory.characterMaps != TableCharacterMaps(face.get())) {
      return Refused(kGMCheckCharacterMapRecords, failed);
    }
    const FT_Long instances = face->style_flags >> 16;
    face.reset();
    for (FT_Long instance = 1; instance <= instances; ++instance) {
      TFace named = Open(library, bytes, size, (instance << 16) | index);
      if (!named) return Refused(kGMCheckFacesOpen, failed);
      if (const char* check = FaceFails(named.get(), flags)) return Refused(check, failed);
    }
  }
  return 0;
}
