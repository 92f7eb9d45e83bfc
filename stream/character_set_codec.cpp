// Character sets in the value stream: tag 27, an index field N, then N bytes of the compressed
// bitmap of the set's bitmap representation (N = 0 when no blob could be made).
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

}  // namespace

void TPVFlattenContext::FlattenPVCharacterSet(const PVCharacterSet* set) {
  // An immutable set keeps its blob once made: a set written again (an answer kept by the
  // worker, written into every reply that holds it) is not compressed again.
  const PVData* blob = PVCharacterSetGetStreamForm(set);
  PVRef<const PVData> made;
  if (!blob) {
    PVRef<const PVData> bitmap = PVAdopt(PVCharacterSetCreateBitmapRepresentation(set));
    if (bitmap) {
      made = PVAdopt(
          QNCreateCompressedBitmapRepresentation(PVDataGetBytePtr(bitmap.get()), PVDataGetLength(bitmap.get())));
    }
    blob = made.get();
    if (made) {
      if (const PVData* kept = PVCharacterSetKeepStreamForm(set, made.get())) blob = kept;
    }
  }
  const PVIndex length = blob ? PVDataGetLength(blob) : 0;
  AppendTagAndIndex(kPVCharacterSetTag, length);
  if (blob) AppendBytes(PVDataGetBytePtr(blob), length);
}

const PVCharacterSet* TPVResurrectContext::ResurrectPVCharacterSet() {
  const PVIndex length = StreamInPVIndex();
  if (length < 0 || !CanRead(static_cast<uint64_t>(length))) {
    ResurrectionError("pvcharset");
    return nullptr;
  }
  if (length == 0) return nullptr;  // the writer made no blob: null, and nothing is consumed

  // The blob is read in place; nothing made from it refers to the region afterwards.
  PVRef<const PVData> blob = PVAdopt(PVDataCreateWithBytesNoCopy(fCursor, length));
  if (!blob) {
    ResurrectionError("pvcharset");
    return nullptr;
  }
  fCursor += length;

  const uint8_t* bytes = PVDataGetBytePtr(blob.get());
  if (QNGetUncompressedBitmapLength(bytes, length) > kMaxBitmapRepresentationLength) return nullptr;
  PVRef<const PVData> bitmap = PVAdopt(QNCopyUncompressedBitmapRepresentation(bytes, length));
  if (!bitmap) return nullptr;
  return PVCharacterSetCreateWithBitmapRepresentation(bitmap.get());
}
