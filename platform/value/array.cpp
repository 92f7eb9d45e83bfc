// PVArray: an immutable array is one allocation, its elements inline behind the header; a
// mutable one keeps them in a heap buffer that doubles. Also home of the kPVType callbacks and
// of the element helpers every container shares.
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/value/object_memory_internal.h"
#include "platform/value/container_internal.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_string.h"

// The four array functions carry no hash, unlike the set and dictionary key tables: HashArray
// calls PVHash itself when equality is PVEqual.
const PVArrayCallBacks kPVTypeArrayCallBacks = {0, PVRetain, PVRelease, PVCopyDescription, PVEqual};
const PVSetCallBacks kPVTypeSetCallBacks = {0,       PVRetain, PVRelease, PVCopyDescription,
                                            PVEqual, PVHash};
const PVDictionaryKeyCallBacks kPVTypeDictionaryKeyCallBacks = {
    0, PVRetain, PVRelease, PVCopyDescription, PVEqual, PVHash};
const PVDictionaryValueCallBacks kPVTypeDictionaryValueCallBacks = {0, PVRetain, PVRelease,
                                                                    PVCopyDescription, PVEqual};

namespace pv {

void ElementCallBacks::Describe(const void* value, std::string& out) const {
  if (copyDescription == &PVCopyDescription) {  // the same text without making a string
    pv::Describe(value, out);
    return;
  }
  // A caller's copyDescription hands back a string this method then owns, so it is released once
  // its text has been appended. Without such a callback the element is shown as its address.
  if (copyDescription) {
    const PVString* text = copyDescription(value);
    pv::Describe(text, out);
    PVRelease(text);
    return;
  }
  char pointer[32];
  std::snprintf(pointer, sizeof pointer, "<%p>", value);
  out += pointer;
}

namespace {

// A mutable array's first buffer: saves the first few doublings.
constexpr PVIndex kMinGrowth = 8;

// The mutable flag decides where values points: into the object's own allocation when immutable,
// to a separate heap buffer or null when mutable. Slots from count up to capacity are
// uninitialised, so readers stop at count.
struct ArrayImp : Object {
  ArrayImp(const ElementCallBacks& elementCallBacks, uint8_t objectFlags)
      : Object(kPVArrayTypeID, objectFlags), callBacks(elementCallBacks) {}
  ElementCallBacks callBacks;
  PVIndex count = 0;
  PVIndex capacity = 0;
  const void** values = nullptr;  // inline behind the header when immutable
};
static_assert(sizeof(ArrayImp) % alignof(const void*) == 0, "elements follow the header");

const ArrayImp* Imp(const PVArray* array) {
  return IsType(array, kPVArrayTypeID) ? reinterpret_cast<const ArrayImp*>(array) : nullptr;
}
// Also null for an immutable array. That keeps PVArrayAppendValue away from inline elements, which
// it would otherwise pass to operator delete when growing.
ArrayImp* MutableImp(PVArray* array) {
  if (!IsType(array, kPVArrayTypeID)) return nullptr;
  auto* imp = reinterpret_cast<ArrayImp*>(array);
  return imp->IsMutable() ? imp : nullptr;
}

// A null table selects kPVTypeArrayCallBacks, so elements are then handled as PV objects.
ElementCallBacks Resolve(const PVArrayCallBacks* callBacks) {
  return ElementCallBacks::From(callBacks ? *callBacks : kPVTypeArrayCallBacks);
}

// Whether range lies within the array.
bool InRange(const ArrayImp* imp, PVRange range) {
  // Comparing length with what remains after location avoids computing location + length, which
  // could overflow. With count 5, location 3 and length 3 fail because 3 > 2, while location 5 and
  // length 0 pass as an empty range.
  return range.location >= 0 && range.length >= 0 && range.location <= imp->count &&
         range.length <= imp->count - range.location;
}

// Elements go first, while values can still be read, then the heap buffer, then the header.
void DestroyArray(Object* object) {
  auto* imp = static_cast<ArrayImp*>(object);
  ReleaseEachAhead(
      imp->count, [imp](PVIndex i) { PrefetchHeader(imp->values[i]); },
      [imp](PVIndex i) { imp->callBacks.Release(imp->values[i]); });
  const bool inlineValues = !imp->IsMutable();
  if (!inlineValues) ::operator delete(imp->values);
  // Must equal the size CreateArray asked for, which is why an immutable array records its slot
  // total in capacity: three kept elements add 24 bytes where pointers take 8. The sum is taken
  // before the destructor ends the object's life.
  const size_t bytes =
      sizeof(ArrayImp) +
      (inlineValues ? static_cast<size_t>(imp->capacity) * sizeof(const void*) : 0);
  imp->~ArrayImp();
  FreeObjectOfSize(imp, bytes);
}

// Elements are compared in order using the first array's callbacks; the second array's are not
// consulted.
bool EqualArray(const Object* a, const Object* b) {
  const auto* x = static_cast<const ArrayImp*>(a);
  const auto* y = static_cast<const ArrayImp*>(b);
  if (x->count != y->count) return false;
  // Nested arrays come back here through PVEqual. Past the depth limit the answer is "not equal",
  // which ends the comparison of arrays that contain themselves.
  const pvbase::TNestingGuard guard(tCompareDepth, kMaxCompareDepth);
  if (!guard.Entered()) return false;
  for (PVIndex i = 0; i < x->count; ++i) {
    if (!x->callBacks.Equal(x->values[i], y->values[i])) return false;
  }
  return true;
}

// Consistent with EqualArray without recursing: an element that is itself a container adds
// only its count (equal containers have equal counts), so an array that holds itself hashes
// in one pass. Elements compared by a caller's own equality add nothing: their hash is unknown.
PVHashCode HashArray(const Object* object) {
  const auto* imp = static_cast<const ArrayImp*>(object);
  PVHashCode h = MixHash(static_cast<PVHashCode>(imp->count));
  const bool byValue = imp->callBacks.equal == &PVEqual;
  const bool byIdentity = imp->callBacks.equal == nullptr;
  if (!byValue && !byIdentity) return h;
  for (PVIndex i = 0; i < imp->count; ++i) {
    const void* value = imp->values[i];
    PVHashCode element;
    if (byIdentity) {
      // With no equality callback the pointer is the element's whole identity, so its bits are
      // hashed and the element is not dereferenced.
      element = static_cast<PVHashCode>(reinterpret_cast<uintptr_t>(value));
    } else if (IsContainer(value)) {
      element = static_cast<PVHashCode>(ContainerCount(value)) ^ AsObject(value)->typeID;
    } else {
      element = PVHash(value);
    }
    // The running hash feeds the next mix and the index is added, so order counts as well as
    // content.
    h = MixHash(h ^ element) + static_cast<PVHashCode>(i);
  }
  return h;
}

// "(a, b, c)"; "(...)" past the description depth.
void DescribeArray(const Object* object, std::string& out) {
  const auto* imp = static_cast<const ArrayImp*>(object);
  const pvbase::TNestingGuard guard(tDescribeDepth, kMaxDescribedDepth);
  if (!guard.Entered()) {
    // An empty array has nothing to leave out, so it reads "()" at this depth too.
    out += imp->count ? "(...)" : "()";
    return;
  }
  out += '(';
  for (PVIndex i = 0; i < imp->count; ++i) {
    if (i > 0) out += ", ";
    imp->callBacks.Describe(imp->values[i], out);
  }
  out += ')';
}

}  // namespace

// These functions cast their Object without checking its type, so they must be reached only with
// arrays.
const TypeClass kArrayClass{"array", DestroyArray, EqualArray, HashArray, DescribeArray};

// A value that is no container gives 0, the same as an empty one; HashArray therefore asks
// IsContainer first.
PVIndex ContainerCount(const void* container) {
  switch (PVGetTypeID(container)) {
    case kPVArrayTypeID: return PVArrayGetCount(static_cast<const PVArray*>(container));
    case kPVSetTypeID: return PVSetGetCount(static_cast<const PVSet*>(container));
    case kPVDictionaryTypeID:
      return PVDictionaryGetCount(static_cast<const PVDictionary*>(container));
    default: return 0;
  }
}

}  // namespace pv

using pv::ArrayImp;

namespace {

// With adopt, the array takes over the caller's reference to each element instead of taking
// its own (a value object's callbacks only).
const PVArray* CreateArray(const void* const* values, PVIndex count,
                           const PVArrayCallBacks* callBacks, bool adopt) {
  if (count < 0 || count > pv::kMaxContainerCount || (count > 0 && !values)) return nullptr;
  const pv::ElementCallBacks resolved = pv::Resolve(callBacks);
  // Counts the slots really needed, so refused nulls cost no space: {a, null, b} has count 3 but
  // kept 2.
  PVIndex kept = count;
  if (resolved.RefusesNull()) {
    for (PVIndex i = 0; i < count; ++i) kept -= values[i] == nullptr;
  }
  // Set up before the allocation, the step that can throw while adopted references are still in
  // the caller's array.
  pv::TAdoptingCreation creation(values, nullptr, count, adopt);
  void* memory =
      pv::AllocateObject(sizeof(ArrayImp) + static_cast<size_t>(kept) * sizeof(const void*));
  creation.Finish();  // nothing below throws
  // Flags of 0 leave the array immutable, which is also what tells DestroyArray that the elements
  // are inline.
  auto* imp = new (memory) ArrayImp(resolved, 0);
  imp->values = reinterpret_cast<const void**>(imp + 1);
  imp->capacity = kept;
  for (PVIndex i = 0; i < count; ++i) {
    // This test has to admit exactly as many values as were counted into kept, or the writes would
    // run past the allocation.
    if (resolved.Accepts(values[i]))
      imp->values[imp->count++] = adopt ? values[i] : resolved.Retain(values[i]);
  }
  return reinterpret_cast<const PVArray*>(imp);
}

}  // namespace

const PVArray* PVArrayCreate(const void* const* values, PVIndex count,
                             const PVArrayCallBacks* callBacks) {
  return CreateArray(values, count, callBacks, false);
}

// The references are consumed even when creation is refused: on a null result they are released
// here, so the caller must not release them again. A null values or a negative count skips the
// loop.
const PVArray* PVArrayCreateAdoptingValues(const void* const* values, PVIndex count) {
  const PVArray* array = CreateArray(values, count, &kPVTypeArrayCallBacks, true);
  if (!array) {
    for (PVIndex i = 0; values && i < count; ++i) PVRelease(values[i]);
  }
  return array;
}

// The capacity is a starting size, not a limit; appending beyond it grows the buffer. With 0,
// values stays null until the first append.
PVArray* PVArrayCreateMutable(PVIndex capacity, const PVArrayCallBacks* callBacks) {
  if (capacity < 0 || capacity > pv::kMaxContainerCount) return nullptr;
  auto* imp = new (pv::AllocateObject(sizeof(ArrayImp)))
      ArrayImp(pv::Resolve(callBacks), pv::kObjectMutable);
  if (capacity > 0) {
    // The object already exists when operator new may throw, so the guard covers it until the
    // buffer is in place.
    pv::TUnfinishedObject unfinished(imp);
    imp->values = static_cast<const void**>(
        ::operator new(static_cast<size_t>(capacity) * sizeof(const void*)));
    imp->capacity = capacity;
    unfinished.Keep();
  }
  return reinterpret_cast<PVArray*>(imp);
}

PVIndex PVArrayGetCount(const PVArray* array) {
  const ArrayImp* imp = pv::Imp(array);
  return imp ? imp->count : 0;
}

// The element is returned without a retain. Null can mean a wrong type, an index out of range, or
// a stored null where the callbacks accept one.
const void* PVArrayGetValueAtIndex(const PVArray* array, PVIndex index) {
  const ArrayImp* imp = pv::Imp(array);
  if (!imp || index < 0 || index >= imp->count) return nullptr;
  return imp->values[index];
}

void PVArrayGetValues(const PVArray* array, PVRange range, const void** values) {
  const ArrayImp* imp = pv::Imp(array);
  // The zero-length exit also keeps memcpy from being given the null buffer of an empty mutable
  // array. A bad range leaves the output untouched.
  if (!imp || !values || !pv::InRange(imp, range) || range.length == 0) return;
  std::memcpy(static_cast<void*>(values), imp->values + range.location,
              static_cast<size_t>(range.length) * sizeof(const void*));
}

void PVArrayApplyFunction(const PVArray* array, PVRange range, PVArrayApplierFunction applier,
                          void* context) {
  const ArrayImp* imp = pv::Imp(array);
  if (!imp || !applier || !pv::InRange(imp, range)) return;
  // The range was checked once, but imp->values is read again at each step, so an applier may
  // append to this array and still be given just the original range.
  for (PVIndex i = range.location; i < range.location + range.length; ++i)
    applier(imp->values[i], context);
}

bool PVArrayContainsValue(const PVArray* array, PVRange range, const void* value) {
  const ArrayImp* imp = pv::Imp(array);
  // A value the callbacks refuse cannot have been stored, so the scan is skipped.
  if (!imp || !pv::InRange(imp, range) || !imp->callBacks.Accepts(value)) return false;
  for (PVIndex i = range.location; i < range.location + range.length; ++i) {
    if (imp->callBacks.Equal(imp->values[i], value)) return true;
  }
  return false;
}

// Refusals are silent: a wrong type, an immutable array, an unaccepted value or a full array
// leaves the count unchanged.
void PVArrayAppendValue(PVArray* array, const void* value) {
  ArrayImp* imp = pv::MutableImp(array);
  if (!imp || !imp->callBacks.Accepts(value) || imp->count >= pv::kMaxContainerCount) return;
  if (imp->count == imp->capacity) {
    // Capacity runs 0, 8, 16, 32 and so on; a starting capacity of 3 goes to 8, and one of 10 to
    // 20. The last step is clamped to the container limit.
    PVIndex grown = imp->capacity < pv::kMinGrowth ? pv::kMinGrowth : imp->capacity * 2;
    if (grown > pv::kMaxContainerCount) grown = pv::kMaxContainerCount;
    // The new buffer is allocated before the old one is touched, so if this throws the array is
    // still intact.
    auto* values =
        static_cast<const void**>(::operator new(static_cast<size_t>(grown) * sizeof(const void*)));
    if (imp->count > 0) {
      std::memcpy(static_cast<void*>(values), imp->values,
                  static_cast<size_t>(imp->count) * sizeof(const void*));
    }
    ::operator delete(imp->values);
    imp->values = values;
    imp->capacity = grown;
  }
  // What Retain returns is stored, not the argument itself.
  imp->values[imp->count++] = imp->callBacks.Retain(value);
}
