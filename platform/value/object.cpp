/*
 * Carries out what every value supports, whatever its type: reference counting, type lookup,
 * equality, hashing and description. A call turns its untyped pointer into an Object, uses the
 * type ID stored there to pick a table of functions, and hands the work to that type. Reference
 * counting stays here, steered by the object's flags, and reaches the type only to destroy the
 * value.
 */
#include <cstring>
#include <new>

#include "platform/value/object_internal.h"
#include "platform/value/object_memory_internal.h"
#include "platform/value/object_testing.h"
#include "platform/value/pv_string.h"

namespace pv {
namespace {

struct OpaqueValue : Object {
  using Object::Object;
};

void DestroyOpaque(Object* object) { delete static_cast<OpaqueValue*>(object); }
bool EqualOpaque(const Object* a, const Object* b) { return a == b; }
PVHashCode HashOpaque(const Object* object) { return MixHash(reinterpret_cast<uintptr_t>(object)); }
void DescribeOpaque(const Object* object, std::string& out) {
  out += "<opaque " + std::to_string(object->typeID) + ">";
}
constexpr TypeClass kOpaqueClass{"opaque", DestroyOpaque, EqualOpaque, HashOpaque, DescribeOpaque};

// The position is the type ID, so the order has to match the type ID constants. Entry 0 is null
// and callers use ClassOf's result unchecked, so no object may carry ID 0. With 12 entries, IDs
// from 12 up fall to the opaque class.
const TypeClass* const kBuiltinClasses[] = {
    nullptr,         &kStringClass, &kNumberClass, &kBooleanClass, &kDataClass, &kCharacterSetClass,
    &kArrayClass,    &kSetClass,    &kDictionaryClass, &kURLClass, &kUUIDClass, &kErrorClass,
};
constexpr PVTypeID kBuiltinCount = sizeof(kBuiltinClasses) / sizeof(kBuiltinClasses[0]);

}  // namespace

const TypeClass* ClassOf(PVTypeID type) {
  if (type < kBuiltinCount) return kBuiltinClasses[type];
  return &kOpaqueClass;
}

void Describe(const void* value, std::string& out) {
  if (!value) {
    out += "(null)";
    return;
  }
  const Object* object = AsObject(value);
  ClassOf(object->typeID)->describe(object, out);
}

PVHashCode HashBytes(const void* bytes, size_t length) {
  // FNV-1a, then mixed: short keys dominate and this needs no tables.
  const auto* p = static_cast<const uint8_t*>(bytes);
  PVHashCode h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < length; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return MixHash(h);
}

}  // namespace pv

using pv::AsObject;
using pv::ClassOf;
using pv::Object;

PVTypeID PVStringGetTypeID() { return kPVStringTypeID; }
PVTypeID PVNumberGetTypeID() { return kPVNumberTypeID; }
PVTypeID PVBooleanGetTypeID() { return kPVBooleanTypeID; }
PVTypeID PVDataGetTypeID() { return kPVDataTypeID; }
PVTypeID PVCharacterSetGetTypeID() { return kPVCharacterSetTypeID; }
PVTypeID PVArrayGetTypeID() { return kPVArrayTypeID; }
PVTypeID PVSetGetTypeID() { return kPVSetTypeID; }
PVTypeID PVDictionaryGetTypeID() { return kPVDictionaryTypeID; }
PVTypeID PVURLGetTypeID() { return kPVURLTypeID; }
PVTypeID PVUUIDGetTypeID() { return kPVUUIDTypeID; }
PVTypeID PVErrorGetTypeID() { return kPVErrorTypeID; }

const void* PVRetain(const void* value) {
  if (!value) return nullptr;
  auto* object = const_cast<Object*>(AsObject(value));
  if (!(object->flags & pv::kObjectNotCountedHere)) {
    object->retainCount.fetch_add(1, std::memory_order_relaxed);
  } else if (object->flags & pv::kObjectPermanent) {
    // For a permanent object retainCount holds a slot number, not a count, so it is only read. The
    // change goes to that slot through AddPermanentCountHere or, if that returns false,
    // AddPermanentCount. An object with kObjectNotCountedHere alone is left untouched.
    const uint32_t slot = object->retainCount.load(std::memory_order_relaxed);
    if (!pv::AddPermanentCountHere(slot, 1)) pv::AddPermanentCount(slot, 1);
  }
  return value;
}

void PVRelease(const void* value) {
  if (!value) return;
  auto* object = const_cast<Object*>(AsObject(value));
  if (object->flags & pv::kObjectNotCountedHere) {
    if (object->flags & pv::kObjectPermanent) {
      const uint32_t slot = object->retainCount.load(std::memory_order_relaxed);
      if (!pv::AddPermanentCountHere(slot, -1)) pv::AddPermanentCount(slot, -1);
    }
    return;
  }
  // A count of 1 is the caller's own reference: no other thread holds one to retain or release
  // the value with, so the last release needs no locked decrement (its acquire load orders the
  // destruction after every earlier release, as the decrement's would).
  if (object->retainCount.load(std::memory_order_acquire) == 1 ||
      object->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The first test leaves the field at 1 and the second takes it to 0, so destroy cannot rely on
    // the count it finds.
    pv::BeginRelease();
    ClassOf(object->typeID)->destroy(object);
    pv::EndRelease();
  }
}

PVIndex PVGetRetainCount(const void* value) {
  if (!value) return 0;
  const Object* object = AsObject(value);
  if (object->flags & pv::kObjectImmortal) return INT64_MAX;
  if (object->flags & pv::kObjectPermanent)
    return pv::PermanentCount(object->retainCount.load(std::memory_order_relaxed));
  return object->retainCount.load(std::memory_order_relaxed);
}

PVTypeID PVGetTypeID(const void* value) {
  return value ? static_cast<PVTypeID>(AsObject(value)->typeID) : PVTypeID{kPVNotATypeID};
}

bool PVEqual(const void* a, const void* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const Object* x = AsObject(a);
  const Object* y = AsObject(b);
  // A type's equal function may cast both sides to its own layout, as the number's does, so a
  // mixed pair has to stop here.
  if (x->typeID != y->typeID) return false;
  return ClassOf(x->typeID)->equal(x, y);
}

PVHashCode PVHash(const void* value) {
  if (!value) return 0;
  const Object* object = AsObject(value);
  return ClassOf(object->typeID)->hash(object);
}

const PVString* PVCopyDescription(const void* value) {
  if (!value) return nullptr;
  std::string text;
  pv::Describe(value, text);
  const PVString* string =
      PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                              static_cast<PVIndex>(text.size()), kPVStringEncodingUTF8, false);
  // When no string comes back for the text, the shared empty one stands in. It is retained because
  // the caller owes a release for whatever it gets.
  return string ? string : static_cast<const PVString*>(PVRetain(PVStringGetEmpty()));
}

const void* PVCreateOpaqueValueForTesting(PVTypeID type) {
  // A built-in ID would send the object to that type's functions, which would read fields it does
  // not have: with ID 2 it would be taken for a number. 12 is the first ID accepted.
  if (type < pv::kBuiltinCount) return nullptr;
  return new pv::OpaqueValue(type);
}
