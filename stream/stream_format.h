// The value stream's fixed numbers and fields: type tags, the limits a reader enforces, and the
// encoding of a tag and of an index field, which every writer and reader of the format uses.
//
// A stream holds one value: a 4-byte big-endian tag, then its payload. Counts and lengths are
// 4-byte signed big-endian index fields; containers carry their elements as complete values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/byte_order.h"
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

// Bytes of a tag, of an index field, and of a header: a tag and the index field after it (the
// count of a container, the length of a string, a URL or data).
constexpr size_t kPVTagBytes = 4;
constexpr size_t kPVIndexBytes = 4;
constexpr size_t kPVHeaderBytes = kPVTagBytes + kPVIndexBytes;

// Whether tag is one of the format's own, which a reader decodes.
constexpr bool QNIsStreamTag(uint32_t tag) {
  switch (tag) {
    case kPVStringTag: case kPVDictionaryTag: case kPVArrayTag: case kPVDataTag: case kPVNumberTag:
    case kPVCharacterSetTag: case kPVSetTag: case kPVURLTag: case kPVUUIDTag: case kPVBooleanTag:
    case kPVErrorTag:
      return true;
    default:
      return false;
  }
}

// The fields written at at, which has room for them; each returns the byte after what it wrote.
// An index field carries the low 32 bits of index.
inline uint8_t* QNStoreStreamTag(uint8_t* at, uint32_t tag) {
  pvbase::StoreBigEndian32(at, tag);
  return at + kPVTagBytes;
}
inline uint8_t* QNStoreStreamIndex(uint8_t* at, PVIndex index) {
  pvbase::StoreBigEndian32(at, static_cast<uint32_t>(index));
  return at + kPVIndexBytes;
}
inline uint8_t* QNStoreStreamHeader(uint8_t* at, uint32_t tag, PVIndex index) {
  return QNStoreStreamIndex(QNStoreStreamTag(at, tag), index);
}

// The fields read at at, which holds them. An index field is a signed 32-bit number (FF FF FF FF
// is -1), sign-extended where it becomes a PVIndex.
inline uint32_t QNLoadStreamTag(const uint8_t* at) { return pvbase::LoadBigEndian32(at); }
inline int32_t QNLoadStreamIndex(const uint8_t* at) {
  return static_cast<int32_t>(pvbase::LoadBigEndian32(at));
}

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
