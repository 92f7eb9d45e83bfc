// TPVFlattenContext: the stream it owns, the dispatch from a value's type to its encoder, and
// the appending primitives every encoder shares.
#include "stream/flatten_context.h"

#include <climits>

#include "platform/base/byte_order.h"
#include "platform/log/log.h"
#include "stream/stream_format.h"

TPVFlattenContext::TPVFlattenContext(PVData* stream, bool takeOver)
    : fStream(stream), fEnabled(true) {
  if (fStream != nullptr && !takeOver) PVRetain(fStream);
}

TPVFlattenContext::~TPVFlattenContext() { PVRelease(fStream); }

PVData* TPVFlattenContext::GetStream() const { return fStream; }

const uint8_t* TPVFlattenContext::GetBytePtr() const { return PVDataGetBytePtr(fStream); }

PVIndex TPVFlattenContext::GetLength() const { return PVDataGetLength(fStream); }

void TPVFlattenContext::Flatten(const void* value) {
  if (value == nullptr || !fEnabled) return;
  // Mutable and immutable variants share a type ID, so the type alone picks the encoder.
  const PVTypeID type = PVGetTypeID(value);
  if (type == PVStringGetTypeID()) {
    FlattenPVString(static_cast<const PVString*>(value));
  } else if (type == PVNumberGetTypeID()) {
    FlattenPVNumber(static_cast<const PVNumber*>(value));
  } else if (type == PVBooleanGetTypeID()) {
    FlattenPVBoolean(static_cast<const PVBoolean*>(value));
  } else if (type == PVDictionaryGetTypeID()) {
    FlattenPVDictionary(static_cast<const PVDictionary*>(value));
  } else if (type == PVArrayGetTypeID()) {
    FlattenPVArray(static_cast<const PVArray*>(value));
  } else if (type == PVDataGetTypeID()) {
    FlattenPVData(static_cast<const PVData*>(value));
  } else if (type == PVCharacterSetGetTypeID()) {
    FlattenPVCharacterSet(static_cast<const PVCharacterSet*>(value));
  } else if (type == PVSetGetTypeID()) {
    FlattenPVSet(static_cast<const PVSet*>(value));
  } else if (type == PVURLGetTypeID()) {
    FlattenPVURL(static_cast<const PVURL*>(value));
  } else if (type == PVUUIDGetTypeID()) {
    FlattenPVUUID(static_cast<const PVUUID*>(value));
  } else if (type == PVErrorGetTypeID()) {
    FlattenPVError(static_cast<const PVError*>(value));
  } else {
    PVLog(kPVLogLevelError, "*** don't know how to flatten type %d (object %@)",
          static_cast<int>(type), value);
    Disable();
  }
}

void TPVFlattenContext::StreamOut(const void* bytes, unsigned long elementSize, long count) {
  // A negative count has to be turned away before the cast below, which would make it a huge
  // unsigned number.
  if (bytes == nullptr || elementSize == 0 || count <= 0) return;
  const auto elements = static_cast<unsigned long>(count);
  // Dividing tests the product without computing it. With 8-byte elements and a 64-bit long, up to
  // 1152921504606846975 elements pass.
  if (elements > static_cast<unsigned long>(LONG_MAX) / elementSize) return;
  const auto length = static_cast<PVIndex>(elements * elementSize);
  // Taken before the append, this offset marks the first new byte, so the swap leaves earlier
  // content alone.
  const PVIndex start = PVDataGetLength(fStream);
  PVDataAppendBytes(fStream, static_cast<const uint8_t*>(bytes), length);
  if (PVDataGetLength(fStream) != start + length) return;  // no stream, or it could not grow
  // The swap works on the appended copy, not on the caller's buffer. The pointer is fetched after
  // the append so that it addresses the stream as grown.
  pvbase::SwapElements(PVDataGetMutableBytePtr(fStream) + start, elementSize, elements);
}

uint8_t* TPVFlattenContext::Room(PVIndex length) { return PVDataAppendRoom(fStream, length); }

void TPVFlattenContext::AppendTagAndIndex(uint32_t tag, PVIndex index) {
  if (uint8_t* at = Room(static_cast<PVIndex>(kPVHeaderBytes))) QNStoreStreamHeader(at, tag, index);
}

void TPVFlattenContext::Disable() {
  // Flatten tests this flag but the appending primitives do not, so code that appends after a
  // nested Flatten must check it itself.
  fEnabled = false;
  PVDataSetLength(fStream, 0);
}
