// The payloads of the seven non-container types: string, number, boolean, data, URL, UUID and
// error. Each encoder writes its tag and payload; each decoder is entered after its tag.
//
// A URL being written is staged on the stack when short and in one heap buffer of exactly the
// size needed otherwise; a string being written goes straight into the stream's room. A string
// or URL being read is taken from the region in place, once its bytes are known to be there.
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/base/byte_order.h"
#include "platform/base/small_copy.h"
#include "platform/base/utf8.h"
#include "platform/log/log.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "stream/stream_format.h"
#include "stream/string_uniquer.h"

namespace {

// Bytes of stack staging for a string or URL.
constexpr PVIndex kStagingSize = 256;
// Widest number value the stream carries, in bytes.
constexpr PVIndex kMaxNumberSize = 8;
// A header; a number's tag, type code and byte size.
constexpr auto kFieldSize = static_cast<PVIndex>(kPVHeaderBytes);
constexpr auto kNumberHeaderSize = static_cast<PVIndex>(kPVHeaderBytes + kPVIndexBytes);
// Largest UTF-8 size of one UTF-16 code unit (a pair of them takes four bytes).
constexpr PVIndex kBytesPerCodeUnit = 3;

// A staging buffer of size bytes: the stack one when it is large enough, else one on the heap.
class TStaging {
 public:
  explicit TStaging(PVIndex size) {
    if (size > kStagingSize) {
      fHeap = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
      fBytes = fHeap.get();
    }
  }
  uint8_t* Bytes() { return fBytes; }

 private:
  uint8_t fStack[kStagingSize];
  std::unique_ptr<uint8_t[]> fHeap;
  uint8_t* fBytes = fStack;
};

// Writes the UTF-8 form of the first count code units of string to out, which has room for
// kBytesPerCodeUnit bytes a unit, and returns its length; -1 at a code unit that UTF-8 cannot
// hold (a lone surrogate). The conversion PVStringGetBytes makes, read in pieces on the stack.
PVIndex EncodeUTF8(const PVString* string, PVIndex count, uint8_t* out) {
  constexpr PVIndex kPiece = 128;
  uint16_t units[kPiece];
  uint8_t* const start = out;
  for (PVIndex at = 0; at < count;) {
    PVIndex n = std::min(kPiece, count - at);
    PVStringGetCharacters(string, PVRangeMake(at, n), units);
    // A pair that the piece's end splits is read whole with the next piece.
    if (at + n < count && pvbase::IsHighSurrogate(units[n - 1])) --n;
    for (PVIndex i = 0; i < n; ++i) {
      const uint32_t c = units[i];
      if (c < 0x80) {
        *out++ = static_cast<uint8_t>(c);
      } else if (c < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        out += 2;
      } else if (!pvbase::IsSurrogate(c)) {
        out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        out += 3;
      } else if (pvbase::IsHighSurrogate(c) && i + 1 < n && pvbase::IsLowSurrogate(units[i + 1])) {
        const uint32_t p = pvbase::CombineSurrogates(c, units[++i]);
        out[0] = static_cast<uint8_t>(0xF0 | (p >> 18));
        out[1] = static_cast<uint8_t>(0x80 | ((p >> 12) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | ((p >> 6) & 0x3F));
        out[3] = static_cast<uint8_t>(0x80 | (p & 0x3F));
        out += 4;
      } else {
        return -1;
      }
    }
    at += n;
  }
  return out - start;
}

}  // namespace

// ---- encoders ----

void TPVFlattenContext::FlattenPVString(const PVString* string) {
  const PVIndex units = PVStringGetLength(string);
  // Most strings are ASCII, stored as their own UTF-8.
  if (const char* ascii = PVStringGetCStringPtr(string); ascii && units <= kPVMaxStringLength) {
    if (uint8_t* at = Room(kFieldSize + units)) {
      at = QNStoreStreamHeader(at, kPVStringTag, units);
      const auto n = static_cast<size_t>(units);
      if (n > pvbase::kSmallCopyMax) {
        std::memcpy(at, ascii, n);
      } else if (n > 0) {
        pvbase::CopySmall(at, reinterpret_cast<const uint8_t*>(ascii), n);
      }
    }
    return;
  }
  FlattenConvertedPVString(string, units);
}

// Out of line: the conversion's buffers would otherwise make every ASCII string's frame.
void TPVFlattenContext::FlattenConvertedPVString(const PVString* string, PVIndex units) {
  // One conversion straight into room for the longest UTF-8 form, cut back to what it used; a
  // conversion that stops short met a code unit UTF-8 cannot hold (a lone surrogate).
  if (units <= kPVMaxStringLength) {
    const PVIndex room = kBytesPerCodeUnit * units;
    if (uint8_t* at = Room(kFieldSize + room)) {
      const PVIndex used = EncodeUTF8(string, units, at + kFieldSize);
      PVDataSetLength(fStream, PVDataGetLength(fStream) - room + (used < 0 ? 0 : used));
      if (used >= 0) {
        QNStoreStreamHeader(at, kPVStringTag, used);
        return;
      }
      PVSystemLog(LOG_ERR, "ERROR: Quenra::TPVFlattenContext::FlattenPVString failed.");
      QNStoreStreamHeader(at, kPVStringTag, 0);
      return;
    }
    // No stream to write: the string is converted all the same, so that one that cannot be
    // is reported as it is with a stream.
    TStaging staging(room);
    PVIndex used = 0;
    if (PVStringGetBytes(string, PVRangeMake(0, units), kPVStringEncodingUTF8, 0, true,
                         staging.Bytes(), room, &used) == units) {
      return;
    }
  }
  PVSystemLog(LOG_ERR, "ERROR: Quenra::TPVFlattenContext::FlattenPVString failed.");
  AppendTagAndIndex(kPVStringTag, 0);
}

void TPVFlattenContext::FlattenPVNumber(const PVNumber* number) {
  const PVNumberType type = PVNumberGetType(number);
  const PVIndex byteSize = PVNumberGetByteSize(number);
  // A number wider than the value field keeps its true byte size in the stream, but only 8 zero
  // bytes follow it: the stream has no encoding for such a value, and a reader rejects the size
  // without consuming what follows.
  const PVIndex written = std::clamp<PVIndex>(byteSize, 0, kMaxNumberSize);
  uint8_t value[kMaxNumberSize] = {};
  if (byteSize <= kMaxNumberSize) PVNumberGetValue(number, type, value);
  if (uint8_t* at = Room(kNumberHeaderSize + written)) {
    at = QNStoreStreamIndex(QNStoreStreamHeader(at, kPVNumberTag, type), byteSize);
    // Big-endian, as SwapElements would make it, in one store for the sizes of 2, 4 and 8.
    switch (written) {
      case 8: pvbase::StoreBigEndian64(at, pvbase::LoadHost<uint64_t>(value)); break;
      case 4: pvbase::StoreBigEndian32(at, pvbase::LoadHost<uint32_t>(value)); break;
      case 2: pvbase::StoreHost(at, pvbase::ByteSwap(pvbase::LoadHost<uint16_t>(value))); break;
      default:
        std::memcpy(at, value, static_cast<size_t>(written));
        pvbase::SwapElements(at, static_cast<unsigned long>(written), 1);
        break;
    }
  }
}

void TPVFlattenContext::FlattenPVBoolean(const PVBoolean* boolean) {
  if (uint8_t* at = Room(kFieldSize + 1)) {
    *QNStoreStreamHeader(at, kPVBooleanTag, 1) = PVBooleanGetValue(boolean) ? 1 : 0;
  }
}

void TPVFlattenContext::FlattenPVData(const PVData* data) {
  const PVIndex length = PVDataGetLength(data);
  if (uint8_t* at = Room(kFieldSize + length)) {
    at = QNStoreStreamHeader(at, kPVDataTag, length);
    // Read after the room is taken: data may be this very stream, which taking room can move
    // (its first length bytes stay as they were).
    if (length > 0) std::memcpy(at, PVDataGetBytePtr(data), static_cast<size_t>(length));
  }
}

void TPVFlattenContext::FlattenPVURL(const PVURL* url) {
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  const PVIndex length = PVURLGetBytes(absolute.get(), nullptr, 0);
  if (length <= 0) {
    AppendTagAndIndex(kPVURLTag, 0);
    return;
  }
  TStaging staging(length);
  if (PVURLGetBytes(absolute.get(), staging.Bytes(), length) != length) {
    AppendTagAndIndex(kPVURLTag, 0);
    return;
  }
  if (uint8_t* at = Room(kFieldSize + length)) {
    std::memcpy(QNStoreStreamHeader(at, kPVURLTag, length), staging.Bytes(),
                static_cast<size_t>(length));
  }
}

void TPVFlattenContext::FlattenPVUUID(const PVUUID* uuid) {
  if (uuid == nullptr) {
    AppendTagAndIndex(kPVUUIDTag, 0);
    return;
  }
  const PVUUIDBytes bytes = PVUUIDGetBytes(uuid);
  if (uint8_t* at = Room(kFieldSize + sizeof bytes.byte)) {
    at = QNStoreStreamHeader(at, kPVUUIDTag, sizeof bytes.byte);
    std::memcpy(at, bytes.byte, sizeof bytes.byte);
  }
}

void TPVFlattenContext::FlattenPVError(const PVError* error) {
  AppendTagAndIndex(kPVErrorTag, PVErrorGetCode(error));
  // Through the virtual table, so that an override of the string encoder applies here too.
  FlattenPVString(PVErrorGetDomain(error));
}

// ---- decoders ----

const PVString* TPVResurrectContext::ResurrectPVString() {
  const PVIndex length = StreamInPVIndex();
  if (length == 0) return PVStringGetEmpty();
  if (length < 0 || length > kPVMaxStringLength) {
    ResurrectionError("pvstr");
    return PVStringGetEmpty();
  }
  const auto count = static_cast<unsigned long>(length);
  if (!CanRead(count)) {
    // What the read would report. The text is missing, so the result is the empty string:
    // a string of that many zero bytes would be kept by the uniquer for good, and a peer could
    // fill the process with them one claimed length at a time.
    ResurrectionError("data");
    return PVStringGetEmpty();
  }
  // Looked up in place: a string the table holds costs no copy of its bytes.
  const uint8_t* bytes = fCursor;
  fCursor += count;
  return TPVStringUniquer().CopyUniqueString(bytes, count);
}

const PVNumber* TPVResurrectContext::ResurrectPVNumber() {
  // Every field of a well-formed number at once, when the region holds them: its code, its size
  // of 1 to 8 and its payload (byte-swapped as StreamInData would, for sizes 2, 4 and 8). What
  // cannot be read so takes the field-by-field way below, which reports what is missing.
  if (CanRead(8)) {
    const int32_t code = QNLoadStreamIndex(fCursor);
    const int32_t byteSize = QNLoadStreamIndex(fCursor + kPVIndexBytes);
    if (byteSize >= 1 && byteSize <= kMaxNumberSize &&
        CanRead(8 + static_cast<uint64_t>(byteSize))) {
      uint8_t value[kMaxNumberSize] = {};
      const uint8_t* payload = fCursor + 8;
      switch (byteSize) {
        case 8: pvbase::StoreHost(value, pvbase::LoadBigEndian64(payload)); break;
        case 4: pvbase::StoreHost(value, pvbase::LoadBigEndian32(payload)); break;
        case 2:
          pvbase::StoreHost(value, pvbase::ByteSwap(pvbase::LoadHost<uint16_t>(payload)));
          break;
        default: std::memcpy(value, payload, static_cast<size_t>(byteSize)); break;
      }
      fCursor += 8 + byteSize;
      return PVNumberCreate(static_cast<PVNumberType>(code), value);
    }
  }
  const PVIndex code = StreamInPVIndex();
  const PVIndex byteSize = StreamInPVIndex();
  uint8_t value[kMaxNumberSize] = {};
  if (byteSize >= 1 && byteSize <= kMaxNumberSize) {
    StreamInData(value, static_cast<unsigned long>(byteSize), 1);
  } else {
    ResurrectionError("pvnum");
  }
  // The code goes to the value library unexamined: it decides what a code it does not know makes.
  return PVNumberCreate(static_cast<PVNumberType>(code), value);
}

const PVBoolean* TPVResurrectContext::ResurrectPVBoolean() {
  // Length and value byte at once when the region holds both and the length is 1.
  if (CanRead(kPVIndexBytes + 1) && QNLoadStreamIndex(fCursor) == 1) {
    const bool value = fCursor[kPVIndexBytes] != 0;
    fCursor += kPVIndexBytes + 1;
    return value ? PVBooleanGetTrue() : PVBooleanGetFalse();
  }
  bool result = false;
  if (StreamInPVIndex() == 1) {
    uint8_t value = 0;
    StreamInData(&value, 1, 1);
    result = value != 0;
  } else {
    ResurrectionError("pvbool");
  }
  return result ? PVBooleanGetTrue() : PVBooleanGetFalse();
}

const PVData* TPVResurrectContext::ResurrectPVData() {
  const PVIndex length = StreamInPVIndex();
  if (length < 0 || !CanRead(static_cast<uint64_t>(length))) {
    ResurrectionError("pvdata");
    return nullptr;
  }
  const PVData* data = PVDataCreate(fCursor, length);
  fCursor += length;
  return data;
}

const PVURL* TPVResurrectContext::ResurrectPVURL() {
  const PVIndex length = StreamInPVIndex();
  if (length >= 1 && length <= kPVMaxStringLength) {
    if (!CanRead(static_cast<uint64_t>(length))) {
      // What the read would report; zero bytes, which stand for the missing ones, make no URL.
      ResurrectionError("data");
      return nullptr;
    }
    // Made from the region in place: the value library copies what it keeps.
    const uint8_t* bytes = fCursor;
    fCursor += length;
    return PVURLCreateWithBytes(bytes, length, kPVStringEncodingUTF8, nullptr);
  }
  if (length != 0) ResurrectionError("pvurl");
  static const uint8_t kNoBytes[1] = {0};
  return PVURLCreateWithBytes(kNoBytes, 0, kPVStringEncodingUTF8, nullptr);
}

const PVUUID* TPVResurrectContext::ResurrectPVUUID() {
  const PVIndex length = StreamInPVIndex();
  if (length == 0) return nullptr;
  if (length != 16) {
    ResurrectionError("pvuuid");
    return nullptr;
  }
  PVUUIDBytes bytes;
  StreamInData(bytes.byte, 1, sizeof bytes.byte);
  return PVUUIDCreateFromBytes(bytes);
}

const PVError* TPVResurrectContext::ResurrectPVError() {
  const PVIndex code = StreamInPVIndex();
  StreamInTPVTypeID();  // the domain's tag: skipped whatever it says
  PVRef<const PVString> domain = PVAdopt(ResurrectPVString());
  if (!domain || PVStringGetLength(domain.get()) == 0) return nullptr;
  return PVErrorCreate(domain.get(), code, nullptr);
}
