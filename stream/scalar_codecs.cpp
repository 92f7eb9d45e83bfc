// The payloads of the seven non-container types: string, number, boolean, data, URL, UUID and
// error. Each encoder writes its tag and payload; each decoder is entered after its tag.
//
// Strings and URLs being written are staged on the stack when short and in one heap buffer of
// exactly the size needed otherwise. A string or URL being read is taken from the region in
// place, once its bytes are known to be there.
#include <syslog.h>

#include <algorithm>
#include <memory>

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

}  // namespace

// ---- encoders ----

void TPVFlattenContext::FlattenPVString(const PVString* string) {
  AppendTag(kPVStringTag);
  const PVIndex units = PVStringGetLength(string);
  // Most strings are ASCII, stored as their own UTF-8.
  if (const char* ascii = PVStringGetCStringPtr(string); ascii && units <= kPVMaxStringLength) {
    AppendIndex(units);
    AppendBytes(ascii, units);
    return;
  }
  // Otherwise one conversion into room for the longest UTF-8 form; a conversion that stops short met a
  // code unit UTF-8 cannot hold (a lone surrogate).
  if (units <= kPVMaxStringLength) {
    const PVIndex room = PVStringGetMaximumSizeForEncoding(units, kPVStringEncodingUTF8);
    TStaging staging(room);
    PVIndex used = 0;
    if (room >= 0 && PVStringGetBytes(string, PVRangeMake(0, units), kPVStringEncodingUTF8, 0, true,
                                      staging.Bytes(), room, &used) == units) {
      AppendIndex(used);
      AppendBytes(staging.Bytes(), used);
      return;
    }
  }
  PVSystemLog(LOG_ERR, "ERROR: Quenra::TPVFlattenContext::FlattenPVString failed.");
  AppendIndex(0);
}

void TPVFlattenContext::FlattenPVNumber(const PVNumber* number) {
  AppendTag(kPVNumberTag);
  AppendIndex(PVNumberGetType(number));
  const PVIndex byteSize = PVNumberGetByteSize(number);
  AppendIndex(byteSize);
  uint8_t value[kMaxNumberSize] = {};
  if (byteSize <= kMaxNumberSize) PVNumberGetValue(number, PVNumberGetType(number), value);
  // A number wider than the staging buffer keeps its true byte size in the stream, but only the
  // buffer's 8 zero bytes follow it: the stream has no encoding for such a value, and a reader
  // rejects the size without consuming what follows.
  StreamOut(value, static_cast<unsigned long>(std::clamp<PVIndex>(byteSize, 0, kMaxNumberSize)), 1);
}

void TPVFlattenContext::FlattenPVBoolean(const PVBoolean* boolean) {
  AppendTagAndIndex(kPVBooleanTag, 1);
  const uint8_t value = PVBooleanGetValue(boolean) ? 1 : 0;
  AppendBytes(&value, 1);
}

void TPVFlattenContext::FlattenPVData(const PVData* data) {
  const PVIndex length = PVDataGetLength(data);
  AppendTagAndIndex(kPVDataTag, length);
  AppendBytes(PVDataGetBytePtr(data), length);
}

void TPVFlattenContext::FlattenPVURL(const PVURL* url) {
  AppendTag(kPVURLTag);
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  const PVIndex length = PVURLGetBytes(absolute.get(), nullptr, 0);
  if (length <= 0) {
    AppendIndex(0);
    return;
  }
  TStaging staging(length);
  if (PVURLGetBytes(absolute.get(), staging.Bytes(), length) != length) {
    AppendIndex(0);
    return;
  }
  AppendIndex(length);
  AppendBytes(staging.Bytes(), length);
}

void TPVFlattenContext::FlattenPVUUID(const PVUUID* uuid) {
  if (uuid == nullptr) {
    AppendTagAndIndex(kPVUUIDTag, 0);
    return;
  }
  const PVUUIDBytes bytes = PVUUIDGetBytes(uuid);
  AppendTagAndIndex(kPVUUIDTag, sizeof bytes.byte);
  AppendBytes(bytes.byte, sizeof bytes.byte);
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
