// The payloads of arrays, sets and dictionaries: a count, then the elements as complete values
// (a dictionary's as key, value, key, value ...), written through the virtual Flatten and read
// through the virtual Resurrect (a context of the base class itself reads strings, numbers and
// booleans through their decoders directly), so that an override applies at every depth.
//
// Nesting is bounded by kPVMaxNestingDepth both ways, counting the containers whose elements
// are being read or written. A reader reports a non-empty container beyond it as corrupted with
// the container's label and gives the empty container; a writer treats it as a value it cannot
// encode and leaves an empty stream. Empty containers pass at any depth: they recurse no further.
#include <algorithm>
#include <memory>
#include <typeinfo>

#include "platform/base/nesting_guard.h"
#include "platform/log/log.h"
#include "stream/container_codecs_testing.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "stream/stream_format.h"

namespace {

// The value library's apply callbacks; context is the TPVFlattenContext being written.
void FlattenArrayElement(const void* value, void* context) {
  static_cast<TPVFlattenContext*>(context)->Flatten(value);
}

void FlattenSetElement(const void* value, void* context) {
  static_cast<TPVFlattenContext*>(context)->Flatten(value);
}

void FlattenDictionaryElement(const void* key, const void* value, void* context) {
  auto* flattener = static_cast<TPVFlattenContext*>(context);
  flattener->Flatten(key);
  flattener->Flatten(value);
}

// Each takes over the decoder's reference to every element.
const void* CreateArray(const void** elements, PVIndex count) {
  return PVArrayCreateAdoptingValues(elements, count);
}
const void* CreateSet(const void** elements, PVIndex count) {
  return PVSetCreateAdoptingValues(elements, count);
}
const PVDictionary* CreateEmptyDictionary() {
  return PVDictionaryCreate(nullptr, nullptr, 0, &kPVTypeDictionaryKeyCallBacks,
                            &kPVTypeDictionaryValueCallBacks);
}

bool IsAcceptedCount(PVIndex count) { return count > 0 && count <= kPVMaxContainerCount; }

// Heap bytes held by the slot buffers of this thread's decoders: now, and the most at once.
thread_local uint64_t tSlotBytes = 0;
thread_local uint64_t tPeakSlotBytes = 0;

// The slots of one container being read: a reference to each element kept so far, which the
// container made of them takes over. The count a container claims only caps them. They start
// with up to kInlineSlots on the stack and double on the heap as elements actually arrive, so a
// count that a few bytes can claim at every level of nesting costs nothing until elements come
// to fill it. Every element that is kept took at least 8 bytes of the stream (its tag and a
// 4-byte field), and a buffer holds at most twice the references it keeps, three times while it
// doubles: the slots of all levels together take at most 3 bytes per byte read. A slot is
// written before it is read, so none is cleared. Until they are handed over, the slots own
// their references: an exception on the way (an allocation that failed) releases them.
class TSlots {
 public:
  explicit TSlots(PVIndex count)
      : fLimit(static_cast<uint64_t>(count)), fRoom(std::min<uint64_t>(fLimit, kInlineSlots)) {}
  ~TSlots() {
    for (uint64_t i = 0; i < fKept; ++i) PVRelease(fData[i]);
    tSlotBytes -= HeapBytes();
  }
  TSlots(const TSlots&) = delete;
  TSlots& operator=(const TSlots&) = delete;

  // Takes over element's reference, also when making room throws.
  void Keep(const void* element) {
    if (fKept == fRoom) {
      PVRef<const void> held = PVRef<const void>::Adopt(element);
      Grow();
      element = held.release();
    }
    fData[fKept++] = element;
  }
  // The references kept, handed to a creation that adopts them (and releases them should it
  // fail or throw); the slots hold none from now on.
  const void** HandOver() {
    fHanded = fKept;
    fKept = 0;
    return fData;
  }
  PVIndex Handed() const { return static_cast<PVIndex>(fHanded); }

 private:
  static constexpr size_t kInlineSlots = 30;

  [[gnu::noinline]] void Grow() {
    const uint64_t count = std::max(fKept + 1, std::min(fLimit, 2 * fKept));
    const uint64_t before = HeapBytes();
    // The old heap buffer and the new one are both held while the elements move.
    tPeakSlotBytes = std::max(tPeakSlotBytes, tSlotBytes + count * sizeof(const void*));
    auto grown = std::make_unique_for_overwrite<const void*[]>(count);
    std::copy(fData, fData + fKept, grown.get());
    fHeap = std::move(grown);
    fData = fHeap.get();
    fRoom = count;
    tSlotBytes += HeapBytes() - before;
  }

  // The slots live on the heap once they outgrow the inline ones.
  uint64_t HeapBytes() const { return fRoom > kInlineSlots ? fRoom * sizeof(const void*) : 0; }

  const uint64_t fLimit;
  uint64_t fRoom;  // slots at fData
  uint64_t fKept = 0;
  uint64_t fHanded = 0;
  const void* fInline[kInlineSlots];
  std::unique_ptr<const void*[]> fHeap;
  const void** fData = fInline;
};

}  // namespace

// ---- encoders ----

// Past kPVMaxNestingDepth the level is refused: the graph is not flattened at all.
class TPVFlattenContext::TNestingScope : public pvbase::TNestingGuard {
 public:
  explicit TNestingScope(TPVFlattenContext& context)
      : TNestingGuard(context.fDepth, kPVMaxNestingDepth) {
    if (Entered()) return;
    PVLog(kPVLogLevelError, "*** value nested deeper than %d levels; not flattened",
          kPVMaxNestingDepth);
    context.Disable();
  }
};

void TPVFlattenContext::FlattenPVArray(const PVArray* array) {
  const PVIndex count = PVArrayGetCount(array);
  if (count == 0) {
    AppendTagAndIndex(kPVArrayTag, 0);
    return;
  }
  const TNestingScope scope(*this);
  if (!scope.Entered()) return;
  AppendTagAndIndex(kPVArrayTag, count);
  PVArrayApplyFunction(array, PVRangeMake(0, count), FlattenArrayElement, this);
}

void TPVFlattenContext::FlattenPVSet(const PVSet* set) {
  const PVIndex count = PVSetGetCount(set);
  if (count == 0) {
    AppendTagAndIndex(kPVSetTag, 0);
    return;
  }
  const TNestingScope scope(*this);
  if (!scope.Entered()) return;
  AppendTagAndIndex(kPVSetTag, count);
  PVSetApplyFunction(set, FlattenSetElement, this);
}

void TPVFlattenContext::FlattenPVDictionary(const PVDictionary* dictionary) {
  const PVIndex count = PVDictionaryGetCount(dictionary);
  if (count == 0) {
    AppendTagAndIndex(kPVDictionaryTag, 0);
    return;
  }
  const TNestingScope scope(*this);
  if (!scope.Entered()) return;
  AppendTagAndIndex(kPVDictionaryTag, count);
  PVDictionaryApplyFunction(dictionary, FlattenDictionaryElement, this);
}

// ---- decoders ----

// Past kPVMaxNestingDepth the level is refused and reported under label.
class TPVResurrectContext::TNestingScope : public pvbase::TNestingGuard {
 public:
  TNestingScope(TPVResurrectContext& context, const char* label)
      : TNestingGuard(context.fDepth, kPVMaxNestingDepth) {
    if (!Entered()) context.ResurrectionError(label);
  }
};

const void* TPVResurrectContext::ResurrectElement() {
  if (fDecodesDirectly < 0) fDecodesDirectly = typeid(*this) == typeid(TPVResurrectContext) ? 1 : 0;
  if (fDecodesDirectly && CanRead(kPVTagBytes)) {
    // The switch of Resurrect for the kinds that most elements are, without its virtual calls.
    switch (QNLoadStreamTag(fCursor)) {
      case kPVStringTag: fCursor += kPVTagBytes; return TPVResurrectContext::ResurrectPVString();
      case kPVNumberTag: fCursor += kPVTagBytes; return TPVResurrectContext::ResurrectPVNumber();
      case kPVBooleanTag: fCursor += kPVTagBytes; return TPVResurrectContext::ResurrectPVBoolean();
      default: break;
    }
  }
  return Resurrect();
}

const void* TPVResurrectContext::ResurrectSequence(const void* (*create)(const void** elements,
                                                                         PVIndex count)) {
  const PVIndex count = StreamInPVIndex();
  if (count == 0) return create(nullptr, 0);
  if (!IsAcceptedCount(count)) {
    ResurrectionError("pvarray");
    return create(nullptr, 0);
  }
  if (!ChargeElements(static_cast<uint64_t>(count))) return create(nullptr, 0);
  const TNestingScope scope(*this, "pvarray");
  if (!scope.Entered()) return create(nullptr, 0);
  // The elements that resurrect to a value are kept, as the value library would skip the others
  // in a buffer. Once the context has failed every later element reads as nothing, so reading
  // stops.
  TSlots slots(count);
  for (PVIndex i = 0; i < count; ++i) {
    const void* element = ResurrectElement();
    if (element != nullptr) {
      slots.Keep(element);
    } else if (HasFailed()) {
      break;
    }
  }
  const void** elements = slots.HandOver();
  return create(elements, slots.Handed());  // the container takes over the slots' references
}

const PVArray* TPVResurrectContext::ResurrectPVArray() {
  return static_cast<const PVArray*>(ResurrectSequence(CreateArray));
}

// Sets have no label of their own: they report as arrays.
const PVSet* TPVResurrectContext::ResurrectPVSet() {
  return static_cast<const PVSet*>(ResurrectSequence(CreateSet));
}

// A pair with a missing key or value ends the dictionary: the pairs before it are kept, and
// the rest of the payload is left unread.
const PVDictionary* TPVResurrectContext::ResurrectPVDictionary() {
  const PVIndex count = StreamInPVIndex();
  if (count == 0) return CreateEmptyDictionary();
  if (!IsAcceptedCount(count)) {
    ResurrectionError("pvdict");
    return CreateEmptyDictionary();
  }
  if (!ChargeElements(2 * static_cast<uint64_t>(count))) return CreateEmptyDictionary();
  const TNestingScope scope(*this, "pvdict");
  if (!scope.Entered()) return CreateEmptyDictionary();
  TSlots keys(count);
  TSlots values(count);
  for (PVIndex i = 0; i < count; ++i) {
    PVRef<const void> key = PVRef<const void>::Adopt(ResurrectElement());
    // Read even when the key is missing.
    PVRef<const void> value = PVRef<const void>::Adopt(ResurrectElement());
    if (!key || !value) {
      PVLog(kPVLogLevelError,
            "*** ResurrectPVDictionary missing either a key or a value, truncating dictionary");
      break;
    }
    keys.Keep(key.release());
    values.Keep(value.release());
  }
  // The dictionary takes over the slots' references.
  const void** keyElements = keys.HandOver();
  const void** valueElements = values.HandOver();
  return PVDictionaryCreateAdoptingPairs(keyElements, valueElements, keys.Handed());
}

uint64_t QNGetPeakSlotBytesForTesting() { return tPeakSlotBytes; }
void QNResetPeakSlotBytesForTesting() { tPeakSlotBytes = tSlotBytes; }
