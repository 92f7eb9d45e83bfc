// Decompresses arbitrary bytes as a compressed bitmap.
//
// The decoder is held against a plain reading of the format (below, written for clarity, not
// speed): both must accept exactly the same blobs and give the same bytes. Whatever decodes has
// the header's length, compresses back within the format's size bound and decompresses to the
// same bytes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "stream/compressed_bitmap.h"

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kWindowWords = 0xFFFF;  // the most words one count covers

uint32_t Read32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The bytes a blob stands for, or nothing when it is malformed: shorter than its header, a
// header length of 0, a count or literal run that passes the body's end, output beyond the
// header's length, or output short of it. Little-endian host, as the format's integers are.
std::optional<std::vector<uint8_t>> PlainDecode(const uint8_t* blob, size_t length) {
  if (length < kHeaderSize) return std::nullopt;
  const uint8_t fill = Read32(blob) == 1 ? 0xFF : 0x00;
  const uint32_t total = Read32(blob + 4);
  if (total == 0) return std::nullopt;
  const size_t odd = total & 1;
  if (length < kHeaderSize + odd) return std::nullopt;
  const size_t end = length - odd;
  std::vector<uint8_t> out;
  size_t q = kHeaderSize;
  bool expectLiteralCount = true;
  while (q < end) {
    if (q + 2 > end) return std::nullopt;
    const size_t count = Read16(blob + q);
    q += 2;
    if (expectLiteralCount) {
      for (size_t i = 0; i < 2 * count; ++i) {
        if (q >= end) return std::nullopt;
        out.push_back(blob[q++]);
      }
    } else {
      out.insert(out.end(), 2 * count, fill);
    }
    if (out.size() > total - odd) return std::nullopt;
    expectLiteralCount = !expectLiteralCount;
  }
  if (out.size() != total - odd) return std::nullopt;
  if (odd) out.push_back(blob[end]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The blob is copied so that a read past its end is one past a heap block the sanitizer sees.
  const std::vector<uint8_t> blob(data, data + size);
  const auto length = static_cast<PVIndex>(size);
  PVRef<const PVData> bitmap = PVAdopt(QNCopyUncompressedBitmapRepresentation(blob.data(), length));
  const std::optional<std::vector<uint8_t>> expected = PlainDecode(blob.data(), size);
  Require(bitmap.get() != nullptr || !expected, "a well-formed blob was refused");
  Require(bitmap.get() == nullptr || expected, "a malformed blob was decompressed");
  if (!bitmap) return 0;

  const PVIndex bitmapLength = PVDataGetLength(bitmap.get());
  const uint8_t* bitmapBytes = PVDataGetBytePtr(bitmap.get());
  Require(bitmapLength == QNGetUncompressedBitmapLength(blob.data(), length),
          "the bytes differ in length from the header");
  Require(static_cast<size_t>(bitmapLength) == expected->size() &&
              std::memcmp(bitmapBytes, expected->data(), expected->size()) == 0,
          "the bytes differ from what the blob stands for");

  PVRef<const PVData> again =
      PVAdopt(QNCreateCompressedBitmapRepresentation(bitmapBytes, bitmapLength));
  Require(again.get() != nullptr, "the bytes did not compress");
  // Without fill words, every window of 65535 words but the last costs one more count, and the
  // last group's count is the 2 bytes more.
  const auto words = static_cast<size_t>(bitmapLength) / 2;
  const size_t windows = words == 0 ? 0 : (words - 1) / kWindowWords;
  Require(static_cast<size_t>(PVDataGetLength(again.get())) <=
              kHeaderSize + static_cast<size_t>(bitmapLength) + 2 + 4 * windows,
          "a compressed bitmap outgrew the format's bound");
  PVRef<const PVData> back = PVAdopt(QNCopyUncompressedBitmapRepresentation(
      PVDataGetBytePtr(again.get()), PVDataGetLength(again.get())));
  Require(back.get() != nullptr && PVDataGetLength(back.get()) == bitmapLength &&
              std::memcmp(PVDataGetBytePtr(back.get()), bitmapBytes,
                          static_cast<size_t>(bitmapLength)) == 0,
          "compressing and decompressing changed the bytes");
  return 0;
}
