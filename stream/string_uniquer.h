// The process-wide string table: equal UTF-8 byte strings resurrect to one PVString.
//
// Entries are only added and live until the process ends. The table is bounded
// (string_uniquer.cpp): once full, strings it does not hold yet are made afresh on each
// look-up, equal by value but not one object, and the platform log says so once. Any thread.
#pragma once

#include <pthread.h>

#include "platform/value/value.h"

class TPVStringUniquerImp;

class TPVStringUniquer {
 public:
  TPVStringUniquer();
  // The one string for the length UTF-8 bytes at bytes (bytes[length] must be 0), or null
  // for null bytes, length 0 or bytes that are not UTF-8, and for bytes the table does not hold
  // once it is full. Borrowed: the table keeps it alive.
  const PVString* GetUniqueString(const unsigned char* bytes, unsigned long length) const;
  // The same, as a new reference; once the table is full, a string of those bytes that is not
  // entered (and that the caller alone owns) instead of null. Here bytes need no terminating 0:
  // a decoder passes the bytes of the region in place.
  const PVString* CopyUniqueString(const unsigned char* bytes, unsigned long length) const;

  // The once-callback: makes the process-wide object. context is not used.
  static void CreateStringUniquer(void* context);

 private:
  // The process-wide object, made on the first call from any thread.
  static TPVStringUniquerImp* GetStringUniquer();

  TPVStringUniquerImp* fImp;
  static TPVStringUniquerImp* sStringUniquer;
  static pthread_once_t createOnce;
};

// Made once, never destroyed. A look-up of a string the table holds takes no lock and writes
// nothing shared: it reads an index that only grows, and the strings of the table are permanent
// values (PVMakePermanent), whose retains and releases stay in the calling thread's memory.
// Insertions run one at a time under the table's lock. In front of the table each thread keeps
// the few ASCII strings it met last, which a repeated key finds without hashing it.
class TPVStringUniquerImp {
 public:
  const PVString* GetUniqueString(const unsigned char* bytes, unsigned long length) const;
  const PVString* CopyUniqueString(const unsigned char* bytes, unsigned long length) const;
};

// The table's key functions. A key is a TPVUTF8Key: the table files strings by all their bytes.
// The table places its keys by utf8KeyedHash, SipHash-1-3 of the bytes under a key drawn once per
// process: utf8Hash is a fixed function that can be run backwards to make any number of strings
// of one hash. utf8Hash stays for those who need the fixed value.
struct TPVUTF8Key {
  const unsigned char* bytes;  // zero-terminated; may hold zero bytes before length
  unsigned long length;
};
PVHashCode utf8Hash(const void* key);
PVHashCode utf8KeyedHash(const void* key);
bool utf8Equal(const void* a, const void* b);
const PVString* utf8CopyDescription(const void* key);
// utf8Hash of length bytes; for a string without zero bytes it equals the hash of the
// zero-terminated string.
uint32_t QNUTF8HashBytes(const unsigned char* bytes, unsigned long length);
