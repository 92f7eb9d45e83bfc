// The compressed bitmap: run-length coding over 16-bit words for character-set bitmaps, usable
// on any byte string. Integers in the blob are in host byte order.
//
// Blob: mode (u32: 0 fill word 0x0000, 1 fill word 0xFFFF), uncompressed length (u32), then
// groups of a literal count L (u16), L literal words, and a fill count F (u16); when the length
// is odd, the input's last byte ends the blob.
#pragma once

#include "platform/value/value.h"

// Longest input the header's 32-bit length field can describe.
constexpr PVIndex kQNMaxCompressedBitmapInput = 0xFFFFFFFF;

// A new PVData holding the blob, or null for null bytes, a length of 0 or above
// kQNMaxCompressedBitmapInput, or a failed allocation.
const PVData* QNCreateCompressedBitmapRepresentation(const void* bytes, PVIndex length);
// A new PVData holding what the blob stands for; null for null, length 0, a header length of 0,
// or a malformed blob (one whose groups run past the blob or the header's length, or do not
// fill it exactly). Reads only the length bytes at blob; allocates only for a well-formed blob.
const PVData* QNCopyUncompressedBitmapRepresentation(const void* blob, PVIndex length);
// The uncompressed length a blob's header claims, or -1 when length cannot hold a header.
PVIndex QNGetUncompressedBitmapLength(const void* blob, PVIndex length);

// The body for fill (without the 8-byte header) written to out, or only measured when out is
// null; returns its size in bytes.
PVIndex GetCompressedBitmapRepresentation(const void* bytes, PVIndex length, uint16_t fill,
                                          void* out);
// Reads the mode and expands with fill byte 0xFF for mode 1, 0x00 otherwise. out holds the
// header's length. False for a malformed blob; out may then be partly written.
bool GetUncompressedBitmapRepresentationData(const void* blob, PVIndex length, void* out);
// Expands with fill byte fill into out, which holds the header's length; with out null it only
// checks that the blob is well-formed. False for a malformed blob.
bool GetUncompressedBitmapRepresentation(const void* blob, PVIndex length, uint8_t fill, void* out);

// What a blob stands for, handed over in order without being written out: runs of literal bytes
// (read in place from the blob) and runs of one fill byte. A false return stops the walk.
class TQNBitmapSink {
 public:
  virtual bool Literal(const uint8_t* bytes, size_t count) = 0;
  virtual bool Fill(uint8_t byte, size_t count) = 0;

 protected:
  ~TQNBitmapSink() = default;
};
// Walks a blob as GetUncompressedBitmapRepresentationData expands it (fill byte 0xFF for mode
// 1, 0x00 otherwise). False for a malformed blob or a sink that stopped; the sink may then have
// seen part of it.
bool QNWalkCompressedBitmap(const void* blob, PVIndex length, TQNBitmapSink& sink);
