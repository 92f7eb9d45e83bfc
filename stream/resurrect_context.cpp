// TPVResurrectContext: the bounds-checked reading primitives, the once-only corruption report
// and the dispatch from a tag to its decoder.
#include "stream/resurrect_context.h"

#include <syslog.h>

#include <cstring>

#include "platform/base/byte_order.h"
#include "platform/log/log.h"
#include "stream/stream_format.h"

namespace {

// A region that would run past the top of the address space ends there instead.
const uint8_t* EndOfRegion(uint64_t address, uint64_t length) {
  // Unsigned addition wraps, so a sum below address means overflow: address 0xFFFFFFFFFFFFFFF0
  // with length 0x20 gives 0x10 and is clamped.
  const uint64_t end = address + length < address ? UINTPTR_MAX : address + length;
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(end));
}

}  // namespace

TPVResurrectContext::TPVResurrectContext(uint64_t address, uint64_t length)
    : fCursor(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address))),
      fEnd(EndOfRegion(address, length)),
      fFailed(false) {}

TPVResurrectContext::~TPVResurrectContext() = default;

// Nulling the cursor makes later Resurrect calls return before reading a tag, and fFailed silences
// further reports. The call is virtual: an override that leaves fFailed unset lets the context
// read on.
void TPVResurrectContext::ResurrectionError(const char* label) {
  if (fFailed) return;
  fEnd = nullptr;
  fCursor = nullptr;
  fFailed = true;
  PVSystemLog(LOG_ERR, "ERROR: Quenra got corrupted data. (%s)", label);
}

// An elementBytes of 0 means no byte charge: 1 is stored because ChargeElements divides by it, and
// maxBytes is then ignored.
void TPVResurrectContext::SetBounds(const TPVResurrectBounds& bounds) {
  fElementsLeft = bounds.maxElements;
  fBytesLeft = bounds.maxBytes;
  fElementBytes = bounds.elementBytes > 0 ? bounds.elementBytes : 1;
  if (bounds.elementBytes == 0) fBytesLeft = UINT64_MAX;
}

// Leaves the same failed state as ResurrectionError but bypasses it, so the system log gets
// nothing. It returns false in both paths because ChargeElements returns its result directly.
bool TPVResurrectContext::FailBounds(uint64_t count) {
  if (fFailed) return false;
  fEnd = nullptr;
  fCursor = nullptr;
  fFailed = true;
  fExceededBounds = true;
  PVLog(kPVLogLevelError,
        "*** a container claims %llu elements, past the bounds of this stream; refused",
        static_cast<unsigned long long>(count));
  return false;
}

uint32_t TPVResurrectContext::FailTagRead() {
  ResurrectionError("pvtype");
  return kPVFailedTagRead;
}

PVIndex TPVResurrectContext::FailIndexRead() {
  ResurrectionError("pvindex");
  return 0;
}

void TPVResurrectContext::StreamInData(void* destination, unsigned long elementSize, long count) {
  const auto elements = count > 0 ? static_cast<unsigned long>(count) : 0UL;
  // Division tests the product before it is formed, since a wrapped product could pass CanRead
  // with too small a size.
  const bool sizeFits = elementSize == 0 || elements <= UINT64_MAX / elementSize;
  const uint64_t n = sizeFits ? uint64_t{elements} * elementSize : 0;
  // A negative count has n equal to 0, so it clears nothing and still reports "data".
  if (!sizeFits || count < 0 || !CanRead(n)) {
    // A size that does not even fit names no destination that could be cleared.
    if (sizeFits && n > 0) std::memset(destination, 0, n);
    ResurrectionError("data");
    return;
  }
  if (n == 0) return;
  std::memcpy(destination, fCursor, n);
  fCursor += n;
  // Each element is reversed on its own, after the copy, so the stream's bytes stay unchanged.
  pvbase::SwapElements(static_cast<uint8_t*>(destination), elementSize, elements);
}

const void* TPVResurrectContext::Resurrect() {
  // Covers both a failed context and a region at address 0; the latter returns null without being
  // marked failed.
  if (fCursor == nullptr) return nullptr;
  const uint32_t tag = StreamInTPVTypeID();
  switch (tag) {
    case kPVStringTag: return ResurrectPVString();
    case kPVDictionaryTag: return ResurrectPVDictionary();
    case kPVArrayTag: return ResurrectPVArray();
    case kPVDataTag: return ResurrectPVData();
    case kPVNumberTag: return ResurrectPVNumber();
    case kPVCharacterSetTag: return ResurrectPVCharacterSet();
    case kPVSetTag: return ResurrectPVSet();
    case kPVURLTag: return ResurrectPVURL();
    case kPVUUIDTag: return ResurrectPVUUID();
    case kPVBooleanTag: return ResurrectPVBoolean();
    case kPVErrorTag: return ResurrectPVError();
    default:
      // The context stays usable: the next read starts on the unknown value's first payload byte.
      if (fUnknownTags < kPVMaxLoggedUnknownTags) {
        PVLog(kPVLogLevelError, "*** don't how to resurrect type %d", static_cast<int>(tag));
      } else if (fUnknownTags == kPVMaxLoggedUnknownTags) {
        PVLog(kPVLogLevelError, "*** further unrecognised types in this stream are not logged");
      }
      // The count stops one past the limit, so the closing notice is logged once.
      if (fUnknownTags <= kPVMaxLoggedUnknownTags) ++fUnknownTags;
      return nullptr;
  }
}
