// The process-wide string table behind TPVStringUniquer.
//
// Entries hold a TPVUTF8Key over a private copy of the bytes; they are allocated once per
// distinct byte string and never freed, like the strings they map to. A look-up builds its key
// on the stack over the caller's bytes, so a hit allocates nothing.
#include "stream/string_uniquer.h"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/process_static.h"
#include "platform/base/random_bytes.h"
#include "platform/log/log.h"
#include "stream/string_uniquer_testing.h"

TPVStringUniquerImp* TPVStringUniquer::sStringUniquer = nullptr;
pthread_once_t TPVStringUniquer::createOnce = PTHREAD_ONCE_INIT;

TPVStringUniquer::TPVStringUniquer() : fImp(GetStringUniquer()) {}

const PVString* TPVStringUniquer::GetUniqueString(const unsigned char* bytes,
                                                  unsigned long length) const {
  return fImp->GetUniqueString(bytes, length);
}

const PVString* TPVStringUniquer::CopyUniqueString(const unsigned char* bytes,
                                                   unsigned long length) const {
  return fImp->CopyUniqueString(bytes, length);
}

void TPVStringUniquer::CreateStringUniquer(void* /*context*/) {
  sStringUniquer = new TPVStringUniquerImp;
}

TPVStringUniquerImp* TPVStringUniquer::GetStringUniquer() {
  // Every string a decoder reads makes a uniquer: after the first, this is one load, no call.
  static TPVStringUniquerImp* const sMade = [] {
    pthread_once(&createOnce, [] { CreateStringUniquer(nullptr); });
    return sStringUniquer;
  }();
  return sMade;
}

uint32_t QNUTF8HashBytes(const unsigned char* bytes, unsigned long length) {
  uint32_t h = 0x9E3779B9u;
  unsigned long i = 0;
  for (; length - i >= 2; i += 2) {
    h += bytes[i];
    h = (h << 16) ^ h ^ (uint32_t{bytes[i + 1]} << 11);
    h += h >> 11;
  }
  if (i < length) {
    h += bytes[i];
    h ^= h << 11;
    h += h >> 17;
  }
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 2;
  h += h >> 15;
  h ^= h << 10;
  return h != 0 ? h : 0x80000000u;
}

PVHashCode utf8Hash(const void* key) {
  const auto* k = static_cast<const TPVUTF8Key*>(key);
  return QNUTF8HashBytes(k->bytes, k->length);
}

namespace {

struct TPlacementKey {
  unsigned char bytes[crypto_shorthash_KEYBYTES];
};

// The key of utf8KeyedHash: drawn on first use, the same for the rest of the process.
const TPlacementKey& PlacementKey() {
  static const TPlacementKey sKey = [] {
    TPlacementKey key;
    // Never aborts: a process that may use no randomness of the kernel still gets a key
    // (random_bytes.h says which).
    (void)pvbase::FillRandomBytes(key.bytes, sizeof key.bytes);
    return key;
  }();
  return sKey;
}

}  // namespace

namespace {

uint64_t Load64(const unsigned char* bytes) { return pvbase::LoadLittleEndian64(bytes); }
uint32_t Load32(const unsigned char* bytes) { return pvbase::LoadLittleEndian32(bytes); }

// The 1 to 7 bytes left after the whole words, as the low bytes of a little-endian word, read
// with whole loads (overlapping ones where fewer than a load's bytes are left).
uint64_t TailWord(const unsigned char* bytes, unsigned long length, unsigned long left) {
  if (length >= 8) return Load64(bytes + length - 8) >> (8 * (8 - left));
  const unsigned char* tail = bytes + length - left;
  if (left >= 4) return Load32(tail) | uint64_t{Load32(tail + left - 4)} << (8 * (left - 4));
  return tail[0] | uint64_t{tail[left / 2]} << (8 * (left / 2)) |
         uint64_t{tail[left - 1]} << (8 * (left - 1));
}

}  // namespace

template <int kCompressionRounds, int kFinalRounds>
uint64_t QNSipHash(const unsigned char key[16], const unsigned char* bytes, unsigned long length) {
  const uint64_t k0 = Load64(key), k1 = Load64(key + 8);
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  const auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      v0 += v1;
      v1 = std::rotl(v1, 13) ^ v0;
      v0 = std::rotl(v0, 32);
      v2 += v3;
      v3 = std::rotl(v3, 16) ^ v2;
      v0 += v3;
      v3 = std::rotl(v3, 21) ^ v0;
      v2 += v1;
      v1 = std::rotl(v1, 17) ^ v2;
      v2 = std::rotl(v2, 32);
    }
  };
  const auto absorb = [&](uint64_t word) {
    v3 ^= word;
    rounds(kCompressionRounds);
    v0 ^= word;
  };
  const unsigned long words = length / 8, left = length % 8;
  for (unsigned long i = 0; i < words; ++i) absorb(Load64(bytes + 8 * i));
  absorb(uint64_t{length} << 56 | (left != 0 ? TailWord(bytes, length, left) : 0));
  v2 ^= 0xff;
  rounds(kFinalRounds);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t QNSipHash24ForTesting(const unsigned char key[16], const unsigned char* bytes,
                               unsigned long length) {
  return QNSipHash<2, 4>(key, bytes, length);
}

// SipHash-1-3: the same keyed construction with fewer rounds, which still leaves the placement
// unknown to whoever does not hold the key; table keys are short, so the rounds are the cost.
PVHashCode utf8KeyedHash(const void* key) {
  static_assert(sizeof(TPlacementKey) == 16 && sizeof(PVHashCode) == 8);
  const auto* k = static_cast<const TPVUTF8Key*>(key);
  return QNSipHash<1, 3>(PlacementKey().bytes, k->bytes, k->length);
}

bool utf8Equal(const void* a, const void* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  const auto* x = static_cast<const TPVUTF8Key*>(a);
  const auto* y = static_cast<const TPVUTF8Key*>(b);
  return x->length == y->length && std::memcmp(x->bytes, y->bytes, x->length) == 0;
}

const PVString* utf8CopyDescription(const void* key) {
  const auto* k = static_cast<const TPVUTF8Key*>(key);
  return PVStringCreateWithFormat("[%s]", reinterpret_cast<const char*>(k->bytes));
}

namespace {

// The strings this thread met last, by a cheap hash of the bytes: dictionary keys and styles
// repeat in every record, and a hit here skips the lock, the table's hash and its probe. Only
// ASCII strings are kept, as their own bytes tell whether they match; every string lives as
// long as the table, so the pointers never dangle. Each slot keeps, beside its string, the
// length and the two words its hash is taken from, which hold every byte of a string of up to
// kWholeRecentKey bytes: a look-up of such a string is answered by the slot alone, without
// loading the string's line, and one whose slot holds another string (a name met once per
// graph) passes it the same way.
constexpr int kRecentSlotBits = 9;
constexpr size_t kRecentSlots = size_t{1} << kRecentSlotBits;
constexpr unsigned long kWholeRecentKey = 16;
// The words a slot knows its string by: up to 3 bytes, the first, middle and last byte; up to 7,
// the first and the last four; else the first and the last eight (overlapping when shorter
// than 16).
struct TRecentKey {
  uint64_t head;
  uint64_t tail;
};
struct TRecent {
  const PVString* string;
  unsigned long length;  // 0: an empty slot, which no look-up's length matches
  TRecentKey key;
};
constinit thread_local TRecent tRecentStrings[kRecentSlots] = {};

// Whole loads only: bytes copied one by one into a word that is then read as a whole would
// stall the load behind the stores.
TRecentKey RecentKey(const unsigned char* bytes, unsigned long length) {
  TRecentKey key{0, 0};
  if (length >= 8) {
    std::memcpy(&key.head, bytes, 8);
    std::memcpy(&key.tail, bytes + length - 8, 8);
  } else if (length >= 4) {
    uint32_t first, last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + length - 4, 4);
    key.head = first;
    key.tail = last;
  } else {
    key.head = bytes[0] | uint64_t{bytes[length / 2]} << 8 | uint64_t{bytes[length - 1]} << 16;
  }
  return key;
}
size_t RecentSlot(const TRecentKey& key, unsigned long length) {
  const uint64_t mix =
      (key.head ^ (key.tail * 0x9E3779B97F4A7C15ULL) ^ length) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<size_t>(mix >> (64 - kRecentSlotBits));
}

// Whether the length bytes (one to two words of Word) at x and y are equal: the first and the
// last word of each side, which overlap when length is under two words.
template <typename Word>
bool EqualEnds(const unsigned char* x, const unsigned char* y, unsigned long length) {
  Word x0, x1, y0, y1;
  std::memcpy(&x0, x, sizeof(Word));
  std::memcpy(&x1, x + length - sizeof(Word), sizeof(Word));
  std::memcpy(&y0, y, sizeof(Word));
  std::memcpy(&y1, y + length - sizeof(Word), sizeof(Word));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Whether length bytes at a and b are equal; a key of up to 32 bytes (most names of fonts) is
// compared in fixed-size loads from each side (which may overlap), without a call.
bool EqualBytes(const void* a, const void* b, unsigned long length) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  if (length > 16 && length <= 32) {  // the first 16 bytes and the last 16
    return EqualEnds<uint64_t>(x, y, 16) &&
           EqualEnds<uint64_t>(x + length - 16, y + length - 16, 16);
  }
  if (length >= 8 && length <= 16) return EqualEnds<uint64_t>(x, y, length);
  if (length >= 4 && length < 8) return EqualEnds<uint32_t>(x, y, length);
  if (length < 4) {  // the first, middle and last byte are every byte
    return length == 0 ||
           (x[0] == y[0] && x[length / 2] == y[length / 2] && x[length - 1] == y[length - 1]);
  }
  return std::memcmp(x, y, length) == 0;
}

bool SameBytes(const PVString* string, const unsigned char* bytes, unsigned long length) {
  const char* ascii = PVStringGetCStringPtr(string);
  return ascii && static_cast<unsigned long>(PVStringGetLength(string)) == length &&
         EqualBytes(ascii, bytes, length);
}

// The bound of the table. Strings from every peer of the process are entered for good, so
// without one a peer could fill the process's memory with names one distinct string at a time.
// A process that reads the fonts of a large system meets some 10^5 distinct strings.
constexpr PVIndex kMaxTableEntries = PVIndex{1} << 20;  // ten times that; the index stays at 16 MiB
// Key bytes of all entries (the strings hold as much again): room for the million entries at an
// average of 64 bytes, while a peer of long strings reaches it after a few thousand. A string
// that would pass it is not entered.
constexpr size_t kMaxTableBytes = size_t{64} << 20;

// One entry of a string that is not all ASCII: its key (first, so that a key pointer is an entry
// pointer), its placement hash and its string, with the key's bytes behind it. Made once per
// distinct byte string, never freed. An ASCII string needs none: its own 8-bit storage is its
// UTF-8 bytes, so the index files the string itself and a look-up reads no line besides the
// string's, which the caller's retain reads anyway.
struct TEntry {
  TPVUTF8Key key;
  PVHashCode hash;  // utf8KeyedHash of the key
  const PVString* string;
};

// The index by placement hash: open addressing with linear probing, never more than half full,
// so that every probe ends at an empty slot. A slot holds an address in its low 48 bits (user-space
// addresses fit) and the top 16 bits of its hash above them, so that a probe passes other
// entries without loading them. The address is a TEntry's, or, with its lowest bit set, an ASCII
// string's (both are allocations, aligned to more than 2). Slots are filled once, with a release
// store, and never change.
struct TIndex {
  size_t mask;  // slots - 1; slots is a power of two
  std::atomic<uint64_t>* slots;
  const TIndex* previous;  // the index this one replaced, kept readable
};
constexpr size_t kFirstIndexSlots = 1024;
constexpr int kTagShift = 48;
constexpr uint64_t kAddressMask = (uint64_t{1} << kTagShift) - 1;
constexpr uint64_t kStringBit = 1;

uint64_t SlotOf(const void* address, bool isString, PVHashCode hash) {
  assert((reinterpret_cast<uintptr_t>(address) & ~kAddressMask) == 0 &&
         (reinterpret_cast<uintptr_t>(address) & kStringBit) == 0);
  return (hash >> kTagShift) << kTagShift | reinterpret_cast<uintptr_t>(address) |
         (isString ? kStringBit : 0);
}
bool IsStringSlot(uint64_t slot) { return (slot & kStringBit) != 0; }
const TEntry* EntryOf(uint64_t slot) {
  return reinterpret_cast<const TEntry*>(slot & kAddressMask);
}
const PVString* StringOf(uint64_t slot) {
  return IsStringSlot(slot) ? reinterpret_cast<const PVString*>(slot & kAddressMask & ~kStringBit)
                            : EntryOf(slot)->string;
}

// The placement hash of what a slot files: kept in an entry, computed again for a string (only
// when the index grows, and for the test figures).
PVHashCode HashOf(uint64_t slot) {
  if (!IsStringSlot(slot)) return EntryOf(slot)->hash;
  const PVString* string = StringOf(slot);
  const TPVUTF8Key key{reinterpret_cast<const unsigned char*>(PVStringGetCStringPtr(string)),
                       static_cast<unsigned long>(PVStringGetLength(string))};
  return utf8KeyedHash(&key);
}

// The table and what guards it, made once for the process. A look-up of a string the table
// holds takes no lock: it reads the index as last published (acquire), in which every entry it
// finds is complete. Insertions and growth happen under the lock. A grown index is published
// in place of the old one, and the old one is kept (all of them together are smaller than the
// newest), so a reader still probing it reads valid slots; what it does not find there it looks
// for again under the lock.
struct TTable {
  TTable();

  pthread_mutex_t lock;
  std::atomic<const TIndex*> index{nullptr};
  PVIndex entries = 0;    // strings filed; guarded by lock
  // Every entry, untagged: the slots hide their addresses from a leak checker (the strings are
  // held by the permanent values). Guarded by lock.
  std::vector<const TEntry*> all;
  size_t bytes = 0;       // the key bytes of all strings filed; guarded by lock
  PVIndex maxEntries = kMaxTableEntries;
  size_t maxBytes = kMaxTableBytes;
  std::atomic<bool> reportedFull{false};

  // Whether a string of length more key bytes would pass the bound.
  bool Full(unsigned long length) const {
    return entries >= maxEntries || bytes >= maxBytes || length > maxBytes - bytes;
  }

  // The string for the key, in the index as last published; null when it holds none. Any thread.
  const PVString* Find(const TPVUTF8Key& key, PVHashCode hash) const {
    const TIndex* in = index.load(std::memory_order_acquire);
    const uint64_t tag = hash >> kTagShift;
    for (size_t i = hash & in->mask;; i = (i + 1) & in->mask) {
      const uint64_t slot = in->slots[i].load(std::memory_order_acquire);
      if (slot == 0) return nullptr;
      if (slot >> kTagShift != tag) continue;
      if (IsStringSlot(slot)) {
        const PVString* string = StringOf(slot);
        if (SameBytes(string, key.bytes, key.length)) return string;
      } else if (const TEntry* entry = EntryOf(slot);
                 entry->key.length == key.length &&
                 EqualBytes(entry->key.bytes, key.bytes, key.length)) {
        return entry->string;
      }
    }
  }

  // Files a complete slot; under the lock.
  void Insert(uint64_t slot, PVHashCode hash) {
    const TIndex* in = index.load(std::memory_order_relaxed);
    if (static_cast<size_t>(entries + 1) > (in->mask + 1) / 2) in = Grow(in);
    Place(*in, slot, hash, std::memory_order_release);
    ++entries;
  }

  static void Place(const TIndex& in, uint64_t slot, PVHashCode hash, std::memory_order order) {
    size_t i = hash & in.mask;
    while (in.slots[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & in.mask;
    in.slots[i].store(slot, order);
  }

  static TIndex* MakeIndex(size_t slots, const TIndex* previous) {
    return new TIndex{slots - 1, new std::atomic<uint64_t>[slots](), previous};
  }

  // Twice the slots, every entry placed again, then published; under the lock.
  const TIndex* Grow(const TIndex* old) {
    TIndex* grown = MakeIndex(2 * (old->mask + 1), old);
    for (size_t i = 0; i <= old->mask; ++i) {
      if (const uint64_t slot = old->slots[i].load(std::memory_order_relaxed)) {
        Place(*grown, slot, HashOf(slot), std::memory_order_relaxed);
      }
    }
    index.store(grown, std::memory_order_release);
    return grown;
  }

  // How far entries sit from the slot their hash chooses; under the lock.
  PVHashIndexProbes Probes() const {
    const TIndex* in = index.load(std::memory_order_relaxed);
    PVHashIndexProbes probes{entries, 0, 0};
    for (size_t i = 0; i <= in->mask; ++i) {
      if (const uint64_t slot = in->slots[i].load(std::memory_order_relaxed)) {
        const auto distance = static_cast<PVIndex>((i - (HashOf(slot) & in->mask)) & in->mask);
        probes.total += distance;
        probes.longest = std::max(probes.longest, distance);
      }
    }
    return probes;
  }
};

// The table's lock: held for one insertion (and the string's creation), so a waiter spins
// briefly before it sleeps; a semaphore would put every contended waiter to sleep.
void CreateTableLock(pthread_mutex_t* lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

TTable::TTable() {
  CreateTableLock(&lock);
  index.store(MakeIndex(kFirstIndexSlots, nullptr), std::memory_order_release);
}

// Made on the first call from any thread; a later call finds it with no call. Never destroyed:
// its strings live until the process ends.
TTable& Table() {
  static pvbase::TProcessStatic<TTable> sUniqueStringTable;
  return *sUniqueStringTable;
}

const PVString* CreateString(const unsigned char* bytes, unsigned long length) {
  const PVString* string =
      PVStringCreateWithBytes(bytes, static_cast<PVIndex>(length), kPVStringEncodingUTF8, false);
  if (string == nullptr) {
    PVLog(kPVLogLevelError, "string %s (length %d : %d) could not be converted to PVString!",
          reinterpret_cast<const char*>(bytes), static_cast<int>(length),
          static_cast<int>(std::strlen(reinterpret_cast<const char*>(bytes))));
  }
  return string;
}

// An entry with its private copy of the bytes (zero-terminated) in one block, or null.
TEntry* MakeEntry(const TPVUTF8Key& key, PVHashCode hash, const PVString* string) {
  if (key.length > SIZE_MAX - sizeof(TEntry) - 1) return nullptr;
  void* block = std::malloc(sizeof(TEntry) + key.length + 1);
  if (block == nullptr) return nullptr;
  auto* copy = static_cast<unsigned char*>(block) + sizeof(TEntry);
  std::memcpy(copy, key.bytes, key.length);
  copy[key.length] = 0;
  return new (block) TEntry{{copy, key.length}, hash, string};
}

// A look-up that the index did not answer: under the lock, the index as it is now, then a new
// string filed, or past the bound the string alone (see Look).
const PVString* Enter(TTable& table, const TPVUTF8Key& probe, PVHashCode hash, bool makeUnentered,
                      bool& owned) {
  pthread_mutex_lock(&table.lock);
  const PVString* result = nullptr;
  bool full = false;
  const PVIndex maxEntries = table.maxEntries;
  const size_t maxBytes = table.maxBytes;
  if (const PVString* found = table.Find(probe, hash)) {
    result = found;  // entered by another thread since the look-up without the lock
  } else if (table.Full(probe.length)) {
    full = true;
  } else if (const PVString* string = CreateString(probe.bytes, probe.length)) {
    uint64_t slot = 0;
    if (PVStringGetCStringPtr(string) != nullptr) {
      slot = SlotOf(string, true, hash);
    } else if (const TEntry* entry = MakeEntry(probe, hash, string)) {
      table.all.push_back(entry);
      slot = SlotOf(entry, false, hash);
    }
    if (slot != 0) {
      // The string's one reference is the table's. Its count is kept per thread from here on,
      // as every thread that resurrects it retains and releases it.
      PVMakePermanent(string);
      table.Insert(slot, hash);
      table.bytes += probe.length;
      result = string;
    } else {
      PVRelease(string);
    }
  }
  pthread_mutex_unlock(&table.lock);

  if (full) {
    if (!table.reportedFull.exchange(true)) {
      PVLog(kPVLogLevelError,
            "string table full (%lld strings, %zu bytes): new strings are no longer uniqued",
            static_cast<long long>(maxEntries), maxBytes);
    }
    if (!makeUnentered) return nullptr;
    owned = true;
    return CreateString(probe.bytes, probe.length);
  }
  return result;
}

// Look for the bytes that the thread's recent strings do not hold: the table, and under its lock
// a new entry. recent is the slot the bytes' key chose, given the string found when it is ASCII.
[[gnu::noinline]] const PVString* LookInTable(const unsigned char* bytes, unsigned long length,
                                              bool makeUnentered, bool terminated, bool& owned,
                                              const TRecentKey& key, TRecent& recent) {
  TTable& table = Table();
  const TPVUTF8Key probe = {bytes, length};
  const PVHashCode hash = utf8KeyedHash(&probe);
  const PVString* result = nullptr;
  if (const PVString* found = table.Find(probe, hash)) {
    result = found;
  } else if (terminated) {
    result = Enter(table, probe, hash, makeUnentered, owned);
    if (owned) return result;
  } else {
    // A string is made (and its failure logged) from zero-terminated bytes.
    const std::unique_ptr<unsigned char[]> copy(new unsigned char[length + 1]);
    std::memcpy(copy.get(), bytes, length);
    copy[length] = 0;
    result = Enter(table, TPVUTF8Key{copy.get(), length}, hash, makeUnentered, owned);
    if (owned) return result;
  }
  if (result && PVStringGetCStringPtr(result)) recent = TRecent{result, length, key};
  return result;
}

// The table's string for the bytes (borrowed), or, once the table is full and does not hold
// them, a new string that is not entered (owned by the caller, with owned set) when
// makeUnentered, else null. Null also when the bytes make no string. Unless terminated,
// bytes[length] need not be 0. A hit in the recent strings is answered inline, by the caller.
inline const PVString* Look(const unsigned char* bytes, unsigned long length, bool makeUnentered,
                            bool terminated, bool& owned) {
  owned = false;
  if (bytes == nullptr || length == 0) return nullptr;
  // Only strings of the table are ever cached, so a hit here needs no look at the table.
  const TRecentKey key = RecentKey(bytes, length);
  TRecent& recent = tRecentStrings[RecentSlot(key, length)];
  if (recent.length == length && recent.key.head == key.head && recent.key.tail == key.tail &&
      (length <= kWholeRecentKey || SameBytes(recent.string, bytes, length))) {
    return recent.string;
  }
  return LookInTable(bytes, length, makeUnentered, terminated, owned, key, recent);
}

}  // namespace

const PVString* TPVStringUniquerImp::GetUniqueString(const unsigned char* bytes,
                                                     unsigned long length) const {
  bool owned;
  return Look(bytes, length, false, true, owned);
}

const PVString* TPVStringUniquerImp::CopyUniqueString(const unsigned char* bytes,
                                                      unsigned long length) const {
  bool owned;
  const PVString* string = Look(bytes, length, true, false, owned);
  return owned ? string : static_cast<const PVString*>(PVRetain(string));
}

TPVStringTableFigures QNGetStringTableFiguresForTesting() {
  TTable& table = Table();
  pthread_mutex_lock(&table.lock);
  const TPVStringTableFigures figures{table.entries, table.bytes, table.Probes()};
  pthread_mutex_unlock(&table.lock);
  return figures;
}

void QNSetStringTableBoundsForTesting(PVIndex entries, size_t bytes) {
  TTable& table = Table();
  pthread_mutex_lock(&table.lock);
  table.maxEntries = entries < 0 ? kMaxTableEntries : entries;
  table.maxBytes = bytes == 0 ? kMaxTableBytes : bytes;
  table.reportedFull = false;
  pthread_mutex_unlock(&table.lock);
}
