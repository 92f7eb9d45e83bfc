// Inside the value library: what arrays, sets and dictionaries share. The caller-given
// callbacks resolved once at creation, the limits on counts, and the nesting guards that keep
// equality and descriptions of a container that holds itself from recursing without end.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "platform/base/nesting_guard.h"
#include "platform/value/object_memory_internal.h"
#include "platform/value/object_internal.h"
#include "platform/value/pv_containers.h"

namespace pv {

// Largest element count of any container: keeps byte sizes of element storage far from
// overflow and every entry index within the 32 index bits of a hash index slot.
constexpr PVIndex kMaxContainerCount = INT32_MAX;
// Sets and dictionaries made from buffers of up to this many elements are one allocation.
// Larger ones grow their storage as members are actually kept, so that a huge count of
// duplicates takes no memory for entries it never holds.
constexpr PVIndex kMaxInlineEntries = 65536;
// Containers nested deeper than this describe themselves as "..." instead of their elements:
// a container that holds itself would otherwise describe itself forever.
constexpr int kMaxDescribedDepth = 32;
// Containers nested deeper than this compare unequal. No graph the value stream makes comes
// near it; only a container that holds itself (or one nested absurdly deep) reaches it.
constexpr int kMaxCompareDepth = 1024;

// One set of element callbacks, copied out of the caller's structure (which need not outlive
// the container). A null function means: no retain, no release, pointer identity, pointer
// hash, a description that shows the pointer.
struct ElementCallBacks {
  PVRetainCallBack retain = nullptr;
  PVReleaseCallBack release = nullptr;
  PVCopyDescriptionCallBack copyDescription = nullptr;
  PVEqualCallBack equal = nullptr;
  PVHashCallBack hash = nullptr;

  static ElementCallBacks From(const PVArrayCallBacks& c) {
    return ElementCallBacks{c.retain, c.release, c.copyDescription, c.equal, nullptr};
  }
  static ElementCallBacks From(const PVSetCallBacks& c) {
    return ElementCallBacks{c.retain, c.release, c.copyDescription, c.equal, c.hash};
  }

  // Elements that are value objects: a null one can be neither retained nor compared, so a
  // container refuses it (skips it in a buffer, ignores it when added).
  bool RefusesNull() const { return retain == &PVRetain; }
  bool Accepts(const void* value) const { return value != nullptr || !RefusesNull(); }

  const void* Retain(const void* value) const { return retain ? retain(value) : value; }
  void Release(const void* value) const {
    if (release) release(value);
  }
  // Identity first: every equality a container is given is reflexive, and identity is what
  // keeps a container that holds itself from comparing itself without end.
  bool Equal(const void* a, const void* b) const { return a == b || (equal && equal(a, b)); }
  PVHashCode Hash(const void* value) const {
    return hash ? hash(value) : static_cast<PVHashCode>(reinterpret_cast<uintptr_t>(value));
  }
  // Appends value's description: through copyDescription, or the pointer when there is none.
  void Describe(const void* value, std::string& out) const;
};

// How deep the current thread is inside nested container equality and descriptions: the
// depths of pvbase::TNestingGuard.
inline thread_local int tCompareDepth = 0;
inline thread_local int tDescribeDepth = 0;

inline bool IsContainer(const void* value) {
  const PVTypeID type = PVGetTypeID(value);
  return type == kPVArrayTypeID || type == kPVSetTypeID || type == kPVDictionaryTypeID;
}

// Order-independent combination of member hashes for sets and dictionaries: the sum of the
// mixed hashes, with the count mixed in.
inline PVHashCode CombineUnordered(PVHashCode sum, PVIndex count) {
  return MixHash(sum ^ MixHash(static_cast<PVHashCode>(count)));
}

// Releases a container that is made but not yet whole when what follows its construction (the
// storage of its elements) throws; Keep once it is whole.
class TUnfinishedObject {
 public:
  explicit TUnfinishedObject(const void* object) : fObject(object) {}
  ~TUnfinishedObject() { PVRelease(fObject); }
  TUnfinishedObject(const TUnfinishedObject&) = delete;
  TUnfinishedObject& operator=(const TUnfinishedObject&) = delete;
  void Keep() { fObject = nullptr; }

 private:
  const void* fObject;
};

// The references an adopting creation has not taken over yet, and the container it is making:
// should the creation throw (an allocation that failed), the container is released (with the
// references it took) and so are the rest, so that an adopting creation owns every reference
// it was given on every path. values (and others, for a dictionary's values; may be null) hold
// count references, or none when adopt is false.
class TAdoptingCreation {
 public:
  TAdoptingCreation(const void* const* values, const void* const* others, PVIndex count, bool adopt)
      : fValues(values), fOthers(others), fCount(adopt ? count : 0) {}
  ~TAdoptingCreation() {
    if (fFinished) return;
    PVRelease(fMade);
    for (PVIndex i = fTaken; i < fCount; ++i) {
      PVRelease(fValues[i]);
      if (fOthers) PVRelease(fOthers[i]);
    }
  }
  TAdoptingCreation(const TAdoptingCreation&) = delete;
  TAdoptingCreation& operator=(const TAdoptingCreation&) = delete;

  void Made(const void* container) { fMade = container; }
  // The first taken references are the container's now (or were released by it).
  void Took(PVIndex taken) { fTaken = taken; }
  void Finish() { fFinished = true; }

 private:
  const void* const* fValues;
  const void* const* fOthers;
  PVIndex fCount;
  PVIndex fTaken = 0;
  const void* fMade = nullptr;
  bool fFinished = false;
};

// A new immutable set or dictionary (Imp, with a hash table member `table`) for kept entries:
// up to kMaxInlineEntries, the table lives in the same block, after the header; past that it
// is reserved for kMaxInlineEntries and grows as entries are actually kept. The arguments go
// to Imp's constructor, followed by flags 0. Freed as one block with FreeObject.
template <typename Imp, typename... Args>
Imp* NewImmutableHashed(PVIndex kept, Args&&... args) {
  using Table = decltype(Imp::table);
  const bool inlineTable = kept <= kMaxInlineEntries;
  void* memory = AllocateObject(sizeof(Imp) + (inlineTable ? Table::InlineBytes(kept) : 0));
  auto* imp = new (memory) Imp(std::forward<Args>(args)..., 0);
  if (inlineTable) {
    imp->table.PlaceInline(imp + 1, kept);
  } else {
    TUnfinishedObject unfinished(imp);
    imp->table.Reserve(kMaxInlineEntries);
    unfinished.Keep();
  }
  return imp;
}

// What AllocateObject was asked for the block of a set or dictionary: its header, with the
// table's inline storage when NewImmutableHashed placed it there (FreeObjectOfSize).
template <typename Imp>
size_t HashedBlockBytes(const Imp* imp) {
  return sizeof(Imp) + imp->table.InlineBytesInUse();
}

// The element count of an array, set or dictionary (no recursion into its elements).
PVIndex ContainerCount(const void* container);

}  // namespace pv
