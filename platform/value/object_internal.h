// Inside the value library: the object header every value starts with, and the per-type class
// table through which retain, release, equality, hash and description dispatch. Not for use
// outside platform/value.
#pragma once

#include <atomic>
#include <string>

#include "platform/value/pv_base.h"

namespace pv {

enum : uint8_t {
  kObjectImmortal = 1 << 0,  // a shared constant: retain and release do nothing
  kObjectMutable = 1 << 1,   // a mutable variant; mutators refuse objects without it
  // Counted per thread (permanent.cpp): retainCount holds the value's slot there, not a count.
  kObjectPermanent = 1 << 2,
  kObjectNotCountedHere = kObjectImmortal | kObjectPermanent,
};

struct Object {
  explicit Object(PVTypeID type, uint8_t objectFlags = 0)
      : retainCount(1), typeID(static_cast<uint16_t>(type)), flags(objectFlags) {}
  // For the constants, which live in static storage.
  constexpr Object(PVTypeID type, uint8_t objectFlags, int)
      : retainCount(1), typeID(static_cast<uint16_t>(type)), flags(objectFlags) {}

  std::atomic<uint32_t> retainCount;
  uint16_t typeID;
  uint8_t flags;
  uint8_t spare = 0;

  bool IsMutable() const { return (flags & kObjectMutable) != 0; }
};

// What every type supplies. destroy runs the type's destructor and frees the memory; it is
// called once, by the last release.
struct TypeClass {
  const char* name;
  void (*destroy)(Object* object);
  bool (*equal)(const Object* a, const Object* b);  // both of this type, never null
  PVHashCode (*hash)(const Object* object);
  // Appends a readable description as UTF-8.
  void (*describe)(const Object* object, std::string& out);
};

// The classes of the eleven types, each defined beside its type.
#define PV_CLASS_DECL extern
PV_CLASS_DECL const TypeClass kStringClass;
PV_CLASS_DECL const TypeClass kNumberClass;
PV_CLASS_DECL const TypeClass kBooleanClass;
PV_CLASS_DECL const TypeClass kDataClass;
PV_CLASS_DECL const TypeClass kCharacterSetClass;
PV_CLASS_DECL const TypeClass kArrayClass;
PV_CLASS_DECL const TypeClass kSetClass;
PV_CLASS_DECL const TypeClass kDictionaryClass;
PV_CLASS_DECL const TypeClass kURLClass;
PV_CLASS_DECL const TypeClass kUUIDClass;
PV_CLASS_DECL const TypeClass kErrorClass;

const TypeClass* ClassOf(PVTypeID type);

inline const Object* AsObject(const void* value) { return static_cast<const Object*>(value); }
inline bool IsType(const void* value, PVTypeID type) {
  return value && AsObject(value)->typeID == type;
}

// The count of a permanent value: retains and releases of it go to the calling thread's slot.
void AddPermanentCount(uint32_t slot, int64_t delta);
PVIndex PermanentCount(uint32_t slot);

// The counts of permanent values in one thread's block, by slot, a chunk at a time.
constexpr uint32_t kPermanentChunkBits = 12;
constexpr uint32_t kPermanentChunkSlots = uint32_t{1}
                                          << kPermanentChunkBits;  // 32 KiB of counts a chunk
struct PermanentChunk {
  std::atomic<int64_t> counts[kPermanentChunkSlots];
};
// The chunks of the calling thread's own block (written by that thread alone), or null while it
// has none: before its first count, and once its block has been handed back.
extern constinit thread_local std::atomic<PermanentChunk*>* tPermanentChunks;
// The first of those chunks once the block has it, else null: the values made permanent first
// (a decoder's dictionary keys among them) are counted with one load less.
extern constinit thread_local PermanentChunk* tFirstPermanentChunk;

// The common case of AddPermanentCount, inline: the thread's block has the slot's chunk. False,
// and nothing counted, otherwise.
inline bool AddPermanentCountHere(uint32_t slot, int64_t delta) {
  PermanentChunk* chunk = nullptr;
  if (slot < kPermanentChunkSlots) {
    chunk = tFirstPermanentChunk;
  } else if (std::atomic<PermanentChunk*>* chunks = tPermanentChunks) {
    chunk = chunks[slot >> kPermanentChunkBits].load(std::memory_order_acquire);
  }
  if (chunk == nullptr) return false;
  std::atomic<int64_t>& count = chunk->counts[slot & (kPermanentChunkSlots - 1)];
  count.store(count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  return true;
}

// Asks for the line of value's header ahead of a release of it: a released graph's elements sit
// in blocks scattered over the heap, and a loop that releases them one by one would otherwise
// wait for each header in turn. Null is harmless.
inline void PrefetchHeader(const void* value) { __builtin_prefetch(value); }
// How many elements ahead a container's release loop asks for the headers.
constexpr PVIndex kReleasePrefetchDistance = 4;

// A container's release loop: release(i) for each element i of count, with prefetch(i) (which
// asks for the headers element i names) run kReleasePrefetchDistance elements ahead.
template <typename Prefetch, typename Release>
inline void ReleaseEachAhead(PVIndex count, Prefetch prefetch, Release release) {
  const PVIndex ahead = count < kReleasePrefetchDistance ? count : kReleasePrefetchDistance;
  for (PVIndex i = 0; i < ahead; ++i) prefetch(i);
  for (PVIndex i = 0; i < count; ++i) {
    if (i + ahead < count) prefetch(i + ahead);
    release(i);
  }
}

// Appends value's description (or "(null)") to out.
void Describe(const void* value, std::string& out);

// Hash mixing shared by the types.
inline PVHashCode MixHash(PVHashCode h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}
PVHashCode HashBytes(const void* bytes, size_t length);

}  // namespace pv
