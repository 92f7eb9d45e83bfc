// The compressed bitmap codec. Pure functions of their arguments; any thread.
//
// Words and counts are read and written in host order at any alignment: input and blob bytes
// carry none.
#include "stream/compressed_bitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/base/byte_order.h"

namespace {

// A count field is 16 bits: a literal run or a fill run covers at most this many words.
constexpr size_t kMaxRunWords = 0xFFFF;
// The mode is chosen from at most this many 32-bit words at the start of the input.
constexpr size_t kModeSampleWords = 1000;
constexpr size_t kHeaderSize = 8;

using pvbase::LoadHost;
using pvbase::StoreHost;

uint16_t Word(const uint8_t* words, size_t index) { return LoadHost<uint16_t>(words + 2 * index); }

// The number of fill words from p on, at most limit; 32 words at a time while it can (a Latin
// font's plane 0 is one fill run of thousands of words), then four, then one.
size_t CountFillRun(const uint8_t* words, size_t p, size_t limit, uint16_t fill) {
  const uint64_t fill4 = fill * 0x0001000100010001ull;
  size_t n = 0;
  while (limit - n >= 32) {
    const uint8_t* at = words + 2 * (p + n);
    uint64_t differ = 0;
    for (size_t k = 0; k < 8; ++k) {
      const auto four = LoadHost<uint64_t>(at + 8 * k);
      differ |= four ^ fill4;
    }
    if (differ != 0) break;
    n += 32;
  }
  while (limit - n >= 4) {
    const auto four = LoadHost<uint64_t>(words + 2 * (p + n));
    if (four != fill4) break;
    n += 4;
  }
  while (n < limit && Word(words, p + n) == fill) ++n;
  return n;
}

// The first i in [p, end) from which the next four words (or all words left before end, when
// fewer than four are) are fill words; end when there is none. Tests the last word of each
// candidate first, so a word that is not a fill word skips every start it rules out.
size_t FindFillRun(const uint8_t* words, size_t p, size_t end, uint16_t fill) {
  size_t i = p;
  while (end - i >= 4) {
    if (Word(words, i + 3) != fill) {
      i += 4;
    } else if (Word(words, i + 2) != fill) {
      i += 3;
    } else if (Word(words, i + 1) != fill) {
      i += 2;
    } else if (Word(words, i) != fill) {
      i += 1;
    } else {
      return i;
    }
  }
  while (i < end) {
    size_t k = end - i;
    while (k > 0 && Word(words, i + k - 1) == fill) --k;
    if (k == 0) return i;
    i += k;
  }
  return end;
}

}  // namespace

PVIndex GetCompressedBitmapRepresentation(const void* bytes, PVIndex length, uint16_t fill,
                                          void* out) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  if (in == nullptr || length < 0) length = 0;
  auto* o = static_cast<uint8_t*>(out);
  const auto size = static_cast<size_t>(length);
  size_t p = 0;
  size_t remaining = size >> 1;
  size_t emitted = 0;  // 16-bit units
  for (;;) {
    const size_t i = FindFillRun(in, p, p + std::min(remaining, kMaxRunWords), fill);
    const size_t literals = i - p;
    if (o != nullptr) {
      StoreHost(o, static_cast<uint16_t>(literals));
      if (literals > 0) std::memcpy(o + 2, in + 2 * p, 2 * literals);
      o += 2 + 2 * literals;
    }
    emitted += literals + 1;
    remaining -= literals;
    p = i;
    if (remaining == 0) break;

    const size_t limit = std::min(remaining, kMaxRunWords);
    const size_t fills = CountFillRun(in, p, limit, fill);
    if (o != nullptr) {
      StoreHost(o, static_cast<uint16_t>(fills));
      o += 2;
    }
    emitted += 1;
    remaining -= fills;
    p += fills;
    if (remaining == 0) break;
  }
  const size_t odd = size & 1;
  if (odd != 0 && o != nullptr) *o = in[size - 1];
  return static_cast<PVIndex>(2 * emitted + odd);
}

const PVData* QNCreateCompressedBitmapRepresentation(const void* bytes, PVIndex length) {
  if (bytes == nullptr || length <= 0 || length > kQNMaxCompressedBitmapInput) return nullptr;
  const auto* in = static_cast<const uint8_t*>(bytes);

  const size_t sample = std::min(static_cast<size_t>(length) >> 2, kModeSampleWords);
  uint32_t ones = 0;  // 32-bit counters: the sample is at most 1000 words, and the loop vectorises
  uint32_t zeros = 0;
  for (size_t w = 0; w < sample; ++w) {
    const uint32_t word = LoadHost<uint32_t>(in + 4 * w);
    ones += word == 0xFFFFFFFFu;
    zeros += word == 0;
  }
  const uint32_t mode = ones > zeros ? 1 : 0;
  const uint16_t fill = mode == 1 ? 0xFFFF : 0x0000;

  const auto size =
      static_cast<size_t>(GetCompressedBitmapRepresentation(bytes, length, fill, nullptr)) +
      kHeaderSize;
  auto* buffer = static_cast<uint8_t*>(std::malloc(size));
  if (buffer == nullptr) return nullptr;
  StoreHost<uint32_t>(buffer, mode);
  StoreHost<uint32_t>(buffer + 4, static_cast<uint32_t>(length));
  GetCompressedBitmapRepresentation(bytes, length, fill, buffer + kHeaderSize);
  const PVData* data = PVDataCreateTakingBuffer(buffer, static_cast<PVIndex>(size));
  if (data == nullptr) std::free(buffer);
  return data;
}

PVIndex QNGetUncompressedBitmapLength(const void* blob, PVIndex length) {
  if (blob == nullptr || length < static_cast<PVIndex>(kHeaderSize)) return -1;
  return LoadHost<uint32_t>(static_cast<const uint8_t*>(blob) + 4);
}

namespace {

// The one reading of a blob's groups, for every way of expanding it.
template <typename Literal, typename Fill>
bool WalkBlob(const void* blob, PVIndex length, Literal&& literal, Fill&& fill) {
  const PVIndex total = QNGetUncompressedBitmapLength(blob, length);
  if (total < 0) return false;
  const auto* b = static_cast<const uint8_t*>(blob);
  const auto odd = static_cast<size_t>(total & 1);
  const auto end = static_cast<size_t>(length) - odd;  // the body ends here; the odd byte follows
  if (end < kHeaderSize) return false;
  const size_t wordBytes = static_cast<size_t>(total) - odd;
  size_t q = kHeaderSize;
  size_t written = 0;
  while (q < end) {
    if (end - q < 2) return false;
    const size_t literalBytes = 2 * size_t{LoadHost<uint16_t>(b + q)};
    q += 2;
    if (literalBytes > end - q || literalBytes > wordBytes - written) return false;
    if (literalBytes > 0 && !literal(b + q, written, literalBytes)) return false;
    q += literalBytes;
    written += literalBytes;
    if (q == end) break;

    if (end - q < 2) return false;
    const size_t fillBytes = 2 * size_t{LoadHost<uint16_t>(b + q)};
    q += 2;
    if (fillBytes > wordBytes - written) return false;
    if (fillBytes > 0 && !fill(written, fillBytes)) return false;
    written += fillBytes;
  }
  if (written != wordBytes) return false;
  if (odd != 0 && !literal(b + end, written, 1)) return false;
  return true;
}

}  // namespace

bool GetUncompressedBitmapRepresentation(const void* blob, PVIndex length, uint8_t fill,
                                         void* out) {
  auto* o = static_cast<uint8_t*>(out);
  return WalkBlob(
      blob, length,
      [o](const uint8_t* bytes, size_t at, size_t count) {
        if (o != nullptr) std::memcpy(o + at, bytes, count);
        return true;
      },
      [o, fill](size_t at, size_t count) {
        if (o != nullptr) std::memset(o + at, fill, count);
        return true;
      });
}

bool QNWalkCompressedBitmap(const void* blob, PVIndex length, TQNBitmapSink& sink) {
  if (QNGetUncompressedBitmapLength(blob, length) < 0) return false;
  const uint8_t fill = LoadHost<uint32_t>(static_cast<const uint8_t*>(blob)) == 1 ? 0xFF : 0x00;
  return WalkBlob(
      blob, length,
      [&sink](const uint8_t* bytes, size_t, size_t count) { return sink.Literal(bytes, count); },
      [&sink, fill](size_t, size_t count) { return sink.Fill(fill, count); });
}

bool GetUncompressedBitmapRepresentationData(const void* blob, PVIndex length, void* out) {
  if (QNGetUncompressedBitmapLength(blob, length) < 0) return false;
  const uint32_t mode = LoadHost<uint32_t>(static_cast<const uint8_t*>(blob));
  return GetUncompressedBitmapRepresentation(blob, length, mode == 1 ? 0xFF : 0x00, out);
}

const PVData* QNCopyUncompressedBitmapRepresentation(const void* blob, PVIndex length) {
  if (blob == nullptr || length <= 0) return nullptr;
  const PVIndex total = QNGetUncompressedBitmapLength(blob, length);
  if (total <= 0) return nullptr;

  // No allocation beyond what the blob can produce: each 2-byte count yields at most
  // kMaxRunWords words, and a fill count needs a literal count before it.
  const PVIndex odd = total & 1;
  const PVIndex body = length - static_cast<PVIndex>(kHeaderSize) - odd;
  if (body < 0) return nullptr;
  const PVIndex cappedBody =
      std::min<PVIndex>(body, PVIndex{1} << 34);  // beyond it no 32-bit length is out of reach
  const PVIndex maxWords = cappedBody / 4 * static_cast<PVIndex>(kMaxRunWords) + cappedBody / 2;
  if ((total - odd) / 2 > maxWords) return nullptr;
  if (!GetUncompressedBitmapRepresentationData(blob, length, nullptr)) return nullptr;

  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
  if (buffer == nullptr) return nullptr;
  if (!GetUncompressedBitmapRepresentationData(blob, length, buffer)) {
    std::free(buffer);
    return nullptr;
  }
  const PVData* data = PVDataCreateTakingBuffer(buffer, total);
  if (data == nullptr) std::free(buffer);
  return data;
}
