// Helpers for the value-stream tests: golden bytes written as hex, values built in one call,
// and one-call flatten and resurrect.
#pragma once

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/hex.h"
#include "platform/log/log.h"
#include "platform/value/value.h"
#include "platform/value/value_test_support.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"

namespace stream_test {

using TBytes = std::vector<uint8_t>;

// "00 00 00 07 61" to bytes; spaces and line breaks are ignored.
inline TBytes FromHex(std::string_view hex) {
  const std::string bytes = pv_test::Hex(hex);
  return TBytes(bytes.begin(), bytes.end());
}

// Upper-case pairs separated by spaces: "00 00 00 07 61".
inline std::string ToHex(const uint8_t* bytes, PVIndex length) {
  std::string hex;
  for (PVIndex i = 0; i < length; ++i) {
    if (i > 0) hex += ' ';
    pvbase::AppendHexByte(hex, bytes[i], pvbase::THexCase::kUpper);
  }
  return hex;
}

// A 4-byte big-endian field, as hex.
inline std::string FieldHex(uint32_t value) {
  const uint8_t field[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return ToHex(field, 4);
}

inline std::string ToHex(const TBytes& bytes) {
  return ToHex(bytes.data(), static_cast<PVIndex>(bytes.size()));
}

// The stream of one value, as hex.
inline std::string FlattenToHex(const void* value) {
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(value);
  return ToHex(context.GetBytePtr(), context.GetLength());
}

inline TBytes FlattenToBytes(const void* value) {
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(value);
  return TBytes(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());
}

inline TPVResurrectContext ContextOver(const TBytes& bytes) {
  return TPVResurrectContext(reinterpret_cast<uintptr_t>(bytes.data()), bytes.size());
}

// Bytes the context has read so far, or -1 once it has failed.
inline PVIndex Consumed(const TPVResurrectContext& context, const TBytes& bytes) {
  if (context.GetCursor() == nullptr) return -1;
  return context.GetCursor() - bytes.data();
}

using pv_test::Describe;

// A golden case: value encodes to exactly these bytes and decodes from them to an equal value
// (a number of the same type), reading every byte and reporting nothing.
struct GoldenCase {
  const char* what;
  const void* (*make)();
  const char* hex;
};

inline void ExpectGoldenRoundTrip(const GoldenCase& c) {
  PVRef<const void> value = PVRef<const void>::Adopt(c.make());
  ASSERT_TRUE(value);
  TPVLogCapture capture;
  EXPECT_EQ(FlattenToHex(value.get()), ToHex(FromHex(c.hex)));

  const TBytes bytes = FromHex(c.hex);
  TPVResurrectContext context = ContextOver(bytes);
  PVRef<const void> back = PVRef<const void>::Adopt(context.Resurrect());
  EXPECT_TRUE(PVEqual(back.get(), value.get()))
      << Describe(back.get()) << " vs " << Describe(value.get());
  if (PVGetTypeID(value.get()) == PVNumberGetTypeID()) {
    EXPECT_EQ(PVNumberGetType(static_cast<const PVNumber*>(back.get())),
              PVNumberGetType(static_cast<const PVNumber*>(value.get())));
  }
  EXPECT_EQ(Consumed(context, bytes), static_cast<PVIndex>(bytes.size()));
  EXPECT_TRUE(capture.PlatformMessages().empty());
  EXPECT_TRUE(capture.SystemMessages().empty());
}

// A parameterised case's name from its what field: letters and digits, words joined by _.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.what; *p != 0; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      name += *p;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  if (!name.empty() && name.back() == '_') name.pop_back();
  return name + "_" + std::to_string(info.index);
}

// Values, each a new reference that the caller (or a container builder below) releases; the
// owning helpers of the value tests (pv_test::Str, pv_test::URL) have other names.
inline PVRef<const void> Own(const void* value) { return PVRef<const void>::Adopt(value); }
inline const PVString* NewStr(const char* utf8) { return PVStringCreateWithCString(utf8); }
inline const PVNumber* Num(PVNumberType type, int64_t value) {
  // Stored as the C type of the code, so that PVNumberCreate reads exactly its byte size.
  union {
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
  } storage{};
  switch (PVNumberGetByteSizeOfType(type)) {
    case 1: storage.i8 = static_cast<int8_t>(value); break;
    case 2: storage.i16 = static_cast<int16_t>(value); break;
    case 4: storage.i32 = static_cast<int32_t>(value); break;
    default: storage.i64 = value; break;
  }
  return PVNumberCreate(type, &storage);
}
inline const PVNumber* Double(double value) { return PVNumberCreate(kPVNumberFloat64Type, &value); }
inline const PVData* Data(const TBytes& bytes) {
  return PVDataCreate(bytes.data(), static_cast<PVIndex>(bytes.size()));
}
inline const PVURL* NewURL(const char* text, const PVURL* base = nullptr) {
  return PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text),
                              static_cast<PVIndex>(std::string_view(text).size()),
                              kPVStringEncodingUTF8, base);
}
// The container builders consume the references they are handed: Array({NewStr("a")}) leaks
// nothing.
inline void ReleaseAll(const std::vector<const void*>& values) {
  for (const void* v : values) PVRelease(v);
}
inline const PVArray* Array(std::initializer_list<const void*> elements) {
  const std::vector<const void*> slots(elements);
  const PVArray* array =
      PVArrayCreate(slots.data(), static_cast<PVIndex>(slots.size()), &kPVTypeArrayCallBacks);
  ReleaseAll(slots);
  return array;
}
inline const PVSet* Set(std::initializer_list<const void*> members) {
  const std::vector<const void*> slots(members);
  const PVSet* set =
      PVSetCreate(slots.data(), static_cast<PVIndex>(slots.size()), &kPVTypeSetCallBacks);
  ReleaseAll(slots);
  return set;
}
// keysAndValues alternate: key, value, key, value ...
inline const PVDictionary* Dictionary(std::initializer_list<const void*> keysAndValues) {
  std::vector<const void*> keys;
  std::vector<const void*> values;
  bool isKey = true;
  for (const void* v : keysAndValues) {
    (isKey ? keys : values).push_back(v);
    isKey = !isKey;
  }
  const PVDictionary* dictionary =
      PVDictionaryCreate(keys.data(), values.data(), static_cast<PVIndex>(values.size()),
                         &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks);
  ReleaseAll(keys);
  ReleaseAll(values);
  return dictionary;
}

}  // namespace stream_test
