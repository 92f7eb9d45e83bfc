// The object model shared by every value type: reference counting, type identity, equality,
// hash and description.
//
// Rules that hold for the whole value library unless a declaration says otherwise:
// - A function whose name holds Create or Copy returns a new reference that the caller releases;
//   Get returns a borrowed pointer and no reference.
// - Every function accepts null where it takes a value and answers with null, 0 or false.
// - Objects are safe to share between threads once built; retain and release are atomic.
//   Mutable variants are for building and are confined to one thread at a time.
// - Nothing here throws its own exceptions; std::bad_alloc from below passes through.
#pragma once

#include <cstddef>
#include <cstdint>

using PVIndex = int64_t;     // counts, lengths and indexes
using PVTypeID = uint32_t;   // run-time type of a value; see the getters below
using PVHashCode = uint64_t;

struct PVRange {
  PVIndex location;
  PVIndex length;
};
constexpr PVRange PVRangeMake(PVIndex location, PVIndex length) {
  return PVRange{location, length};
}

struct PVString;
struct PVNumber;
struct PVBoolean;
struct PVData;
struct PVCharacterSet;
struct PVArray;
struct PVSet;
struct PVDictionary;
struct PVURL;
struct PVUUID;
struct PVError;

// Type IDs. Stable for the life of a process; not part of any external format.
enum : PVTypeID {
  kPVNotATypeID = 0,
  kPVStringTypeID = 1,
  kPVNumberTypeID,
  kPVBooleanTypeID,
  kPVDataTypeID,
  kPVCharacterSetTypeID,
  kPVArrayTypeID,
  kPVSetTypeID,
  kPVDictionaryTypeID,
  kPVURLTypeID,
  kPVUUIDTypeID,
  kPVErrorTypeID,
  kPVFirstPrivateTypeID = 64,  // for test doubles: values of a type the stream cannot encode
};

PVTypeID PVStringGetTypeID();
PVTypeID PVNumberGetTypeID();
PVTypeID PVBooleanGetTypeID();
PVTypeID PVDataGetTypeID();
PVTypeID PVCharacterSetGetTypeID();
PVTypeID PVArrayGetTypeID();
PVTypeID PVSetGetTypeID();
PVTypeID PVDictionaryGetTypeID();
PVTypeID PVURLGetTypeID();
PVTypeID PVUUIDGetTypeID();
PVTypeID PVErrorGetTypeID();

// Returns value. Retaining a shared constant (empty string, booleans) changes nothing.
const void* PVRetain(const void* value);
// Null is harmless; the last release frees the value. Constants are never freed. The end of a
// release that freed a large graph gives the thread's freed memory back to the system, at most
// once a second per thread, so that a thread waiting between answers holds little.
void PVRelease(const void* value);
// For a server whose threads release graph after graph and that bounds its memory itself: from
// now on no release gives memory back (giving it back walks every arena of the C library under
// its locks, which many threads releasing at once wait on). Any thread.
void PVReleasesKeepFreedMemory();
// The current count; a very large number for the shared constants. For tests and diagnostics.
PVIndex PVGetRetainCount(const void* value);
// Makes value permanent: it is never freed, and from then on each retain and release writes only
// memory of the calling thread, so that threads sharing a much-used value do not pass its cache
// line between them. PVGetRetainCount still answers the count those retains and releases make
// (summed over the threads). For values that live until the process ends anyway; call it before
// value is handed to another thread. False, and nothing changes, for null, a shared constant, a
// value already permanent, or once kPVMaxPermanentValues values are.
bool PVMakePermanent(const void* value);
inline constexpr PVIndex kPVMaxPermanentValues = PVIndex{1}
                                                 << 22;  // four times the string table's bound

// kPVNotATypeID for null.
PVTypeID PVGetTypeID(const void* value);
// Value equality: same type and equal contents (numbers compare by value across codes,
// containers element by element). Two nulls are equal; null and a value are not.
bool PVEqual(const void* a, const void* b);
PVHashCode PVHash(const void* value);
// A readable description (what %@ prints). Never null for a non-null value.
const PVString* PVCopyDescription(const void* value);

// Typed helpers so that call sites need no casts.
template <typename T>
inline T* PVRetainT(T* value) {
  PVRetain(value);
  return value;
}
