// PVUUID: 16 bytes in the order of the text form.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/eintr.h"
#include "platform/base/hex.h"
#include "platform/base/unique_fd.h"
#include "platform/value/object_internal.h"
#include "platform/value/pv_scalars.h"
#include "platform/value/pv_string.h"

namespace pv {
namespace {

// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
constexpr PVIndex kTextLength = 36;

// The PVUUID pointer that callers hold is a pointer to this object under another type. The bytes
// are set at construction and no function here changes them afterwards.
struct UUIDImp : Object {
  explicit UUIDImp(const PVUUIDBytes& b) : Object(kPVUUIDTypeID), bytes(b) {}
  PVUUIDBytes bytes;
};

// The cast checks nothing, so callers test the object with IsType first.
const UUIDImp* Imp(const PVUUID* uuid) { return reinterpret_cast<const UUIDImp*>(uuid); }

bool IsDashPosition(PVIndex i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Dashes are placed by byte index here and by text index in IsDashPosition, and the two must
// agree: before byte 6 there are 12 digits and one dash, which is text position 13.
void AppendText(const PVUUIDBytes& bytes, std::string& out) {
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    pvbase::AppendHexByte(out, bytes.byte[i]);
  }
}

// Fills length bytes from the kernel's generator; false when neither source answers.
bool RandomBytes(uint8_t* out, size_t length) {
  // The count carries over from the first loop to the second, so a short or failed getrandom costs
  // nothing already filled: after 10 of 16 bytes, the device is asked for the last 6.
  size_t filled = 0;
  while (filled < length) {
    const ssize_t n =
        pvbase::RetryOnEINTR([&] { return getrandom(out + filled, length - filled, 0); });
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled == length) return true;
  const pvbase::TUniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  while (filled < length) {
    const ssize_t n =
        pvbase::RetryOnEINTR([&] { return read(fd.Get(), out + filled, length - filled); });
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled == length;
}

void DestroyUUID(Object* object) { delete static_cast<UUIDImp*>(object); }
bool EqualUUID(const Object* a, const Object* b) {
  return std::memcmp(&static_cast<const UUIDImp*>(a)->bytes, &static_cast<const UUIDImp*>(b)->bytes,
                     16) == 0;
}
// Hashes the same 16 bytes that EqualUUID compares, so equal UUIDs have equal hashes.
PVHashCode HashUUID(const Object* object) {
  return HashBytes(&static_cast<const UUIDImp*>(object)->bytes, 16);
}
void DescribeUUID(const Object* object, std::string& out) {
  AppendText(static_cast<const UUIDImp*>(object)->bytes, out);
}

}  // namespace

const TypeClass kUUIDClass{"uuid", DestroyUUID, EqualUUID, HashUUID, DescribeUUID};

}  // namespace pv

const PVUUID* PVUUIDCreateFromBytes(const PVUUIDBytes& bytes) {
  return reinterpret_cast<const PVUUID*>(new pv::UUIDImp(bytes));
}

// Version 4, variant 10xx: 122 random bits.
const PVUUID* PVUUIDCreateRandom() {
  PVUUIDBytes bytes;
  if (!pv::RandomBytes(bytes.byte, sizeof bytes.byte)) return nullptr;
  // Only the upper half of the byte is replaced: 0xAB becomes 0x4B. The next line sets the top two
  // bits in the same way, so 0xFF becomes 0xBF.
  bytes.byte[6] = static_cast<uint8_t>((bytes.byte[6] & 0x0F) | 0x40);
  bytes.byte[8] = static_cast<uint8_t>((bytes.byte[8] & 0x3F) | 0x80);
  return PVUUIDCreateFromBytes(bytes);
}

const PVUUID* PVUUIDCreateFromString(const PVString* text) {
  // With the length fixed at 36 and dashes required at four positions, exactly 32 digits remain,
  // which fill all 16 bytes.
  if (PVStringGetLength(text) != pv::kTextLength) return nullptr;
  PVUUIDBytes bytes;
  // Counts digits only, not dashes, so half of it is the index of the byte being filled.
  int nibbles = 0;
  for (PVIndex i = 0; i < pv::kTextLength; ++i) {
    const uint16_t c = PVStringGetCharacterAtIndex(text, i);
    if (pv::IsDashPosition(i)) {
      if (c != '-') return nullptr;
      continue;
    }
    const int v = pvbase::HexDigitValue(c);
    if (v < 0) return nullptr;
    uint8_t& b = bytes.byte[nibbles / 2];
    // The first digit assigns the whole byte, which has no value yet, and the second is merged in:
    // "a7" gives 0xA0, then 0xA7.
    b = (nibbles % 2 == 0) ? static_cast<uint8_t>(v << 4) : static_cast<uint8_t>(b | v);
    ++nibbles;
  }
  return PVUUIDCreateFromBytes(bytes);
}

PVUUIDBytes PVUUIDGetBytes(const PVUUID* uuid) {
  // An object of another type yields 16 zero bytes, the same answer as for a UUID whose bytes are
  // all zero.
  if (!pv::IsType(uuid, kPVUUIDTypeID)) return PVUUIDBytes{};
  return pv::Imp(uuid)->bytes;
}

const PVString* PVUUIDCreateString(const PVUUID* uuid) {
  if (!pv::IsType(uuid, kPVUUIDTypeID)) return nullptr;
  std::string text;
  pv::AppendText(pv::Imp(uuid)->bytes, text);
  return PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<PVIndex>(text.size()), kPVStringEncodingASCII, false);
}
