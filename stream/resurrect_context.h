// TPVResurrectContext: reads one value graph out of a region, in place.
//
// The region is borrowed: the caller keeps it readable for the context's life; nothing
// resurrected refers into it. One thread at a time. The first corrupted read is reported once
// (system log) and fails the context for good; from then on every read yields its failure value
// and every decoder its fallback.
#pragma once

#include "platform/value/value.h"
#include "stream/stream_format.h"

// What one resurrection may make, for a reader of a stream from someone it does not trust
// (stream_format.h holds the format's own limits, which every reader enforces). Each element a
// container claims is charged when the container's count is read, before any element is: a
// stream that claims more than is left fails at once, and none of its elements is read.
struct TPVResurrectBounds {
  uint64_t maxElements = UINT64_MAX;  // elements of every container at every depth, in all
  uint64_t maxBytes = UINT64_MAX;     // elementBytes charged per element, in all
  uint64_t elementBytes = 0;
};

class TPVResurrectContext {
 public:
  TPVResurrectContext(uint64_t address, uint64_t length);
  virtual ~TPVResurrectContext();
  TPVResurrectContext(const TPVResurrectContext&) = delete;
  TPVResurrectContext& operator=(const TPVResurrectContext&) = delete;

  virtual void ResurrectionError(const char* label);
  // A new value owned by the caller (a shared constant needs no release but tolerates one),
  // or null.
  virtual const void* Resurrect();
  virtual const PVString* ResurrectPVString();
  virtual const PVNumber* ResurrectPVNumber();
  virtual const PVBoolean* ResurrectPVBoolean();
  virtual const PVData* ResurrectPVData();
  virtual const PVCharacterSet* ResurrectPVCharacterSet();
  virtual const PVArray* ResurrectPVArray();
  virtual const PVDictionary* ResurrectPVDictionary();
  virtual const PVSet* ResurrectPVSet();
  virtual const PVURL* ResurrectPVURL();
  virtual const PVUUID* ResurrectPVUUID();
  virtual const PVError* ResurrectPVError();

  // 99999 on failure. The read of a field the region holds is inline; a failure is reported
  // out of line.
  uint32_t StreamInTPVTypeID() {
    if (!CanRead(kPVTagBytes)) return FailTagRead();
    const uint32_t tag = QNLoadStreamTag(fCursor);
    fCursor += kPVTagBytes;
    return tag;
  }
  // 0 on failure.
  PVIndex StreamInPVIndex() {
    if (!CanRead(kPVIndexBytes)) return FailIndexRead();
    const int32_t index = QNLoadStreamIndex(fCursor);
    fCursor += kPVIndexBytes;
    return index;
  }
  // Zero-fills destination on failure.
  void StreamInData(void* destination, unsigned long elementSize, long count);

  // Bounds for what is read from now on; by default there are none.
  void SetBounds(const TPVResurrectBounds& bounds);
  // True when the context failed because the stream claimed more than its bounds allow (it
  // then also HasFailed); the stream is not reported as corrupted.
  bool ExceededBounds() const { return fExceededBounds; }

  bool HasFailed() const { return fFailed; }
  const uint8_t* GetCursor() const { return fCursor; }
  const uint8_t* GetEnd() const { return fEnd; }

 protected:
  const uint8_t* fCursor;
  const uint8_t* fEnd;
  bool fFailed;
  int fDepth = 0;  // containers being read right now
  int fUnknownTags = 0;  // unrecognised tags met so far

  // For a derived context that overrides none of ResurrectPVString, ResurrectPVNumber and
  // ResurrectPVBoolean: its containers read those elements as a context of this class does,
  // without the virtual dispatch.
  void KeepScalarDecoders() { fDecodesDirectly = 1; }

 private:
  // True when n bytes can be read: the context has not failed and n bytes are left.
  bool CanRead(uint64_t n) const {
    if (fFailed || fCursor == nullptr) return false;
    const auto cursor = reinterpret_cast<uintptr_t>(fCursor);
    const auto end = reinterpret_cast<uintptr_t>(fEnd);
    return end >= cursor && end - cursor >= n;
  }
  // Report the field that could not be read and give its failure value.
  uint32_t FailTagRead();
  PVIndex FailIndexRead();
  // One container being read: counts it in fDepth for its lifetime.
  class TNestingScope;
  // The next element of a container. A context of this class itself (or one that keeps its
  // scalar decoders) reads a string, number or boolean through that decoder directly; anything
  // else, and every element read by another derived context (which may override any decoder),
  // goes through the virtual Resurrect.
  const void* ResurrectElement();
  // Charges count elements of the container being read; false, with the context failed, when
  // they pass a bound.
  bool ChargeElements(uint64_t count) {
    if (count <= fElementsLeft && count <= fBytesLeft / fElementBytes) {
      fElementsLeft -= count;
      fBytesLeft -= count * fElementBytes;
      return true;
    }
    return FailBounds(count);
  }
  bool FailBounds(uint64_t count);
  uint64_t fElementsLeft = UINT64_MAX;
  uint64_t fBytesLeft = UINT64_MAX;
  uint64_t fElementBytes = 1;  // never 0: it divides
  bool fExceededBounds = false;
  int8_t fDecodesDirectly = -1;  // whether the scalar decoders are this class's own; -1 until known
  // The payload of an array or a set, which read alike and both report as "pvarray": create
  // makes the container from its kept elements (nullptr and 0 for the empty fallback).
  const void* ResurrectSequence(const void* (*create)(const void** elements, PVIndex count));
};
