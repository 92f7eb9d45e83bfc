// PVString: one allocation per string, the header followed by its code units. Text that is all
// ASCII is stored as zero-terminated 8-bit bytes, anything else as UTF-16; the choice is made
// at creation, so an 8-bit string never holds a byte above 0x7F and a 16-bit string always
// holds at least one unit above it.
#include <cstring>
#include <new>

#include "platform/base/hex.h"
#include "platform/base/utf8.h"
#include "platform/value/object_memory_internal.h"
#include "platform/value/object_internal.h"
#include "platform/value/pv_constant_string.h"
#include "platform/value/pv_string.h"

namespace pv {
namespace {

// Longest string in code units: keeps every byte count derived from a length (3 bytes per
// unit in UTF-8, 2 per unit of storage, plus terminators) far from overflow.
constexpr PVIndex kMaxStringLength = INT64_MAX / 8;

struct StringImp : Object {
  // The object header's spare byte holds whether the storage is UTF-16, so that the header
  // keeps room for the hash at the size a constant string has.
  StringImp(PVIndex units, bool isWide) : Object(kPVStringTypeID), length(units) { spare = isWide; }
  // The shared empty string.
  constexpr explicit StringImp(int) : Object(kPVStringTypeID, kObjectImmortal, 0), length(0) {}

  PVIndex length;  // in UTF-16 code units
  // The string's hash once a first PVHash has computed it, 0 until then (a hash that comes out 0
  // is computed each time). Any thread may store it: every store writes the same value. Never
  // written for a shared constant, which may sit in read-only memory.
  mutable std::atomic<PVHashCode> knownHash{0};

  bool Wide() const {
    return spare != 0;
  }  // UTF-16 storage; otherwise 8-bit ASCII with a terminating zero
  // Valid for length units (plus the terminator when 8-bit). The empty string has no storage
  // behind its header and answers a static "".
  const char* Bytes() const { return length ? reinterpret_cast<const char*>(this + 1) : ""; }
  const uint16_t* Units() const { return reinterpret_cast<const uint16_t*>(this + 1); }
  char* StorageBytes() { return reinterpret_cast<char*>(this + 1); }
  uint16_t* StorageUnits() { return reinterpret_cast<uint16_t*>(this + 1); }
  uint16_t At(PVIndex i) const { return Wide() ? Units()[i] : static_cast<uint8_t>(Bytes()[i]); }
};
static_assert(sizeof(StringImp) % alignof(uint16_t) == 0, "units follow the header");
// Constant strings are read through StringImp too, so a new or reordered field here has to go
// together with TPVConstantStringLayout.
static_assert(sizeof(StringImp) == TPVConstantStringLayout::kHeaderSize && sizeof(Object) == 8 &&
                  kPVConstantStringFlags == kObjectImmortal,
              "a constant string is laid out as an 8-bit string that is a shared constant");

// Initialised at compile time, so static initialisers elsewhere can use the empty string whatever
// order they run in.
constinit StringImp sEmptyString{0};

// A bare cast with no check: the public functions call IsType before they use it.
const StringImp* Imp(const PVString* string) { return reinterpret_cast<const StringImp*>(string); }
const PVString* Public(const StringImp* imp) { return reinterpret_cast<const PVString*>(imp); }

// The bytes of storage behind the header of a string of units code units.
size_t StorageBytesFor(PVIndex units, bool wide) {
  return wide ? static_cast<size_t>(units) * 2 : static_cast<size_t>(units) + 1;
}

// A string of units code units, its storage uninitialised (the 8-bit terminator is written).
StringImp* Allocate(PVIndex units, bool wide) {
  void* memory = AllocateObject(sizeof(StringImp) + StorageBytesFor(units, wide));
  auto* imp = new (memory) StringImp(units, wide);
  if (!wide) imp->StorageBytes()[units] = '\0';
  return imp;
}

using pvbase::CombineSurrogates;
using pvbase::IsHighSurrogate;
using pvbase::IsLowSurrogate;
using pvbase::IsSurrogate;

// Expects a length from 1 to kMaxStringLength, which PVStringCreateWithBytes ensures; a zero
// length would create a second empty string beside the shared one. Returns null for malformed
// UTF-8.
const PVString* CreateFromUTF8(const uint8_t* bytes, PVIndex length) {
  PVIndex firstNonASCII = 0;
  while (firstNonASCII < length && bytes[firstNonASCII] < 0x80) ++firstNonASCII;
  if (firstNonASCII == length) {
    StringImp* imp = Allocate(length, false);
    std::memcpy(imp->StorageBytes(), bytes, static_cast<size_t>(length));
    return Public(imp);
  }
  // Validate and count first, so that the one allocation has its exact size.
  PVIndex units = firstNonASCII;
  // The ASCII prefix is already counted at one unit per byte, so counting resumes behind it. For
  // 61 F0 9F 98 80 62 the prefix gives 1, the four-byte sequence 2 and the last byte 1: four
  // units.
  for (PVIndex i = firstNonASCII; i < length;) {
    uint32_t c = 0;
    const int n = pvbase::DecodeUTF8(bytes + i, static_cast<size_t>(length - i), c);
    // Malformed input is found before anything is allocated, so there is nothing to free here.
    if (n == 0) return nullptr;
    units += c > 0xFFFF ? 2 : 1;
    i += n;
  }
  if (units > kMaxStringLength) return nullptr;
  StringImp* imp = Allocate(units, true);
  uint16_t* out = imp->StorageUnits();
  // Starts again at byte 0, because the ASCII prefix has to be widened as well. The decode result
  // needs no test: the first pass accepted these same bytes, so i advances each time.
  for (PVIndex i = 0; i < length;) {
    uint32_t c = 0;
    i += pvbase::DecodeUTF8(bytes + i, static_cast<size_t>(length - i), c);
    if (c > 0xFFFF) {
      *out++ = pvbase::HighSurrogateOf(c);
      *out++ = pvbase::LowSurrogateOf(c);
    } else {
      *out++ = static_cast<uint16_t>(c);
    }
  }
  return Public(imp);
}

// Comparing against what is left after location avoids a sum that could overflow: for length 3,
// the range {1, INT64_MAX} is tested as INT64_MAX <= 2. An empty range at the very end, such as
// {3, 0}, counts as inside.
bool RangeInside(const StringImp* imp, PVRange range) {
  return range.location >= 0 && range.length >= 0 && range.location <= imp->length &&
         range.length <= imp->length - range.location;
}

// UTF-8 of the whole string when every unit converts (no lone surrogate); false otherwise.
bool AppendUTF8(const StringImp* imp, std::string& out) {
  if (!imp->Wide()) {
    out.append(imp->Bytes(), static_cast<size_t>(imp->length));
    return true;
  }
  PVIndex needed = 0;
  const PVString* string = Public(imp);
  const PVRange all = PVRangeMake(0, imp->length);
  if (PVStringGetBytes(string, all, kPVStringEncodingUTF8, 0, false, nullptr, 0, &needed) !=
      imp->length) {
    return false;
  }
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(needed));
  PVStringGetBytes(string, all, kPVStringEncodingUTF8, 0, false,
                   reinterpret_cast<uint8_t*>(out.data() + start), needed, nullptr);
  return true;
}

void DestroyString(Object* object) {
  auto* imp = static_cast<StringImp*>(object);
  const size_t bytes = sizeof(StringImp) + StorageBytesFor(imp->length, imp->Wide());
  imp->~StringImp();
  FreeObjectOfSize(imp, bytes);
}

bool EqualString(const Object* a, const Object* b) {
  const auto* x = static_cast<const StringImp*>(a);
  const auto* y = static_cast<const StringImp*>(b);
  if (x->length != y->length) return false;
  const size_t n = static_cast<size_t>(x->length);
  if (!x->Wide() && !y->Wide()) return std::memcmp(x->Bytes(), y->Bytes(), n) == 0;
  if (x->Wide() && y->Wide()) return std::memcmp(x->Units(), y->Units(), n * 2) == 0;
  for (PVIndex i = 0; i < x->length; ++i) {
    if (x->At(i) != y->At(i)) return false;
  }
  return true;
}

// Over code units, so that equal text hashes alike whatever its storage.
PVHashCode ComputeStringHash(const StringImp* imp) {
  PVHashCode h = 0xcbf29ce484222325ULL;
  if (imp->Wide()) {
    const uint16_t* units = imp->Units();
    for (PVIndex i = 0; i < imp->length; ++i) h = (h ^ units[i]) * 0x100000001b3ULL;
  } else {
    const char* bytes = imp->Bytes();
    for (PVIndex i = 0; i < imp->length; ++i)
      h = (h ^ static_cast<uint8_t>(bytes[i])) * 0x100000001b3ULL;
  }
  return MixHash(h ^ static_cast<PVHashCode>(imp->length));
}

// Computed once per string: a string that keys many dictionaries (as every string of the stream's
// table does) is hashed by the first of them only.
PVHashCode HashString(const Object* object) {
  const auto* imp = static_cast<const StringImp*>(object);
  PVHashCode hash = imp->knownHash.load(std::memory_order_relaxed);
  if (hash != 0) return hash;
  hash = ComputeStringHash(imp);
  if (!(imp->flags & kObjectImmortal)) imp->knownHash.store(hash, std::memory_order_relaxed);
  return hash;
}

// The text itself; a lone surrogate becomes \uXXXX so that the description stays UTF-8.
void DescribeString(const Object* object, std::string& out) {
  const auto* imp = static_cast<const StringImp*>(object);
  // Only text with a lone surrogate gets past this line.
  if (AppendUTF8(imp, out)) return;
  for (PVIndex i = 0; i < imp->length;) {
    uint32_t c = imp->At(i);
    // A proper pair is joined and skipped as a whole: D83D DE00 becomes U+1F600 and i moves by 2.
    // The bound on i + 1 lets a high surrogate at the very end fall through as a lone one.
    if (IsHighSurrogate(c) && i + 1 < imp->length && IsLowSurrogate(imp->At(i + 1))) {
      c = CombineSurrogates(c, imp->At(i + 1));
      i += 2;
    } else {
      ++i;
    }
    // The qualifier selects the function for a single code point, not the whole-string helper
    // above.
    if (!pvbase::AppendUTF8(out, c)) {  // a lone surrogate
      out += "\\u";
      pvbase::AppendHexDigits(out, c, 4, pvbase::THexCase::kUpper);
    }
  }
}

}  // namespace

// Equality and hash belong together: a change to what counts as equal has to reach both.
const TypeClass kStringClass{"string", DestroyString, EqualString, HashString, DescribeString};

}  // namespace pv

using pv::Imp;
using pv::StringImp;
using pvbase::CombineSurrogates;
using pvbase::IsHighSurrogate;
using pvbase::IsLowSurrogate;
using pvbase::IsSurrogate;

// The creation functions return this same object for zero-length text, so empty strings made by
// them can be compared by pointer.
const PVString* PVStringGetEmpty() { return pv::Public(&pv::sEmptyString); }

const PVString* PVStringCreateWithBytes(const uint8_t* bytes, PVIndex length,
                                        PVStringEncoding encoding, bool isExternalRepresentation) {
  if (length < 0 || (!bytes && length > 0)) return nullptr;
  if (encoding == kPVStringEncodingUTF8) {
    if (isExternalRepresentation && length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB &&
        bytes[2] == 0xBF) {
      bytes += 3;
      length -= 3;
    }
  } else if (encoding == kPVStringEncodingASCII) {
    for (PVIndex i = 0; i < length; ++i) {
      if (bytes[i] >= 0x80) return nullptr;
    }
  } else {
    return nullptr;
  }
  if (length == 0) return PVStringGetEmpty();
  if (length > pv::kMaxStringLength) return nullptr;
  return pv::CreateFromUTF8(bytes, length);
}

const PVString* PVStringCreateWithCString(const char* utf8) {
  if (!utf8) return nullptr;
  return PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(utf8),
                                 static_cast<PVIndex>(std::strlen(utf8)), kPVStringEncodingUTF8,
                                 false);
}

// Surrogates are not checked for pairing, so a string can hold a lone one; that is why later
// conversions to UTF-8 can stop early.
const PVString* PVStringCreateWithCharacters(const uint16_t* characters, PVIndex length) {
  if (length < 0 || length > pv::kMaxStringLength || (!characters && length > 0)) return nullptr;
  if (length == 0) return PVStringGetEmpty();
  bool ascii = true;
  // Stops at the first unit of 0x80 or more. Wide storage is therefore chosen only when such a
  // unit exists, which keeps the storage rule stated at the top.
  for (PVIndex i = 0; i < length && ascii; ++i) ascii = characters[i] < 0x80;
  StringImp* imp = pv::Allocate(length, !ascii);
  if (ascii) {
    char* out = imp->StorageBytes();
    for (PVIndex i = 0; i < length; ++i) out[i] = static_cast<char>(characters[i]);
  } else {
    std::memcpy(imp->StorageUnits(), characters, static_cast<size_t>(length) * 2);
  }
  return pv::Public(imp);
}

PVIndex PVStringGetLength(const PVString* string) {
  if (!pv::IsType(string, kPVStringTypeID)) return 0;
  return Imp(string)->length;
}

// An index outside the string gives 0, which is also what a stored zero unit gives; compare with
// the length to tell them apart.
uint16_t PVStringGetCharacterAtIndex(const PVString* string, PVIndex index) {
  if (!pv::IsType(string, kPVStringTypeID)) return 0;
  const StringImp* imp = Imp(string);
  if (index < 0 || index >= imp->length) return 0;
  return imp->At(index);
}

void PVStringGetCharacters(const PVString* string, PVRange range, uint16_t* buffer) {
  if (!pv::IsType(string, kPVStringTypeID) || !buffer) return;
  const StringImp* imp = Imp(string);
  if (!pv::RangeInside(imp, range)) return;
  if (imp->Wide()) {
    std::memcpy(buffer, imp->Units() + range.location, static_cast<size_t>(range.length) * 2);
  } else {
    const char* bytes = imp->Bytes() + range.location;
    for (PVIndex i = 0; i < range.length; ++i) buffer[i] = static_cast<uint8_t>(bytes[i]);
  }
}

PVIndex PVStringGetBytes(const PVString* string, PVRange range, PVStringEncoding encoding,
                         uint8_t lossByte,
                         bool /*isExternalRepresentation: no byte-order mark is ever written*/,
                         uint8_t* buffer, PVIndex maxBufferLength, PVIndex* usedBufferLength) {
  if (!pv::IsType(string, kPVStringTypeID)) return 0;
  if (encoding != kPVStringEncodingUTF8 && encoding != kPVStringEncodingASCII) return 0;
  const StringImp* imp = Imp(string);
  if (!pv::RangeInside(imp, range)) return 0;
  const PVIndex room = buffer ? (maxBufferLength > 0 ? maxBufferLength : 0) : INT64_MAX;

  if (!imp->Wide()) {  // every unit is one byte in either encoding
    const PVIndex n = range.length < room ? range.length : room;
    if (buffer) std::memcpy(buffer, imp->Bytes() + range.location, static_cast<size_t>(n));
    if (usedBufferLength) *usedBufferLength = n;
    return n;
  }

  const uint16_t* units = imp->Units() + range.location;
  PVIndex i = 0;
  PVIndex used = 0;
  while (i < range.length) {
    uint32_t c = units[i];
    int consumed = 1;
    if (IsHighSurrogate(c) && i + 1 < range.length && IsLowSurrogate(units[i + 1])) {
      c = CombineSurrogates(c, units[i + 1]);
      consumed = 2;
    }
    uint8_t encoded[pvbase::kMaxUTF8SequenceLength];
    int size;
    const bool convertible = encoding == kPVStringEncodingUTF8 ? !IsSurrogate(c) : c < 0x80;
    if (!convertible) {
      if (lossByte == 0) break;
      encoded[0] = lossByte;
      size = 1;
    } else {
      size = pvbase::EncodeUTF8(c, encoded);
    }
    if (size > room - used) break;
    if (buffer) std::memcpy(buffer + used, encoded, static_cast<size_t>(size));
    used += size;
    i += consumed;
  }
  if (usedBufferLength) *usedBufferLength = used;
  return i;
}

PVIndex PVStringGetMaximumSizeForEncoding(PVIndex length, PVStringEncoding encoding) {
  if (length < 0 || length > pv::kMaxStringLength) return 0;
  // Three bytes per unit is the worst case: a unit outside a pair takes at most 3, and a pair
  // takes 4 for its two units.
  if (encoding == kPVStringEncodingUTF8) return 3 * length;
  if (encoding == kPVStringEncodingASCII) return length;
  return 0;
}

const char* PVStringGetCStringPtr(const PVString* string) {
  if (!pv::IsType(string, kPVStringTypeID)) return nullptr;
  const StringImp* imp = Imp(string);
  return imp->Wide() ? nullptr : imp->Bytes();
}

bool PVStringGetCString(const PVString* string, char* buffer, PVIndex bufferSize) {
  if (!buffer || bufferSize <= 0) return false;
  buffer[0] = '\0';
  if (!pv::IsType(string, kPVStringTypeID)) return false;
  const StringImp* imp = Imp(string);
  const PVRange all = PVRangeMake(0, imp->length);
  PVIndex needed = 0;
  if (PVStringGetBytes(string, all, kPVStringEncodingUTF8, 0, false, nullptr, 0, &needed) !=
      imp->length)
    return false;
  if (needed >= bufferSize) return false;
  auto* out = reinterpret_cast<uint8_t*>(buffer);
  PVStringGetBytes(string, all, kPVStringEncodingUTF8, 0, false, out, needed, nullptr);
  buffer[needed] = '\0';
  return true;
}

// The extra byte is the terminator, so a string of 12 units answers 37 and the empty string 1.
// Something that is not a string answers 0.
PVIndex PVStringGetMaximumSizeOfFileSystemRepresentation(const PVString* string) {
  if (!pv::IsType(string, kPVStringTypeID)) return 0;
  return 3 * Imp(string)->length + 1;
}

bool PVStringGetFileSystemRepresentation(const PVString* string, char* buffer,
                                         PVIndex maxBufferLength) {
  if (!buffer || maxBufferLength <= 0) return false;
  buffer[0] = '\0';
  if (!pv::IsType(string, kPVStringTypeID)) return false;
  const StringImp* imp = Imp(string);
  for (PVIndex i = 0; i < imp->length; ++i) {
    if (imp->At(i) == 0) return false;  // a path ends at its first zero byte
  }
  return PVStringGetCString(string, buffer, maxBufferLength);
}

const PVString* PVStringCreateWithFileSystemRepresentation(const char* path) {
  return PVStringCreateWithCString(path);
}
