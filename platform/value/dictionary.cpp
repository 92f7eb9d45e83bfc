// PVDictionary: pairs in insertion order with a hash index over the keys (hash_index_internal.h).
// An immutable dictionary is one allocation, its pairs and index behind the header (unless it is
// made from a very large buffer); a mutable one grows on the heap. Keys go through the key
// callbacks, values through the value callbacks; each side may refuse null on its own.
#include <cstring>
#include <iterator>
#include <new>

#include "platform/value/object_memory_internal.h"
#include "platform/value/container_internal.h"
#include "platform/value/hash_index_internal.h"
#include "platform/value/pv_containers.h"

namespace pv {
namespace {

// The table moves entries with memcpy, so this must stay plain data: Put takes the references and
// DestroyDictionary gives them back.
struct DictionaryEntry {
  const void* key;
  const void* value;
  PVHashCode hash;  // of key, through the key callbacks
};

struct DictionaryImp : Object {
  DictionaryImp(const ElementCallBacks& keys, const ElementCallBacks& values, uint8_t objectFlags)
      : Object(kPVDictionaryTypeID, objectFlags), keyCallBacks(keys), valueCallBacks(values) {}
  ElementCallBacks keyCallBacks;
  ElementCallBacks valueCallBacks;
  THashTable<DictionaryEntry> table;

  DictionaryEntry* Find(const void* key, PVHashCode hash) const {
    return table.Find(
        hash, [&](const DictionaryEntry& entry) { return keyCallBacks.Equal(entry.key, key); });
  }
  DictionaryEntry* Find(const void* key) const {
    return keyCallBacks.Accepts(key) ? Find(key, keyCallBacks.Hash(key)) : nullptr;
  }

  // Adds the pair when the key is new; with replace, otherwise gives the present key the new
  // value. The new value is retained before the old one is released: they may be the same.
  // With adopt (never with replace), the dictionary takes over the caller's references to key
  // and value, and releases them when the pair is not kept.
  void Put(const void* key, const void* value, bool replace, bool adopt = false) {
    const auto refuse = [&] {
      if (!adopt) return;
      keyCallBacks.Release(key);
      valueCallBacks.Release(value);
    };
    if (!keyCallBacks.Accepts(key) || !valueCallBacks.Accepts(value)) return refuse();
    const PVHashCode hash = keyCallBacks.Hash(key);
    bool appended = false;
    DictionaryEntry* present = table.FindOrAppend(
        hash, [&](const DictionaryEntry& entry) { return keyCallBacks.Equal(entry.key, key); },
        [&] {
          return adopt ? DictionaryEntry{key, value, hash}
                       : DictionaryEntry{keyCallBacks.Retain(key), valueCallBacks.Retain(value),
                                         hash};
        },
        appended);
    if (appended) return;
    if (!present || !replace) return refuse();
    const void* old = present->value;
    present->value = valueCallBacks.Retain(value);
    valueCallBacks.Release(old);
  }
};
// The pairs of an immutable dictionary start right where this struct ends, so its size must be a
// multiple of their alignment.
static_assert(sizeof(DictionaryImp) % alignof(DictionaryEntry) == 0, "entries follow the header");

const DictionaryImp* Imp(const PVDictionary* dictionary) {
  return IsType(dictionary, kPVDictionaryTypeID)
             ? reinterpret_cast<const DictionaryImp*>(dictionary)
             : nullptr;
}
DictionaryImp* MutableImp(PVDictionary* dictionary) {
  if (!IsType(dictionary, kPVDictionaryTypeID)) return nullptr;
  auto* imp = reinterpret_cast<DictionaryImp*>(dictionary);
  return imp->IsMutable() ? imp : nullptr;
}

ElementCallBacks ResolveKeys(const PVDictionaryKeyCallBacks* callBacks) {
  return ElementCallBacks::From(callBacks ? *callBacks : kPVTypeDictionaryKeyCallBacks);
}
ElementCallBacks ResolveValues(const PVDictionaryValueCallBacks* callBacks) {
  return ElementCallBacks::From(callBacks ? *callBacks : kPVTypeDictionaryValueCallBacks);
}

void DestroyDictionary(Object* object) {
  auto* imp = static_cast<DictionaryImp*>(object);
  const DictionaryEntry* entries = imp->table.Entries();
  ReleaseEachAhead(
      imp->table.Count(),
      [entries](PVIndex i) {
        PrefetchHeader(entries[i].key);
        PrefetchHeader(entries[i].value);
      },
      [imp, entries](PVIndex i) {
        imp->keyCallBacks.Release(entries[i].key);
        imp->valueCallBacks.Release(entries[i].value);
      });
  const size_t bytes = HashedBlockBytes(imp);
  imp->~DictionaryImp();
  FreeObjectOfSize(imp, bytes);
}

// Insertion order does not matter. Keys within one table are distinct, so with equal counts it is
// enough to find each pair of a in b; the reverse search would add nothing.
bool EqualDictionary(const Object* a, const Object* b) {
  const auto* x = static_cast<const DictionaryImp*>(a);
  const auto* y = static_cast<const DictionaryImp*>(b);
  if (x->table.Count() != y->table.Count()) return false;
  // Nested dictionaries can come back here through the value callbacks; past the depth limit the
  // answer is false, even for equal contents, instead of deeper recursion.
  const pvbase::TNestingGuard guard(tCompareDepth, kMaxCompareDepth);
  if (!guard.Entered()) return false;
  // A stored hash serves for a lookup in y only when both sides hash with the same function;
  // otherwise the key is hashed again with y's callback.
  const bool sameHash = x->keyCallBacks.hash == y->keyCallBacks.hash;
  for (const DictionaryEntry& entry : x->table) {
    const PVHashCode hash = sameHash ? entry.hash : y->keyCallBacks.Hash(entry.key);
    const DictionaryEntry* other = y->Find(entry.key, hash);
    if (!other || !x->valueCallBacks.Equal(entry.value, other->value)) return false;
  }
  return true;
}

// From the stored key hashes alone (values have no hash callback): independent of order, and
// no call into keys or values. Equal dictionaries have equal keys, so equal hashes.
PVHashCode HashDictionary(const Object* object) {
  const auto* imp = static_cast<const DictionaryImp*>(object);
  // {a = 1} and {a = 2} get the same hash here; only EqualDictionary tells them apart.
  return CombineUnordered(imp->table.HashSum(), imp->table.Count()) ^ 0x64696374ULL;
}

// "{a = 1; b = 2}"; "{...}" past the description depth.
void DescribeDictionary(const Object* object, std::string& out) {
  const auto* imp = static_cast<const DictionaryImp*>(object);
  const pvbase::TNestingGuard guard(tDescribeDepth, kMaxDescribedDepth);
  if (!guard.Entered()) {
    out += imp->table.Count() ? "{...}" : "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const DictionaryEntry& entry : imp->table) {
    if (!first) out += "; ";
    first = false;
    imp->keyCallBacks.Describe(entry.key, out);
    out += " = ";
    imp->valueCallBacks.Describe(entry.value, out);
  }
  out += '}';
}

}  // namespace

const TypeClass kDictionaryClass{"dictionary", DestroyDictionary, EqualDictionary, HashDictionary,
                                 DescribeDictionary};

}  // namespace pv

using pv::DictionaryEntry;
using pv::DictionaryImp;

namespace {

// By count, the keys of the last dictionary this thread made from that many adopted pairs, when
// they were all permanent strings and none was a duplicate, with their hashes and the index they
// were placed in: a decoder makes dictionary after dictionary of the same keys in the same order
// (every face of a font list, with the smaller dictionaries it holds made in between), and a
// dictionary of those keys again is placed as that one was, without hashing or probing.
// Permanent strings are never freed and never change, so a key at the same address is the same
// key with the same hash. Up to 16 keys each count has its layout; 17 to 32 (a worker's face
// holds some 25 properties) share four layouts by count, a dictionary of another count taking
// the place. About 13 KiB a thread.
constexpr PVIndex kMaxSmallLayoutKeys = 16;
constexpr PVIndex kMaxLayoutKeys = 32;
constexpr size_t kLargeLayouts = 4;
template <PVIndex kKeys>
struct TKeyLayout {
  PVIndex count = 0;  // 0: no layout
  const void* keys[kKeys];
  PVHashCode hashes[kKeys];
  uint64_t slots[2 * kKeys];  // room for the index of kKeys entries; a larger one is not kept
};
thread_local TKeyLayout<kMaxSmallLayoutKeys> tLastSmallKeyLayouts[kMaxSmallLayoutKeys + 1];
thread_local TKeyLayout<kMaxLayoutKeys> tLastLargeKeyLayouts[kLargeLayouts];

// What a layout holds, whichever its size.
struct TKeyLayoutView {
  PVIndex& count;
  const void** keys;
  PVHashCode* hashes;
  uint64_t* slots;
  size_t slotRoom;
};
template <PVIndex kKeys>
TKeyLayoutView ViewOf(TKeyLayout<kKeys>& layout) {
  return {layout.count, layout.keys, layout.hashes, layout.slots, std::size(layout.slots)};
}
// The layout a dictionary of count keys (1 to kMaxLayoutKeys) is kept in.
TKeyLayoutView LayoutFor(PVIndex count) {
  if (count <= kMaxSmallLayoutKeys) return ViewOf(tLastSmallKeyLayouts[count]);
  return ViewOf(tLastLargeKeyLayouts[static_cast<size_t>(count) % kLargeLayouts]);
}

bool IsPermanentString(const void* key) {
  const pv::Object* object = pv::AsObject(key);
  return key != nullptr && object->typeID == kPVStringTypeID &&
         (object->flags & pv::kObjectPermanent) != 0;
}

// The dictionary of the adopted pairs when its keys are those of the last layout, else null.
const PVDictionary* CreateLikeLastLayout(const void* const* keys, const void* const* values,
                                         PVIndex count, const pv::ElementCallBacks& resolvedKeys,
                                         const pv::ElementCallBacks& resolvedValues) {
  if (count > kMaxLayoutKeys) return nullptr;
  const TKeyLayoutView layout = LayoutFor(count);
  if (layout.count != count) return nullptr;
  for (PVIndex i = 0; i < count; ++i) {
    if (keys[i] != layout.keys[i] || values[i] == nullptr) return nullptr;
  }
  auto* imp = pv::NewImmutableHashed<DictionaryImp>(count, resolvedKeys, resolvedValues);
  DictionaryEntry* entries = imp->table.Entries();
  for (PVIndex i = 0; i < count; ++i)
    entries[i] = DictionaryEntry{keys[i], values[i], layout.hashes[i]};
  imp->table.AdoptEntriesIndexedAs(count, layout.slots);
  return reinterpret_cast<const PVDictionary*>(imp);
}

// Keeps the layout of a dictionary just made from count adopted pairs, when it can be reused.
void KeepKeyLayout(const DictionaryImp* imp, PVIndex count) {
  if (count > kMaxLayoutKeys || imp->table.Count() != count) return;
  const TKeyLayoutView layout = LayoutFor(count);
  if (imp->table.SlotCount() > layout.slotRoom) return;
  const DictionaryEntry* entries = imp->table.Entries();
  for (PVIndex i = 0; i < count; ++i) {
    if (!IsPermanentString(entries[i].key)) return;
  }
  for (PVIndex i = 0; i < count; ++i) {
    layout.keys[i] = entries[i].key;
    layout.hashes[i] = entries[i].hash;
  }
  std::memcpy(layout.slots, imp->table.Slots(), imp->table.SlotCount() * sizeof(uint64_t));
  layout.count = count;
}

const PVDictionary* CreateDictionary(const void* const* keys, const void* const* values,
                                     PVIndex count, const PVDictionaryKeyCallBacks* keyCallBacks,
                                     const PVDictionaryValueCallBacks* valueCallBacks, bool adopt) {
  if (count < 0 || count > pv::kMaxContainerCount || (count > 0 && (!keys || !values)))
    return nullptr;
  const pv::ElementCallBacks resolvedKeys = pv::ResolveKeys(keyCallBacks);
  const pv::ElementCallBacks resolvedValues = pv::ResolveValues(valueCallBacks);
  pv::TAdoptingCreation creation(keys, values, count, adopt);
  // Only the value library's own callbacks adopt, so the layout's hashes are PVHash's.
  if (adopt && count > 0) {
    if (const PVDictionary* made =
            CreateLikeLastLayout(keys, values, count, resolvedKeys, resolvedValues)) {
      creation.Finish();
      return made;
    }
  }
  PVIndex kept = count;
  if (resolvedKeys.RefusesNull() || resolvedValues.RefusesNull()) {
    for (PVIndex i = 0; i < count; ++i)
      kept -= !resolvedKeys.Accepts(keys[i]) || !resolvedValues.Accepts(values[i]);
  }
  auto* imp = pv::NewImmutableHashed<DictionaryImp>(kept, resolvedKeys, resolvedValues);
  creation.Made(imp);
  for (PVIndex i = 0; i < count; ++i) {
    imp->Put(keys[i], values[i], false, adopt);  // the first pair wins
    creation.Took(i + 1);
  }
  creation.Finish();
  if (adopt && count > 0) KeepKeyLayout(imp, count);
  return reinterpret_cast<const PVDictionary*>(imp);
}

}  // namespace

const PVDictionary* PVDictionaryCreate(const void* const* keys, const void* const* values,
                                       PVIndex count, const PVDictionaryKeyCallBacks* keyCallBacks,
                                       const PVDictionaryValueCallBacks* valueCallBacks) {
  return CreateDictionary(keys, values, count, keyCallBacks, valueCallBacks, false);
}

const PVDictionary* PVDictionaryCreateAdoptingPairs(const void* const* keys,
                                                    const void* const* values, PVIndex count) {
  const PVDictionary* dictionary = CreateDictionary(
      keys, values, count, &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks, true);
  if (!dictionary) {
    for (PVIndex i = 0; keys && values && i < count; ++i) {
      PVRelease(keys[i]);
      PVRelease(values[i]);
    }
  }
  return dictionary;
}

PVDictionary* PVDictionaryCreateMutable(PVIndex capacity,
                                        const PVDictionaryKeyCallBacks* keyCallBacks,
                                        const PVDictionaryValueCallBacks* valueCallBacks) {
  if (capacity < 0 || capacity > pv::kMaxContainerCount) return nullptr;
  auto* imp = new (pv::AllocateObject(sizeof(DictionaryImp))) DictionaryImp(
      pv::ResolveKeys(keyCallBacks), pv::ResolveValues(valueCallBacks), pv::kObjectMutable);
  pv::TUnfinishedObject unfinished(imp);
  imp->table.Reserve(capacity);
  unfinished.Keep();
  return reinterpret_cast<PVDictionary*>(imp);
}

PVIndex PVDictionaryGetCount(const PVDictionary* dictionary) {
  const DictionaryImp* imp = pv::Imp(dictionary);
  return imp ? imp->table.Count() : 0;
}

// Null means either an absent key or a stored null; PVDictionaryGetValueIfPresent tells the two
// apart.
const void* PVDictionaryGetValue(const PVDictionary* dictionary, const void* key) {
  const void* value = nullptr;
  PVDictionaryGetValueIfPresent(dictionary, key, &value);
  return value;
}

bool PVDictionaryGetValueIfPresent(const PVDictionary* dictionary, const void* key,
                                   const void** value) {
  const DictionaryImp* imp = pv::Imp(dictionary);
  const DictionaryEntry* entry = imp ? imp->Find(key) : nullptr;
  if (!entry) return false;
  if (value) *value = entry->value;
  return true;
}

bool PVDictionaryContainsKey(const PVDictionary* dictionary, const void* key) {
  return PVDictionaryGetValueIfPresent(dictionary, key, nullptr);
}

void PVDictionaryAddValue(PVDictionary* dictionary, const void* key, const void* value) {
  if (DictionaryImp* imp = pv::MutableImp(dictionary)) imp->Put(key, value, false);
}

void PVDictionarySetValue(PVDictionary* dictionary, const void* key, const void* value) {
  if (DictionaryImp* imp = pv::MutableImp(dictionary)) imp->Put(key, value, true);
}

void PVDictionaryGetKeysAndValues(const PVDictionary* dictionary, const void** keys,
                                  const void** values) {
  const DictionaryImp* imp = pv::Imp(dictionary);
  if (!imp) return;
  for (const DictionaryEntry& entry : imp->table) {
    if (keys) *keys++ = entry.key;
    if (values) *values++ = entry.value;
  }
}

void PVDictionaryApplyFunction(const PVDictionary* dictionary, PVDictionaryApplierFunction applier,
                               void* context) {
  const DictionaryImp* imp = pv::Imp(dictionary);
  if (!imp || !applier) return;
  // The loop holds plain pointers into the entry array, so applier must not add keys to this
  // dictionary: growing would free the array under it.
  for (const DictionaryEntry& entry : imp->table) applier(entry.key, entry.value, context);
}

PVHashIndexProbes PVDictionaryGetProbesForTesting(const PVDictionary* dictionary) {
  const DictionaryImp* imp = pv::Imp(dictionary);
  return imp ? imp->table.Probes() : PVHashIndexProbes{0, 0, 0};
}
