// The value stream's fixed numbers: type tags and the limits a reader enforces.
//
// A stream holds one value: a 4-byte big-endian tag, then its payload. Counts and lengths are
// 4-byte signed big-endian index fields; containers carry their elements as complete values.
#pragma once

#include <cstdint>

#include "platform/value/pv_base.h"

enum : uint32_t {
  kPVStringTag = 7,
  kPVDictionaryTag = 16,
  kPVArrayTag = 17,
  kPVDataTag = 18,
  kPVNumberTag = 22,
  kPVCharacterSetTag = 27,
  kPVSetTag = 256,
  kPVURLTag = 257,
  kPVUUIDTag = 258,
  kPVBooleanTag = 259,
  kPVErrorTag = 260,
  kPVFailedTagRead = 99999,  // what a failed tag read yields
};

// Longest string or URL payload a reader accepts, in bytes (and longest string a writer
// encodes, in UTF-16 code units).
constexpr PVIndex kPVMaxStringLength = 1048576;
// Largest element count of an array, set or dictionary a reader accepts; caps a slot buffer
// at 80 MiB of references.
constexpr PVIndex kPVMaxContainerCount = 10485760;
// Most levels of nested containers whose elements a reader reads or a writer writes. Replies
// nest about 7 deep; 64 levels of decoder frames, each with its 30-slot stack buffers, stay far
// inside a small thread stack, and a container that holds itself stops here instead of
// recursing. An empty container one level further costs no recursion and passes both ways, so
// the empty fallback a reader gives beyond the bound can be written again.
constexpr int kPVMaxNestingDepth = 64;
// Unrecognised tags logged by one resurrect context; past it one line says the rest go unlogged.
// A stream of nothing but unknown tags would otherwise write a log line per four bytes of input.
constexpr int kPVMaxLoggedUnknownTags = 16;
