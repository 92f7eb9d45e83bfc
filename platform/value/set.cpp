// PVSet: members in insertion order with a hash index over them (hash_index_internal.h). An
// immutable set is one allocation, its entries and index behind the header (unless it is made from
// a very large buffer); a mutable one grows on the heap.
#include <new>

#include "platform/value/object_memory_internal.h"
#include "platform/value/container_internal.h"
#include "platform/value/hash_index_internal.h"
#include "platform/value/pv_containers.h"

namespace pv {
namespace {

// One member. The hash is kept so that hashing a set, or comparing two sets with the same hash
// callback, need not hash the members again.
struct SetEntry {
  const void* value;
  PVHashCode hash;  // of value, through the set's hash callback
};

// Serves both kinds of set; the mutable flag given to the constructor tells them apart.
struct SetImp : Object {
  SetImp(const ElementCallBacks& elementCallBacks, uint8_t objectFlags)
      : Object(kPVSetTypeID, objectFlags), callBacks(elementCallBacks) {}
  ElementCallBacks callBacks;
  THashTable<SetEntry> table;

  // The hash must come from this set's own callback. It is a parameter so that EqualSet can pass
  // one already stored.
  const SetEntry* Find(const void* value, PVHashCode hash) const {
    return table.Find(hash,
                      [&](const SetEntry& entry) { return callBacks.Equal(entry.value, value); });
  }
  const SetEntry* Find(const void* value) const { return Find(value, callBacks.Hash(value)); }

  // With adopt, the set takes over the caller's reference to value, and releases it when
  // value is not kept.
  void Add(const void* value, bool adopt = false) {
    // A refused value or a full set changes nothing, yet an adopted reference still has to be
    // given up here or it would leak.
    if (!callBacks.Accepts(value) || table.Count() >= kMaxContainerCount) {
      if (adopt) callBacks.Release(value);
      return;
    }
    const PVHashCode hash = callBacks.Hash(value);
    bool appended = false;
    // The second callback makes the entry only when no equal member exists, so a duplicate is not
    // retained and the member already there stays.
    table.FindOrAppend(
        hash, [&](const SetEntry& entry) { return callBacks.Equal(entry.value, value); },
        [&] { return SetEntry{adopt ? value : callBacks.Retain(value), hash}; }, appended);
    if (!appended && adopt) callBacks.Release(value);
  }
};
// Without this the first entry behind the header could be misaligned.
static_assert(sizeof(SetImp) % alignof(SetEntry) == 0, "entries follow the header");

const SetImp* Imp(const PVSet* set) {
  return IsType(set, kPVSetTypeID) ? reinterpret_cast<const SetImp*>(set) : nullptr;
}
// Null for an immutable set, which makes PVSetAddValue on one do nothing.
SetImp* MutableImp(PVSet* set) {
  if (!IsType(set, kPVSetTypeID)) return nullptr;
  auto* imp = reinterpret_cast<SetImp*>(set);
  return imp->IsMutable() ? imp : nullptr;
}

// Null callbacks mean the standard ones for platform objects, not a set of plain pointers.
ElementCallBacks Resolve(const PVSetCallBacks* callBacks) {
  return ElementCallBacks::From(callBacks ? *callBacks : kPVTypeSetCallBacks);
}

// The members are released first, while the table is intact, with headers further on prefetched.
// The block size is read from the object, so it must be taken before the destructor runs.
void DestroySet(Object* object) {
  auto* imp = static_cast<SetImp*>(object);
  const SetEntry* entries = imp->table.Entries();
  ReleaseEachAhead(
      imp->table.Count(), [entries](PVIndex i) { PrefetchHeader(entries[i].value); },
      [imp, entries](PVIndex i) { imp->callBacks.Release(entries[i].value); });
  const size_t bytes = HashedBlockBytes(imp);
  imp->~SetImp();
  FreeObjectOfSize(imp, bytes);
}

// Members are unique, so with equal counts it is enough to find each member of x in y; the reverse
// search would add nothing. Sets nested beyond kMaxCompareDepth compare unequal, which bounds the
// recursion.
bool EqualSet(const Object* a, const Object* b) {
  const auto* x = static_cast<const SetImp*>(a);
  const auto* y = static_cast<const SetImp*>(b);
  if (x->table.Count() != y->table.Count()) return false;
  const pvbase::TNestingGuard guard(tCompareDepth, kMaxCompareDepth);
  if (!guard.Entered()) return false;
  // Stored hashes of x can be looked up in y only if both used the same function; otherwise each
  // member is hashed again with y's.
  const bool sameHash = x->callBacks.hash == y->callBacks.hash;
  for (const SetEntry& entry : x->table) {
    const PVHashCode hash = sameHash ? entry.hash : y->callBacks.Hash(entry.value);
    if (!y->Find(entry.value, hash)) return false;
  }
  return true;
}

// From the stored member hashes: independent of order, and no call into the members.
PVHashCode HashSet(const Object* object) {
  const auto* imp = static_cast<const SetImp*>(object);
  return CombineUnordered(imp->table.HashSum(), imp->table.Count());
}

// "{a, b, c}"; "{...}" past the description depth.
void DescribeSet(const Object* object, std::string& out) {
  const auto* imp = static_cast<const SetImp*>(object);
  const pvbase::TNestingGuard guard(tDescribeDepth, kMaxDescribedDepth);
  if (!guard.Entered()) {
    // An empty set leaves nothing out, so it is shown in full even past the depth limit.
    out += imp->table.Count() ? "{...}" : "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const SetEntry& entry : imp->table) {
    if (!first) out += ", ";
    first = false;
    imp->callBacks.Describe(entry.value, out);
  }
  out += '}';
}

}  // namespace

// These functions cast the object without checking its type, so the table may serve sets only.
const TypeClass kSetClass{"set", DestroySet, EqualSet, HashSet, DescribeSet};

}  // namespace pv

using pv::SetEntry;
using pv::SetImp;

namespace {

// On null the values' references are untouched, also with adopt; PVSetCreateAdoptingValues
// releases them itself.
const PVSet* CreateSet(const void* const* values, PVIndex count, const PVSetCallBacks* callBacks,
                       bool adopt) {
  if (count < 0 || count > pv::kMaxContainerCount || (count > 0 && !values)) return nullptr;
  const pv::ElementCallBacks resolved = pv::Resolve(callBacks);
  // Sizes the block for the values that can be kept: of four values with one null that the
  // callbacks refuse, room is made for three. Duplicates are still counted, so this is an upper
  // bound.
  PVIndex kept = count;
  if (resolved.RefusesNull()) {
    for (PVIndex i = 0; i < count; ++i) kept -= values[i] == nullptr;
  }
  pv::TAdoptingCreation creation(values, nullptr, count, adopt);
  auto* imp = pv::NewImmutableHashed<SetImp>(kept, resolved);
  creation.Made(imp);
  for (PVIndex i = 0; i < count; ++i) {
    imp->Add(values[i], adopt);
    // Comes after Add, which has by then settled the reference of value i whether it was kept or
    // not, so i + 1 values are done with.
    creation.Took(i + 1);
  }
  creation.Finish();
  return reinterpret_cast<const PVSet*>(imp);
}

}  // namespace

const PVSet* PVSetCreate(const void* const* values, PVIndex count,
                         const PVSetCallBacks* callBacks) {
  return CreateSet(values, count, callBacks, false);
}

// Takes over the caller's references in every case, including failure, so the caller must not
// release them afterwards.
const PVSet* PVSetCreateAdoptingValues(const void* const* values, PVIndex count) {
  const PVSet* set = CreateSet(values, count, &kPVTypeSetCallBacks, true);
  if (!set) {
    for (PVIndex i = 0; values && i < count; ++i) PVRelease(values[i]);
  }
  return set;
}

// The capacity is room reserved in advance, not a limit; the set can grow up to
// kMaxContainerCount.
PVSet* PVSetCreateMutable(PVIndex capacity, const PVSetCallBacks* callBacks) {
  if (capacity < 0 || capacity > pv::kMaxContainerCount) return nullptr;
  auto* imp =
      new (pv::AllocateObject(sizeof(SetImp))) SetImp(pv::Resolve(callBacks), pv::kObjectMutable);
  // Covers the object while Reserve allocates; Keep must follow only once that has succeeded.
  pv::TUnfinishedObject unfinished(imp);
  imp->table.Reserve(capacity);
  unfinished.Keep();
  return reinterpret_cast<PVSet*>(imp);
}

PVIndex PVSetGetCount(const PVSet* set) {
  const SetImp* imp = pv::Imp(set);
  return imp ? imp->table.Count() : 0;
}

bool PVSetContainsValue(const PVSet* set, const void* value) {
  const SetImp* imp = pv::Imp(set);
  // Accepts comes first so that a refused value never reaches the hash callback.
  return imp && imp->callBacks.Accepts(value) && imp->Find(value);
}

// Returns the set's own member, which may be another object equal to value. It is borrowed and not
// retained.
const void* PVSetGetValue(const PVSet* set, const void* value) {
  const SetImp* imp = pv::Imp(set);
  if (!imp || !imp->callBacks.Accepts(value)) return nullptr;
  const SetEntry* entry = imp->Find(value);
  return entry ? entry->value : nullptr;
}

void PVSetAddValue(PVSet* set, const void* value) {
  if (SetImp* imp = pv::MutableImp(set)) imp->Add(value);
}

// The array needs room for PVSetGetCount pointers. They are written in insertion order and stay
// owned by the set.
void PVSetGetValues(const PVSet* set, const void** values) {
  const SetImp* imp = pv::Imp(set);
  if (!imp || !values) return;
  for (const SetEntry& entry : imp->table) *values++ = entry.value;
}

void PVSetApplyFunction(const PVSet* set, PVSetApplierFunction applier, void* context) {
  const SetImp* imp = pv::Imp(set);
  if (!imp || !applier) return;
  // Walks the live entries, so the applier must not add to this set: growth could move them.
  for (const SetEntry& entry : imp->table) applier(entry.value, context);
}

PVHashIndexProbes PVSetGetProbesForTesting(const PVSet* set) {
  const SetImp* imp = pv::Imp(set);
  return imp ? imp->table.Probes() : PVHashIndexProbes{0, 0, 0};
}
