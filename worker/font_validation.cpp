/*
 * Has FreeType load a font's glyphs, walk its character maps and validate its layout tables,
 * giving 0 only when nothing failed. QNValidateFont opens each face in turn, then each named
 * instance of that face, and puts them all through the same checks in FaceValid. The first failure
 * ends the run. Bytes that do not open as face 0 give kGMErrorNotAFont; a later failure gives
 * kGMErrorInvalid. The flags add passes for hinting and Apple tables.
 */
#include "worker/font_validation.h"

#include FT_GX_VALIDATE_H
#include FT_OPENTYPE_VALIDATE_H

#include <memory>

#include "worker/worker_errors.h"

namespace {

struct TFaceCloser {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using TFace = std::unique_ptr<FT_FaceRec_, TFaceCloser>;

// FreeType reads a memory face in place, so bytes must outlive the face returned.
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
    // Unscaled loading never runs hinting, so this pass needs a size first: width 0 takes the
    // height, giving 16 by 16 pixels. Without the auto-hinter, only the font's own hinting is
    // exercised.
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
    // An empty map sets glyph to 0 at once and passes. Indexes start at 0, so in a face of 100
    // glyphs an entry for glyph 100 already fails.
    for (FT_ULong code = FT_Get_First_Char(face, &glyph); glyph != 0; code = FT_Get_Next_Char(face, code, &glyph)) {
      if (glyph >= static_cast<FT_UInt>(face->num_glyphs) || ++entries > 0x110000) return false;
    }
  }
  return true;
}

bool TablesValid(FT_Face face, uint32_t flags) {
  if (!FT_IS_SFNT(face)) return true;
  FT_Bytes base = nullptr, gdef = nullptr, gpos = nullptr, gsub = nullptr, jstf = nullptr;
  const FT_Error layout = FT_OpenType_Validate(face, FT_VALIDATE_OT, &base, &gdef, &gpos, &gsub, &jstf);
  // Freed before the result is judged, so the early return leaks nothing.
  for (FT_Bytes table : {base, gdef, gpos, gsub, jstf}) FT_OpenType_Free(face, table);
  if (!ValidatorPassed(layout)) return false;
  if ((flags & kGMValidateAppleTables) == 0) return true;
  FT_Bytes tables[FT_VALIDATE_GX_LENGTH] = {};
  const FT_Error gx = FT_TrueTypeGX_Validate(face, FT_VALIDATE_GX, tables, FT_VALIDATE_GX_LENGTH);
  for (FT_Bytes table : tables) FT_TrueTypeGX_Free(face, table);
  if (!ValidatorPassed(gx)) return false;
  FT_Bytes kern = nullptr;
  const FT_Error classic = FT_ClassicKern_Validate(face, FT_VALIDATE_MS | FT_VALIDATE_APPLE, &kern);
  FT_ClassicKern_Free(face, kern);
  return ValidatorPassed(classic);
}

bool FaceValid(FT_Face face, uint32_t flags) {
  return OutlinesLoad(face, flags) && CharacterMapsHold(face) && TablesValid(face, flags);
}

}  // namespace

PVIndex QNValidateFont(FT_Library library, const uint8_t* bytes, size_t size, uint32_t flags) {
  TFace first = Open(library, bytes, size, 0);
  if (!first) return kGMErrorNotAFont;
  const FT_Long faces = first->num_faces;
  // The face number has only the low 16 bits of the index; the instance number is packed above
  // them.
  if (faces <= 0 || faces > 0xFFFF) return kGMErrorInvalid;
  first.reset();
  for (FT_Long index = 0; index < faces; ++index) {
    TFace face = Open(library, bytes, size, index);
    if (!face || !FaceValid(face.get(), flags)) return kGMErrorInvalid;
    const FT_Long instances = face->style_flags >> 16;
    face.reset();
    for (FT_Long instance = 1; instance <= instances; ++instance) {
      // Instance 2 of face 1 opens as 0x20001. Instance 0 is the face itself, checked above.
      TFace named = Open(library, bytes, size, (instance << 16) | index);
      if (!named || !FaceValid(named.get(), flags)) return kGMErrorInvalid;
    }
  }
  return 0;
}
