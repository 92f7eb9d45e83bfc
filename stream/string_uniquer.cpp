// The process-wide string table behind TPVStringUniquer.
//
// Keys are TPVUTF8Key records over private copies of the bytes; they are allocated once per
// distinct byte string and never freed, like the strings they map to. A look-up builds its key
// on the stack over the caller's bytes, so a hit allocates nothing.
#include "stream/string_uniquer.h"

#include <pthread.h>
#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.h"
#include "stream/string_uniquer_testing.h"

TPVStringUniquerImp* TPVStringUniquer::sStringUniquer = nullptr;
pthread_once_t TPVStringUniquer::createOnce = PTHREAD_ONCE_INIT;

TPVStringUniquer::TPVStringUniquer() : fImp(GetStringUniquer()) {}

const PVString* TPVStringUniquer::GetUniqueString(const unsigned char* bytes, unsigned long length) const {
  return fImp->GetUniqueString(bytes, length);
}

const PVString* TPVStringUniquer::CopyUniqueString(const unsigned char* bytes, unsigned long length) const {
  return fImp->CopyUniqueString(bytes, length);
}

void TPVStringUniquer::CreateStringUniquer(void* /*context*/) { sStringUniquer = new TPVStringUniquerImp; }

TPVStringUniquerImp* TPVStringUniquer::GetStringUniquer() {
  pthread_once(&createOnce, [] { CreateStringUniquer(nullptr); });
  return sStringUniquer;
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
    if (sodium_init() < 0) std::abort();  // libsodium aborts the same way when it has no randomness
    randombytes_buf(key.bytes, sizeof key.bytes);
    return key;
  }();
  return sKey;
}

}  // namespace

PVHashCode utf8KeyedHash(const void* key) {
  const auto* k = static_cast<const TPVUTF8Key*>(key);
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, k->bytes, k->length, PlacementKey().bytes);
  PVHashCode hash;
  static_assert(sizeof hash == sizeof out);
  std::memcpy(&hash, out, sizeof hash);
  return hash;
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

// A key and its private copy of the bytes (zero-terminated) in one block, or null.
TPVUTF8Key* CopyKey(const unsigned char* bytes, unsigned long length) {
  if (length > SIZE_MAX - sizeof(TPVUTF8Key) - 1) return nullptr;
  void* block = std::malloc(sizeof(TPVUTF8Key) + length + 1);
  if (block == nullptr) return nullptr;
  auto* copy = static_cast<unsigned char*>(block) + sizeof(TPVUTF8Key);
  std::memcpy(copy, bytes, length);
  copy[length] = 0;
  auto* key = static_cast<TPVUTF8Key*>(block);
  key->bytes = copy;
  key->length = length;
  return key;
}

// The strings this thread met last, by a cheap hash of the bytes: dictionary keys and styles
// repeat in every record, and a hit here skips the lock, the table's hash and its probe. Only
// ASCII strings are kept, as their own bytes tell whether they match; every string lives as
// long as the table, so the pointers never dangle.
constexpr size_t kRecentSlots = 64;
thread_local const PVString* tRecentStrings[kRecentSlots];

// Whole loads only: bytes copied one by one into a word that is then read as a whole would
// stall the load behind the stores.
size_t RecentSlot(const unsigned char* bytes, unsigned long length) {
  uint64_t head = 0, tail = 0;
  if (length >= 8) {
    std::memcpy(&head, bytes, 8);
    std::memcpy(&tail, bytes + length - 8, 8);
  } else if (length >= 4) {
    uint32_t first, last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + length - 4, 4);
    head = first;
    tail = last;
  } else {
    head = bytes[0] | uint64_t{bytes[length / 2]} << 8 | uint64_t{bytes[length - 1]} << 16;
  }
  const uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ length) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<size_t>(mixed >> 58);  // the top 6 bits: kRecentSlots is 64
}

bool SameBytes(const PVString* string, const unsigned char* bytes, unsigned long length) {
  const char* ascii = PVStringGetCStringPtr(string);
  return ascii && static_cast<unsigned long>(PVStringGetLength(string)) == length &&
         std::memcmp(ascii, bytes, length) == 0;
}

// The bound of the table. Strings from every peer of the process are entered for good, so
// without one a peer could fill the process's memory with names one distinct string at a time.
// A process that reads the fonts of a large system meets some 10^5 distinct strings.
constexpr PVIndex kMaxTableEntries = PVIndex{1} << 20;  // ten times that; the index stays at 16 MiB
// Key bytes of all entries (the strings hold as much again): room for the million entries at an
// average of 64 bytes, while a peer of long strings reaches it after a few thousand. A string
// that would pass it is not entered.
constexpr size_t kMaxTableBytes = size_t{64} << 20;

// The table and what guards it, made once for the process.
struct TTable {
  pthread_mutex_t lock;
  PVDictionary* strings;  // TPVUTF8Key -> PVString
  size_t bytes = 0;       // the key bytes of all entries
  PVIndex maxEntries = kMaxTableEntries;
  size_t maxBytes = kMaxTableBytes;
  std::atomic<bool> reportedFull{false};

  // Whether an entry of length more key bytes would pass the bound.
  bool Full(unsigned long length) const {
    return PVDictionaryGetCount(strings) >= maxEntries || bytes >= maxBytes || length > maxBytes - bytes;
  }
};

// The table's lock: held for one look-up (and, on a miss, one string's creation), so a waiter
// spins briefly before it sleeps; a semaphore would put every contended waiter to sleep.
void CreateTableLock(pthread_mutex_t* lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

TTable* sUniqueStringTable = nullptr;

TTable& Table() {
  static const PVDictionaryKeyCallBacks UTF8KeyCallBacks = {0, nullptr, nullptr, utf8CopyDescription, utf8Equal,
                                                            utf8KeyedHash};
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    static TTable table;
    CreateTableLock(&table.lock);
    table.strings = PVDictionaryCreateMutable(0, &UTF8KeyCallBacks, &kPVTypeDictionaryValueCallBacks);
    sUniqueStringTable = &table;
  });
  return *sUniqueStringTable;
}

const PVString* CreateString(const unsigned char* bytes, unsigned long length) {
  const PVString* string = PVStringCreateWithBytes(bytes, static_cast<PVIndex>(length), kPVStringEncodingUTF8, false);
  if (string == nullptr) {
    PVLog(kPVLogLevelError, "string %s (length %d : %d) could not be converted to PVString!",
          reinterpret_cast<const char*>(bytes), static_cast<int>(length),
          static_cast<int>(std::strlen(reinterpret_cast<const char*>(bytes))));
  }
  return string;
}

// The table's string for the bytes (borrowed), or, once the table is full and does not hold
// them, a new string that is not entered (owned by the caller, with owned set) when
// makeUnentered, else null. Null also when the bytes make no string.
const PVString* Look(const unsigned char* bytes, unsigned long length, bool makeUnentered, bool& owned) {
  owned = false;
  if (bytes == nullptr || length == 0) return nullptr;
  // Only strings of the table are ever cached, so a hit here needs no look at the table.
  const PVString*& recent = tRecentStrings[RecentSlot(bytes, length)];
  if (recent && SameBytes(recent, bytes, length)) return recent;

  TTable& table = Table();

  pthread_mutex_lock(&table.lock);
  const PVString* result = nullptr;
  bool full = false;
  const PVIndex maxEntries = table.maxEntries;
  const size_t maxBytes = table.maxBytes;
  const TPVUTF8Key probe = {bytes, length};
  const void* found = nullptr;
  if (PVDictionaryGetValueIfPresent(table.strings, &probe, &found)) {
    result = static_cast<const PVString*>(found);
  } else if (table.Full(length)) {
    full = true;
  } else if (TPVUTF8Key* key = CopyKey(bytes, length)) {
    if (const PVString* string = CreateString(bytes, length)) {
      PVDictionaryAddValue(table.strings, key, string);
      PVRelease(string);  // the table's reference keeps it alive
      table.bytes += length;
      result = string;
    } else {
      std::free(key);
    }
  }
  pthread_mutex_unlock(&table.lock);

  if (full) {
    if (!table.reportedFull.exchange(true)) {
      PVLog(kPVLogLevelError, "string table full (%lld strings, %zu bytes): new strings are no longer uniqued",
            static_cast<long long>(maxEntries), maxBytes);
    }
    if (!makeUnentered) return nullptr;
    owned = true;
    return CreateString(bytes, length);
  }
  if (result && PVStringGetCStringPtr(result)) recent = result;
  return result;
}

}  // namespace

const PVString* TPVStringUniquerImp::GetUniqueString(const unsigned char* bytes, unsigned long length) const {
  bool owned;
  return Look(bytes, length, false, owned);
}

const PVString* TPVStringUniquerImp::CopyUniqueString(const unsigned char* bytes, unsigned long length) const {
  bool owned;
  const PVString* string = Look(bytes, length, true, owned);
  return owned ? string : static_cast<const PVString*>(PVRetain(string));
}

TPVStringTableFigures QNGetStringTableFiguresForTesting() {
  TTable& table = Table();
  pthread_mutex_lock(&table.lock);
  const TPVStringTableFigures figures{PVDictionaryGetCount(table.strings), table.bytes,
                                      PVDictionaryGetProbesForTesting(table.strings)};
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
