// The payloads of arrays, sets and dictionaries: a count, then the elements as complete values
// (a dictionary's as key, value, key, value ...), written through the virtual Flatten and read
// through the virtual Resurrect, so that an override applies at every depth.
//
// Nesting is bounded by kPVMaxNestingDepth both ways, counting the containers whose elements
// are being read or written. A reader reports a non-empty container beyond it as corrupted with
// the container's label and gives the empty container; a writer treats it as a value it cannot
// encode and leaves an empty stream. Empty containers pass at any depth: they recurse no further.
#include <algorithm>

#include "platform/log/log.h"
#include "platform/base/nesting_guard.h"
#include "platform/base/stack_buffer.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "stream/stream_format.h"

namespace {

// Slot buffer of a decoder: these many references on the stack, more on the heap.
constexpr size_t kInlineSlots = 30;
using TSlotBuffer = TStackBuffer<const void*, kInlineSlots>;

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

const void* CreateArray(const void** elements, PVIndex count) {
  return PVArrayCreate(elements, count, &kPVTypeArrayCallBacks);
}
const void* CreateSet(const void** elements, PVIndex count) {
  return PVSetCreate(elements, count, &kPVTypeSetCallBacks);
}
const PVDictionary* CreateEmptyDictionary() {
  return PVDictionaryCreate(nullptr, nullptr, 0, &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks);
}

bool IsAcceptedCount(PVIndex count) { return count > 0 && count <= kPVMaxContainerCount; }

// Every element that resurrects to a value took at least its 4-byte tag from the stream, so a
// container can hold no more values than the bytes left have tags for (half as many pairs).
// Its slots are sized to that, not to a count that a few bytes can claim at every level of
// nesting.
constexpr uint64_t kSmallestElement = 4;
constexpr uint64_t kSmallestPair = 8;
uint64_t SlotCount(const TPVResurrectContext& context, PVIndex count, uint64_t smallest) {
  const auto left = static_cast<uint64_t>(context.GetEnd() - context.GetCursor());
  return std::min(static_cast<uint64_t>(count), left / smallest);
}

// Stores element in the next slot; a slot buffer grows only if the bound above were wrong.
void Keep(TSlotBuffer& slots, uint64_t& kept, const void* element) {
  if (kept == slots.GetCount()) slots.SetCount(kept + 1);
  slots[kept++] = element;
}

// Reads the count elements of an array or set through the virtual Resurrect and keeps those
// that resurrect to a value, as the value library would skip the others in a buffer. Once the
// context has failed every later element reads as nothing, so reading stops. Returns how many
// were kept.
uint64_t ResurrectElements(TPVResurrectContext& context, PVIndex count, TSlotBuffer& slots) {
  uint64_t kept = 0;
  for (PVIndex i = 0; i < count; ++i) {
    const void* element = context.Resurrect();
    if (element != nullptr) {
      Keep(slots, kept, element);
    } else if (context.HasFailed()) {
      break;
    }
  }
  return kept;
}

void ReleaseSlots(const TSlotBuffer& slots, uint64_t kept) {
  for (uint64_t i = kept; i-- > 0;) PVRelease(slots[i]);
}

}  // namespace

// ---- encoders ----

// Past kPVMaxNestingDepth the level is refused: the graph is not flattened at all.
class TPVFlattenContext::TNestingScope : public pvbase::TNestingGuard {
 public:
  explicit TNestingScope(TPVFlattenContext& context) : TNestingGuard(context.fDepth, kPVMaxNestingDepth) {
    if (Entered()) return;
    PVLog(kPVLogLevelError, "*** value nested deeper than %d levels; not flattened", kPVMaxNestingDepth);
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
  TNestingScope(TPVResurrectContext& context, const char* label) : TNestingGuard(context.fDepth, kPVMaxNestingDepth) {
    if (!Entered()) context.ResurrectionError(label);
  }
};

const void* TPVResurrectContext::ResurrectSequence(const void* (*create)(const void** elements, PVIndex count)) {
  const PVIndex count = StreamInPVIndex();
  if (count == 0) return create(nullptr, 0);
  if (!IsAcceptedCount(count)) {
    ResurrectionError("pvarray");
    return create(nullptr, 0);
  }
  const TNestingScope scope(*this, "pvarray");
  if (!scope.Entered()) return create(nullptr, 0);
  TSlotBuffer slots(SlotCount(*this, count, kSmallestElement));
  const uint64_t kept = ResurrectElements(*this, count, slots);
  const void* container = create(slots.Data(), static_cast<PVIndex>(kept));
  ReleaseSlots(slots, kept);
  return container;
}

const PVArray* TPVResurrectContext::ResurrectPVArray() {
  return static_cast<const PVArray*>(ResurrectSequence(CreateArray));
}

// Sets have no label of their own: they report as arrays.
const PVSet* TPVResurrectContext::ResurrectPVSet() { return static_cast<const PVSet*>(ResurrectSequence(CreateSet)); }

// A pair with a missing key or value ends the dictionary: the pairs before it are kept, and
// the rest of the payload is left unread.
const PVDictionary* TPVResurrectContext::ResurrectPVDictionary() {
  const PVIndex count = StreamInPVIndex();
  if (count == 0) return CreateEmptyDictionary();
  if (!IsAcceptedCount(count)) {
    ResurrectionError("pvdict");
    return CreateEmptyDictionary();
  }
  const TNestingScope scope(*this, "pvdict");
  if (!scope.Entered()) return CreateEmptyDictionary();
  const uint64_t slots = SlotCount(*this, count, kSmallestPair);
  TSlotBuffer keys(slots);
  TSlotBuffer values(slots);
  uint64_t complete = 0;
  for (PVIndex i = 0; i < count; ++i) {
    const void* key = Resurrect();
    const void* value = Resurrect();  // read even when the key is missing
    if (key == nullptr || value == nullptr) {
      PVLog(kPVLogLevelError, "*** ResurrectPVDictionary missing either a key or a value, truncating dictionary");
      PVRelease(key);
      PVRelease(value);
      break;
    }
    uint64_t keptValues = complete;
    Keep(keys, complete, key);
    Keep(values, keptValues, value);
  }
  const PVDictionary* dictionary =
      PVDictionaryCreate(keys.Data(), values.Data(), static_cast<PVIndex>(complete), &kPVTypeDictionaryKeyCallBacks,
                         &kPVTypeDictionaryValueCallBacks);
  ReleaseSlots(values, complete);
  ReleaseSlots(keys, complete);
  return dictionary;
}
