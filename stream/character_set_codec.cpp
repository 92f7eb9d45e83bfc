// Character sets in the value stream: tag 27, an index field N, then N bytes of the compressed
// bitmap of the set's bitmap representation (N = 0 when no blob could be made).
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/value/value.h"
#include "stream/compressed_bitmap.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "stream/stream_format.h"

namespace {

// A blob that stands for more than the longest bitmap representation makes no set, so it is
// not expanded.
constexpr PVIndex kMaxBitmapRepresentationLength = kPVCharacterSetMaxBitmapSize;

// The compressed blob's 8-byte header and its 16-bit counts: the longest bitmap's words in
// literal runs of at most 0xFFFF, with a fill count between each two.
constexpr PVIndex kMaxLiteralRuns = (kMaxBitmapRepresentationLength / 2 + 0xFFFE) / 0xFFFF;
static_assert(TPVFlattenContext::kCharacterSetStreamExcess == 8 + 2 * (2 * kMaxLiteralRuns - 1),
              "the allowance is the blob's header and counts over the longest bitmap");

// The members of a set, read straight from the runs of its compressed bitmap representation:
// a fill run is a step, a literal run is scanned eight bytes at a time, and no bitmap is made.
// Takes the representation's layout as the set does (plane 0, then records of a plane number
// and its bits, plane numbers 1 to 16 ascending); anything else stops the walk. Without
// collect, it only follows the layout: it stops exactly where a collecting walk would, and
// makes no ranges.
class TRangeSink final : public TQNBitmapSink {
 public:
  explicit TRangeSink(bool collect) : fCollect(collect) {}

  bool Literal(const uint8_t* bytes, size_t count) override {
    while (count > 0) {
      if (fPlaneLeft == 0 && !StartRecord(*bytes)) return false;
      if (fPlaneLeft == kPVCharacterSetPlaneBitmapSize + 1) {  // just past a plane number
        --fPlaneLeft;
        ++bytes;
        --count;
        continue;
      }
      const size_t n = std::min(count, fPlaneLeft);
      if (fCollect) Scan(bytes, n);
      Advance(n);
      bytes += n;
      count -= n;
    }
    return true;
  }

  bool Fill(uint8_t byte, size_t count) override {
    while (count > 0) {
      if (fPlaneLeft == 0 && !StartRecord(byte)) return false;
      if (fPlaneLeft == kPVCharacterSetPlaneBitmapSize + 1) {
        --fPlaneLeft;
        --count;
        continue;
      }
      const size_t n = std::min(count, fPlaneLeft);
      if (fCollect && (byte != 0) != fInRun) Toggle(fNext);
      fNext += static_cast<uint32_t>(8 * n);
      Advance(n);
      count -= n;
    }
    return true;
  }

  // The ranges, once the walk has reached the end of a plane's bits.
  const std::vector<PVCodePointRange>* Finish() const {
    return fPlaneLeft == 0 ? &fRanges : nullptr;
  }

 private:
  // A plane number at a record's start: one above the last, at most 16.
  bool StartRecord(uint8_t plane) {
    if (plane <= fPlane || plane >= kPVCharacterSetPlaneCount) return false;
    fPlane = plane;
    fNext = static_cast<uint32_t>(plane) << 16;
    fPlaneLeft = kPVCharacterSetPlaneBitmapSize + 1;
    return true;
  }

  // A run starts or ends at code point c.
  void Toggle(uint32_t c) {
    if (fInRun) {
      Append(fRunFirst, c - 1);
    } else {
      fRunFirst = c;
    }
    fInRun = !fInRun;
  }

  void Append(uint32_t first, uint32_t last) {
    if (!fRanges.empty() && first <= fRanges.back().last + 1) {
      fRanges.back().last = std::max(fRanges.back().last, last);
    } else {
      fRanges.push_back(PVCodePointRange{first, last});
    }
  }

  // Bits of n bytes of the current plane, the first for code point fNext.
  void Scan(const uint8_t* bytes, size_t n) {
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
      ScanWord(pvbase::LoadLittleEndian64(bytes + i), 64);
    }
    for (; i < n; ++i) ScanWord(bytes[i], 8);
  }

  // bits low bits of word, bit k for code point fNext + k; fNext moves past them.
  void ScanWord(uint64_t word, uint32_t bits) {
    const uint64_t all = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    if (word != (fInRun ? all : 0)) {
      for (uint32_t bit = 0; bit < bits;) {
        const uint64_t rest = (word | ~all) >> bit;  // bits past the end read as members
        const uint32_t step =
            static_cast<uint32_t>(fInRun ? std::countr_one(rest) : std::countr_zero(rest));
        bit += step;
        if (bit >= bits) break;
        Toggle(fNext + bit);
      }
    }
    fNext += bits;
  }

  // n bytes of the current plane's bits are read; a run open at the plane's end ends there.
  void Advance(size_t n) {
    fPlaneLeft -= n;
    if (fPlaneLeft == 0 && fInRun) {
      Append(fRunFirst, fNext - 1);
      fInRun = false;
    }
  }

  const bool fCollect;
  std::vector<PVCodePointRange> fRanges;
  uint32_t fNext = 0;  // the code point of the next bit
  uint32_t fRunFirst = 0;
  bool fInRun = false;
  uint8_t fPlane = 0;
  size_t fPlaneLeft =
      kPVCharacterSetPlaneBitmapSize;  // bytes of bits; one more before a plane number
};

// Whether a blob makes a set: its length stands for a bitmap of the representation's sizes and
// its runs follow the representation's layout.
bool IsSetBlob(const uint8_t* bytes, PVIndex length) {
  const PVIndex total = QNGetUncompressedBitmapLength(bytes, length);
  if (total > kMaxBitmapRepresentationLength || total < kPVCharacterSetPlaneBitmapSize ||
      (total - kPVCharacterSetPlaneBitmapSize) % kPVCharacterSetPlaneRecordSize != 0)
    return false;
  TRangeSink layout(false);
  return QNWalkCompressedBitmap(bytes, length, layout) && layout.Finish() != nullptr;
}

// The ranges of a blob that IsSetBlob accepted, for a deferred set.
bool MakeRangesOfBlob(const uint8_t* bytes, PVIndex length, PVCharacterSetRangeSink& out) {
  TRangeSink sink(true);
  if (!QNWalkCompressedBitmap(bytes, length, sink)) return false;
  const std::vector<PVCodePointRange>* ranges = sink.Finish();
  if (!ranges) return false;
  for (const PVCodePointRange& r : *ranges) PVCharacterSetRangeSinkAppend(out, r.first, r.last);
  return true;
}

}  // namespace

void TPVFlattenContext::FlattenPVCharacterSet(const PVCharacterSet* set) {
  // An immutable set keeps its blob once made: a set written again (an answer kept by the
  // worker, written into every reply that holds it) is not compressed again.
  const PVData* blob = PVCharacterSetGetStreamForm(set);
  PVRef<const PVData> made;
  if (!blob) {
    PVRef<const PVData> bitmap = PVAdopt(PVCharacterSetCreateBitmapRepresentation(set));
    if (bitmap) {
      made = PVAdopt(QNCreateCompressedBitmapRepresentation(PVDataGetBytePtr(bitmap.get()),
                                                            PVDataGetLength(bitmap.get())));
    }
    blob = made.get();
    if (made) {
      if (const PVData* kept = PVCharacterSetKeepStreamForm(set, made.get())) blob = kept;
    }
  }
  const PVIndex length = blob ? PVDataGetLength(blob) : 0;
  if (uint8_t* at = Room(static_cast<PVIndex>(kPVHeaderBytes) + length)) {
    at = QNStoreStreamHeader(at, kPVCharacterSetTag, length);
    if (length > 0) std::memcpy(at, PVDataGetBytePtr(blob), static_cast<size_t>(length));
  }
}

const PVCharacterSet* TPVResurrectContext::ResurrectPVCharacterSet() {
  const PVIndex length = StreamInPVIndex();
  if (length < 0 || !CanRead(static_cast<uint64_t>(length))) {
    ResurrectionError("pvcharset");
    return nullptr;
  }
  if (length == 0) return nullptr;  // the writer made no blob: null, and nothing is consumed

  // The blob is read in place; nothing made from it refers to the region afterwards.
  const uint8_t* bytes = fCursor;
  fCursor += length;

  // Only the layout is checked here, so that a bad blob still gives null; the ranges are made
  // from the kept blob when the set is first asked about its members.
  if (!IsSetBlob(bytes, length)) return nullptr;
  return PVCharacterSetCreateDeferred(bytes, length, MakeRangesOfBlob);
}
