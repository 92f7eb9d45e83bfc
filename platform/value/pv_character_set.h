// Character sets: sets of Unicode code points U+0000 to U+10FFFF.
//
// Bitmap representation: 8192 bytes for plane 0 (code point c is a member when bit (c & 7) of
// byte (c >> 3) is set), then one record for each of planes 1 to 16 that has a member, in
// ascending order: one byte with the plane number, then 8192 bytes laid out as plane 0.
#pragma once

#include "platform/value/pv_base.h"

// The sizes of the bitmap representation.
constexpr PVIndex kPVCharacterSetPlaneCount = 17;
constexpr PVIndex kPVCharacterSetPlaneBitmapSize = 8192;  // one bit per code point of a plane
constexpr PVIndex kPVCharacterSetPlaneRecordSize =
    1 + kPVCharacterSetPlaneBitmapSize;  // plane number, bits
// Plane 0 and a record for every other plane.
constexpr PVIndex kPVCharacterSetMaxBitmapSize =
    kPVCharacterSetPlaneBitmapSize +
    (kPVCharacterSetPlaneCount - 1) * kPVCharacterSetPlaneRecordSize;

const PVCharacterSet* PVCharacterSetCreateWithCharactersInRange(PVRange range);
// Inclusive ranges [first, last] in any order, overlapping or not.
struct PVCodePointRange {
  uint32_t first;
  uint32_t last;
};
const PVCharacterSet* PVCharacterSetCreateWithRanges(const PVCodePointRange* ranges, PVIndex count);
// The code points of a string (surrogate pairs joined; lone surrogates are members as such).
const PVCharacterSet* PVCharacterSetCreateWithCharactersInString(const PVString* string);
PVCharacterSet* PVCharacterSetCreateMutable();
// Makes the ranges of a deferred set from the bytes it was made with: appends them to out in
// any order (as PVCharacterSetCreateWithRanges takes them) and returns true, or returns false
// for bytes it cannot read, which make the empty set. Any thread; called at most once per set.
struct PVCharacterSetRangeSink;
using PVCharacterSetRangeMaker = bool (*)(const uint8_t* bytes, PVIndex length,
                                          PVCharacterSetRangeSink& out);
void PVCharacterSetRangeSinkAppend(PVCharacterSetRangeSink& sink, uint32_t first, uint32_t last);
// An immutable set whose ranges are made by maker from a copy of the length bytes at bytes when
// they are first needed (any question about its members, equality, hash, description, bitmap),
// once, whichever thread asks first. For a reader that has checked the bytes and would rather
// not make ranges nobody may ask for. Null for a null maker, negative length or null bytes.
const PVCharacterSet* PVCharacterSetCreateDeferred(const uint8_t* bytes, PVIndex length,
                                                   PVCharacterSetRangeMaker maker);
// Mutable only. Code points past U+10FFFF are ignored.
void PVCharacterSetAddCharactersInRange(PVCharacterSet* set, PVRange range);

bool PVCharacterSetIsLongCharacterMember(const PVCharacterSet* set, uint32_t codePoint);
// plane 0 to 16.
bool PVCharacterSetHasMemberInPlane(const PVCharacterSet* set, PVIndex plane);
// The members as ascending, merged, inclusive ranges. Writes at most capacity of them to out
// (may be null) and returns how many there are.
PVIndex PVCharacterSetGetRanges(const PVCharacterSet* set, PVCodePointRange* out, PVIndex capacity);
// Number of member code points.
PVIndex PVCharacterSetGetCount(const PVCharacterSet* set);

// Null for null.
const PVData* PVCharacterSetCreateBitmapRepresentation(const PVCharacterSet* set);
// Null unless the data is 8192 + 8193 * k bytes (k 0 to 16) with plane numbers 1 to 16 in
// ascending order. Never reads past the data.
const PVCharacterSet* PVCharacterSetCreateWithBitmapRepresentation(const PVData* bitmap);

// What a value stream writes for an immutable set (its compressed bitmap), kept with the set by
// the stream writer once made, so that writing the set again makes nothing. Get gives the kept
// form (not retained; it lives as long as the set) or null: none kept yet, or a mutable set.
// Keep retains form unless another was kept first, and returns the one kept; null (nothing
// kept) for a mutable set. A kept form is invisible to the set's value: equality, hash and
// description ignore it. Any thread.
const PVData* PVCharacterSetGetStreamForm(const PVCharacterSet* set);
const PVData* PVCharacterSetKeepStreamForm(const PVCharacterSet* set, const PVData* form);
