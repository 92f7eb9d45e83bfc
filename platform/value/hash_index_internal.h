// Inside the value library: THashTable<Entry>, the storage of sets and dictionaries.
//
// Entries sit in a plain array in insertion order (traversal is that order); an
// open-addressing index with linear probing maps hashes to them. A slot holds an entry's
// index plus one (0 being empty) in its low 32 bits and the high bits of the mixed hash in its
// high 32 bits, so that a probe passes other entries without loading them. Nothing is ever
// removed, so there are no tombstones.
//
// Where an entry goes is decided by its hash mixed with a secret key that each process draws
// once (PlaceHash): the values' own hashes are fixed functions that anyone can invert, and a
// fixed mix of them would let input be chosen in advance whose entries all want one slot, which
// makes every insertion walk all the others. Traversal is insertion order, so nothing a peer
// can see depends on the key. The values' hashes themselves, and HashSum, do not use the key.
//
// Two ways to own the storage: an immutable container places entries and slots in the same
// block as itself (InlineBytes, PlaceInline) and never grows; a mutable one keeps them on the
// heap (Reserve) and grows by doubling. Entry is plain data with a member `PVHashCode hash`.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "platform/value/container_internal.h"
#include "platform/value/hash_index_testing.h"

namespace pv {

// The placement key: drawn from the kernel's generator on first use, the same for the rest of
// the process (hash_index.cpp). Aborts when the kernel gives no random bytes: a table placed
// by a key anyone knows would be open to the very input the key is there to defeat.
struct TSlotKey {
  uint64_t k0, k1, k2;
};
TSlotKey DrawSlotKey();
inline const TSlotKey& SlotKey() {
  static const TSlotKey key = DrawSlotKey();
  return key;
}

// The high and low halves of the full product, folded: every output bit depends on every bit of
// both factors.
inline uint64_t FoldedProduct(uint64_t a, uint64_t b) {
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// The hash by which an entry is placed: the value's hash twice multiplied with key material.
// Without the key, where an input lands cannot be worked out, so no input can be prepared to
// collide; two multiplications cost about what the unkeyed mix of the value hashes costs. It is
// no cryptographic function (the string table, whose keys a peer chooses byte by byte, uses
// SipHash), and values whose own hashes are equal share their slot under any key.
inline PVHashCode PlaceHash(PVHashCode hash) {
  const TSlotKey& key = SlotKey();
  return FoldedProduct(FoldedProduct(hash ^ key.k0, hash ^ key.k1), key.k2);
}

template <typename Entry>
class THashTable {
  static_assert(std::is_trivially_copyable_v<Entry>, "entries are moved with memcpy");

 public:
  THashTable() = default;
  THashTable(const THashTable&) = delete;
  THashTable& operator=(const THashTable&) = delete;
  ~THashTable() {
    if (fOwnsStorage) {
      ::operator delete(fEntries);
      ::operator delete(fSlots);
    }
  }

  // Bytes after a container header that PlaceInline needs for capacity entries.
  static size_t InlineBytes(PVIndex capacity) {
    return static_cast<size_t>(capacity) * sizeof(Entry) +
           SlotCountFor(capacity) * sizeof(uint64_t);
  }
  // Uses storage (InlineBytes(capacity) bytes, aligned for Entry) for at most capacity entries.
  void PlaceInline(void* storage, PVIndex capacity) {
    fEntries = static_cast<Entry*>(storage);
    fCapacity = capacity;
    fSlotCount = SlotCountFor(capacity);
    fSlots = reinterpret_cast<uint64_t*>(fEntries + capacity);
    std::memset(fSlots, 0, fSlotCount * sizeof(uint64_t));
  }
  // Heap storage for at least capacity entries. Only for a table that owns its storage (or has
  // none yet); capacity at most kMaxContainerCount.
  // The index is made first: should growing the entries then throw, an index larger than they
  // need is harmless.
  void Reserve(PVIndex capacity) {
    fOwnsStorage = true;
    if (SlotCountFor(capacity) > fSlotCount) Reindex(SlotCountFor(capacity));
    if (capacity > fCapacity) {
      auto* grown =
          static_cast<Entry*>(::operator new(static_cast<size_t>(capacity) * sizeof(Entry)));
      if (fCount > 0)
        std::memcpy(static_cast<void*>(grown), fEntries,
                    static_cast<size_t>(fCount) * sizeof(Entry));
      ::operator delete(fEntries);
      fEntries = grown;
      fCapacity = capacity;
    }
  }

  // The bytes behind the header that PlaceInline was given; 0 for storage of the table's own.
  size_t InlineBytesInUse() const {
    return fOwnsStorage || fEntries == nullptr ? 0 : InlineBytes(fCapacity);
  }

  PVIndex Count() const { return fCount; }
  size_t SlotCount() const { return fSlotCount; }
  const uint64_t* Slots() const { return fSlots; }
  // Takes the count entries written at Entries() of an empty inline table, with the index slots
  // of another table of the same capacity that holds entries of the same hashes in the same
  // order: nothing is hashed or probed.
  void AdoptEntriesIndexedAs(PVIndex count, const uint64_t* slots) {
    std::memcpy(fSlots, slots, fSlotCount * sizeof(uint64_t));
    fCount = count;
  }
  Entry* Entries() { return fEntries; }
  const Entry* Entries() const { return fEntries; }
  const Entry* begin() const { return fEntries; }
  const Entry* end() const { return fEntries + fCount; }

  // The entry with this hash for which matches(entry) holds, or null.
  template <typename Matches>
  Entry* Find(PVHashCode hash, Matches matches) const {
    if (fSlotCount == 0) return nullptr;
    const size_t mask = fSlotCount - 1;
    const PVHashCode mixed = PlaceHash(hash);
    const uint64_t tag = TagOf(mixed);
    for (size_t i = mixed & mask; fSlots[i] != 0; i = (i + 1) & mask) {
      if ((fSlots[i] & kTagMask) != tag) continue;
      Entry& entry = fEntries[(fSlots[i] & kIndexMask) - 1];
      if (entry.hash == hash && matches(static_cast<const Entry&>(entry))) return &entry;
    }
    return nullptr;
  }

  // Appends entry, which must not match any present one. An inline table must have room; a
  // heap table grows (false only when it is at kMaxContainerCount).
  // Inline, so that an entry the caller builds is stored field by field where it goes: a copy
  // from the caller's stack would load it whole behind the separate stores that made it.
  bool Append(const Entry& entry) {
    if (fCount == fCapacity && !Grow()) return false;
    fEntries[fCount] = entry;
    Insert(entry.hash, fCount);
    ++fCount;
    return true;
  }

  // Find and Append in one probe: the entry with this hash for which matches(entry) holds, or
  // else make()'s entry appended (appended set) where the probe ended, or null when the table is
  // full and cannot grow. make runs only for an entry that is appended.
  template <typename Matches, typename Make>
  Entry* FindOrAppend(PVHashCode hash, Matches matches, Make make, bool& appended) {
    appended = false;
    if (fCount == fCapacity) {
      if (Entry* present = Find(hash, matches)) return present;
      // Room first: the references make() takes would be lost to a growth that throws.
      if (!Grow()) return nullptr;
    }
    const size_t mask = fSlotCount - 1;
    const PVHashCode mixed = PlaceHash(hash);
    const uint64_t tag = TagOf(mixed);
    size_t i = mixed & mask;
    for (; fSlots[i] != 0; i = (i + 1) & mask) {
      if ((fSlots[i] & kTagMask) != tag) continue;
      Entry& entry = fEntries[(fSlots[i] & kIndexMask) - 1];
      if (entry.hash == hash && matches(static_cast<const Entry&>(entry))) return &entry;
    }
    Entry& added = fEntries[fCount];
    added = make();
    fSlots[i] = tag | static_cast<uint64_t>(fCount + 1);
    ++fCount;
    appended = true;
    return &added;
  }

  // The sum of the mixed hashes of all entries: the same for any insertion order, and, as it
  // enters the containers' own hashes, without the process's key.
  PVHashCode HashSum() const {
    PVHashCode sum = 0;
    for (PVIndex i = 0; i < fCount; ++i) sum += MixHash(fEntries[i].hash);
    return sum;
  }

  // How far each entry sits from the slot its hash chooses (0: in that slot).
  PVHashIndexProbes Probes() const {
    PVHashIndexProbes probes{fCount, 0, 0};
    const size_t mask = fSlotCount - 1;
    for (size_t i = 0; i < fSlotCount; ++i) {
      if (fSlots[i] == 0) continue;
      const Entry& entry = fEntries[(fSlots[i] & kIndexMask) - 1];
      const auto distance = static_cast<PVIndex>((i - (PlaceHash(entry.hash) & mask)) & mask);
      probes.total += distance;
      if (distance > probes.longest) probes.longest = distance;
    }
    return probes;
  }

 private:
  // A heap table's first allocation: saves the first few doublings.
  static constexpr PVIndex kMinGrowth = 8;

  // A power of two, at least 4/3 of capacity: the index is never more than three quarters
  // full, and has at least one empty slot, so every probe ends.
  static size_t SlotCountFor(PVIndex capacity) {
    const size_t needed = static_cast<size_t>(capacity) + static_cast<size_t>(capacity) / 3 + 1;
    size_t slots = 4;
    while (slots < needed) slots *= 2;
    return slots;
  }
  static constexpr uint64_t kIndexMask = 0xFFFFFFFFu;
  static constexpr uint64_t kTagMask = ~kIndexMask;
  // The callbacks' hashes may be weak (pointers, 32-bit string hashes) and are placed through
  // PlaceHash: its low bits choose the slot, its high bits are the tag.
  static uint64_t TagOf(PVHashCode mixed) { return mixed & kTagMask; }

  // Room for one more entry in a heap table; false for an inline one, or one at
  // kMaxContainerCount.
  [[gnu::noinline]] bool Grow() {
    if (!fOwnsStorage || fCapacity >= kMaxContainerCount) return false;
    PVIndex grown = fCapacity < kMinGrowth ? kMinGrowth : fCapacity * 2;
    if (grown > kMaxContainerCount) grown = kMaxContainerCount;
    Reserve(grown);
    return true;
  }

  void Insert(PVHashCode hash, PVIndex index) {
    const size_t mask = fSlotCount - 1;
    const PVHashCode mixed = PlaceHash(hash);
    size_t i = mixed & mask;
    while (fSlots[i] != 0) i = (i + 1) & mask;
    fSlots[i] = TagOf(mixed) | static_cast<uint64_t>(index + 1);
  }

  void Reindex(size_t slotCount) {
    auto* slots =
        static_cast<uint64_t*>(::operator new(slotCount * sizeof(uint64_t)));  // may throw: first
    ::operator delete(fSlots);
    fSlots = slots;
    std::memset(fSlots, 0, slotCount * sizeof(uint64_t));
    fSlotCount = slotCount;
    for (PVIndex i = 0; i < fCount; ++i) Insert(fEntries[i].hash, i);
  }

  Entry* fEntries = nullptr;
  uint64_t* fSlots = nullptr;
  PVIndex fCount = 0;
  PVIndex fCapacity = 0;
  size_t fSlotCount = 0;
  bool fOwnsStorage = false;
};

}  // namespace pv
