// The process-wide string table behind TPVStringUniquer.
//
// Keys are TPVUTF8Key records over private copies of the bytes; they are allocated once per
// distinct byte string and never freed, like the strings they map to. A look-up builds its key
// on the stack over the caller's bytes, so a hit allocates nothing.
#include "stream/string_uniquer.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.h"

TPVStringUniquerImp* TPVStringUniquer::sStringUniquer = nullptr;
pthread_once_t TPVStringUniquer::createOnce = PTHREAD_ONCE_INIT;

TPVStringUniquer::TPVStringUniquer() : fImp(GetStringUniquer()) {}

const PVString* TPVStringUniquer::GetUniqueString(const unsigned char* bytes, unsigned long length) const {
  return fImp->GetUniqueString(bytes, length);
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

// The table's lock: held for one look-up (and, on a miss, one string's creation), so a waiter
// spins briefly before it sleeps; a semaphore would put every contended waiter to sleep.
pthread_mutex_t* CreateTableLock() {
  static pthread_mutex_t lock;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return &lock;
}

}  // namespace

const PVString* TPVStringUniquerImp::GetUniqueString(const unsigned char* bytes, unsigned long length) const {
  if (bytes == nullptr || length == 0) return nullptr;

  static const PVDictionaryKeyCallBacks UTF8KeyCallBacks = {0, nullptr, nullptr, utf8CopyDescription, utf8Equal,
                                                            utf8Hash};
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  static pthread_mutex_t* sUniqueStringLock = nullptr;
  static PVDictionary* sUniqueStringTable = nullptr;
  pthread_once(&once, [] {
    sUniqueStringLock = CreateTableLock();
    sUniqueStringTable = PVDictionaryCreateMutable(0, &UTF8KeyCallBacks, &kPVTypeDictionaryValueCallBacks);
  });

  const PVString*& recent = tRecentStrings[RecentSlot(bytes, length)];
  if (recent && SameBytes(recent, bytes, length)) return recent;

  pthread_mutex_lock(sUniqueStringLock);
  const PVString* result = nullptr;
  const TPVUTF8Key probe = {bytes, length};
  const void* found = nullptr;
  if (PVDictionaryGetValueIfPresent(sUniqueStringTable, &probe, &found)) {
    result = static_cast<const PVString*>(found);
  } else if (TPVUTF8Key* key = CopyKey(bytes, length)) {
    const PVString* string =
        PVStringCreateWithBytes(bytes, static_cast<PVIndex>(length), kPVStringEncodingUTF8, false);
    if (string != nullptr) {
      PVDictionaryAddValue(sUniqueStringTable, key, string);
      PVRelease(string);  // the table's reference keeps it alive
      result = string;
    } else {
      PVLog(kPVLogLevelError, "string %s (length %d : %d) could not be converted to PVString!",
            reinterpret_cast<const char*>(bytes), static_cast<int>(length),
            static_cast<int>(std::strlen(reinterpret_cast<const char*>(bytes))));
      std::free(key);
    }
  }
  pthread_mutex_unlock(sUniqueStringLock);
  if (result && PVStringGetCStringPtr(result)) recent = result;
  return result;
}
