#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/value/object_testing.h"
#include "platform/value/value.h"
#include "stream/flatten_context.h"
#include "stream/stream_test_support.h"

namespace {

using namespace stream_test;

struct EstimateCase {
  const char* what;
  const void* (*make)();
  // The exact estimate, not merely a limit for it.
  PVIndex bound;
  PVIndex encoded;  // what Flatten writes: equal for most types, less for text, 0 for the unknown
};

// Ranges include both ends, so {0x61, 0x63} is a, b and c. The caller owns the set.
const void* CharacterSet(std::initializer_list<PVCodePointRange> ranges) {
  const std::vector<PVCodePointRange> list(ranges);
  return PVCharacterSetCreateWithRanges(list.data(), static_cast<PVIndex>(list.size()));
}

// Calls make once per element and releases those references after the array is built; the caller
// owns the array.
const void* Repeated(int count, const void* (*make)()) {
  std::vector<const void*> elements;
  for (int i = 0; i < count; ++i) elements.push_back(make());
  const void* array = PVArrayCreate(elements.data(), static_cast<PVIndex>(count), nullptr);
  ReleaseAll(elements);
  return array;
}

const EstimateCase kEstimateCases[] = {
    {"null", []() -> const void* { return nullptr; }, 0, 0},
    {"true", []() -> const void* { return PVBooleanGetTrue(); }, 9, 9},
    {"a UUID", []() -> const void* { return PVUUIDCreateRandom(); }, 24, 24},
    {"abc: 3 bytes per code unit", []() -> const void* { return NewStr("abc"); }, 17, 11},
    {"the empty string", []() -> const void* { return NewStr(""); }, 8, 8},
    {"U+1F600: two code units", []() -> const void* { return NewStr("\xF0\x9F\x98\x80"); }, 14, 12},
    {"long 12", []() -> const void* { return Num(kPVNumberLongType, 12); }, 20, 20},
    {"int16", []() -> const void* { return Num(kPVNumberSInt16Type, 7); }, 14, 14},
    {"int8", []() -> const void* { return Num(kPVNumberSInt8Type, 7); }, 13, 13},
    {"three bytes of data",
     []() -> const void* {
       return Data({1, 2, 3});
     },
     11, 11},
    {"empty data", []() -> const void* { return Data({}); }, 8, 8},
    {"a file URL of 9 bytes", []() -> const void* { return NewURL("file:///a"); }, 17, 17},
    {"a relative URL counts its absolute form",
     []() -> const void* {
       PVRef<const PVURL> base = PVAdopt(NewURL("http://h/a/"));
       return NewURL("b/c", base.get());
     },
     22, 22},
    {"an error in domain dom",
     []() -> const void* {
       PVRef<const PVString> domain = PVAdopt(NewStr("dom"));
       return PVErrorCreate(domain.get(), -5, nullptr);
     },
     25, 19},
    {"dictionary {size: long 12}: 8 + 20 + 20",
     []() -> const void* {
       return Dictionary({NewStr("size"), Num(kPVNumberLongType, 12)});
     },
     48, 40},
    {"array of two file URLs of 9 and 11 bytes",
     []() -> const void* {
       return Array({NewURL("file:///a"), NewURL("file:///abc")});
     },
     44, 44},
    {"empty array", []() -> const void* { return Array({}); }, 8, 8},
    {"empty set", []() -> const void* { return Set({}); }, 8, 8},
    {"empty dictionary", []() -> const void* { return Dictionary({}); }, 8, 8},
    {"array of an array of x", []() -> const void* { return Array({Array({NewStr("x")})}); }, 27,
     25},
    {"31 booleans: element references on the heap",
     []() -> const void* {
       return Repeated(31, []() -> const void* { return PVBooleanGetTrue(); });
     },
     8 + 31 * 9, 8 + 31 * 9},
    {"set of 31 numbers",
     []() -> const void* {
       std::vector<const void*> members;
       for (int i = 0; i < 31; ++i) members.push_back(Num(kPVNumberLongType, i));
       const void* set = PVSetCreate(members.data(), 31, nullptr);
       ReleaseAll(members);
       return set;
     },
     8 + 31 * 20, 8 + 31 * 20},
    {"dictionary of 31 pairs",
     []() -> const void* {
       std::vector<const void*> keys;
       std::vector<const void*> values;
       for (int i = 0; i < 31; ++i) {
         keys.push_back(Num(kPVNumberSInt8Type, i));
         values.push_back(Data({}));
       }
       const void* dictionary =
           PVDictionaryCreate(keys.data(), values.data(), 31, nullptr, nullptr);
       ReleaseAll(keys);
       ReleaseAll(values);
       return dictionary;
     },
     8 + 31 * (13 + 8), 8 + 31 * (13 + 8)},
    {"character set {a, b, c}",
     []() -> const void* {
       return CharacterSet({{0x61, 0x63}});
     },
     8200, 26},
    {"character set {a, b, c, U+1F600}: one plane record",
     []() -> const void* {
       return CharacterSet({{0x61, 0x63}, {0x1F600, 0x1F600}});
     },
     16393, 39},
    {"every plane-0 word 0xFFFE: the one shape whose encoding outgrows the bound",
     []() -> const void* {
       std::vector<PVCodePointRange> ranges;
       for (uint32_t first = 1; first < 0x10000; first += 16) ranges.push_back({first, first + 14});
       return PVCharacterSetCreateWithRanges(ranges.data(), static_cast<PVIndex>(ranges.size()));
     },
     8200, 8210},
    {"a value of an unknown type",
     []() -> const void* { return PVCreateOpaqueValueForTesting(kPVFirstPrivateTypeID); }, 0, 0},
    {"an array holding one",
     []() -> const void* {
       return Array({NewStr("abc"), PVCreateOpaqueValueForTesting(kPVFirstPrivateTypeID)});
     },
     8 + 17, 0},
};

class Estimate : public testing::TestWithParam<EstimateCase> {};

TEST_P(Estimate, BoundsTheEncoding) {
  const EstimateCase& c = GetParam();
  PVRef<const void> value = Own(c.make());
  const PVIndex bound = TPVFlattenContext::EstimateSize(value.get());
  // Equality instead of an upper limit also lets the table hold the one character set whose
  // encoding is longer than its estimate.
  EXPECT_EQ(bound, c.bound);
  EXPECT_EQ(static_cast<PVIndex>(FlattenToBytes(value.get()).size()), c.encoded);
}

INSTANTIATE_TEST_SUITE_P(Values, Estimate, testing::ValuesIn(kEstimateCases),
                         CaseName<EstimateCase>);

// The helpers start a walk of their own and must count the same header and elements as the general
// entry: 8 for the container, 2 x 3 + 8 = 14 for ab and 9 for the boolean. A dictionary has one
// header for the pair, so its sum is the same.
TEST(EstimateSize, TheContainerHelpersAgreeWithTheDispatch) {
  PVRef<const PVArray> array = PVAdopt(Array({NewStr("ab"), PVBooleanGetFalse()}));
  PVRef<const PVSet> set = PVAdopt(Set({NewStr("ab"), PVBooleanGetFalse()}));
  PVRef<const PVDictionary> dictionary = PVAdopt(Dictionary({NewStr("ab"), PVBooleanGetFalse()}));
  EXPECT_EQ(TPVFlattenContext::EstimatePVArraySize(array.get()), 8 + 14 + 9);
  EXPECT_EQ(TPVFlattenContext::EstimatePVSetSize(set.get()), 8 + 14 + 9);
  EXPECT_EQ(TPVFlattenContext::EstimatePVDictionarySize(dictionary.get()), 8 + 14 + 9);
}

// A character set counts the bitmap of plane 0 and of every other plane with a member, whether
// its planes are found from a copy of its ranges (64 at most) or asked for one by one.
TEST(EstimateSize, ACharacterSetCountsThePlanesThatHoldMembers) {
  std::mt19937 random(27);
  for (int round = 0; round < 400; ++round) {
    std::vector<PVCodePointRange> ranges(random() % 100);  // on both sides of 64 once merged
    for (PVCodePointRange& range : ranges) {
      const auto first = static_cast<uint32_t>(random() % 0x110000);
      const auto span = static_cast<uint32_t>(round % 3 == 0 ? random() % 0x30000
                                                             : random() % 64);  // some cross planes
      range = {first, std::min<uint32_t>(first + span, 0x10FFFF)};
    }
    PVRef<const PVCharacterSet> set =
        PVAdopt(PVCharacterSetCreateWithRanges(ranges.data(), static_cast<PVIndex>(ranges.size())));
    ASSERT_TRUE(set);
    PVIndex planes = 0;
    for (PVIndex plane = 1; plane < kPVCharacterSetPlaneCount; ++plane)
      planes += PVCharacterSetHasMemberInPlane(set.get(), plane);
    EXPECT_EQ(TPVFlattenContext::EstimateSize(set.get()),
              8 + kPVCharacterSetPlaneBitmapSize + planes * kPVCharacterSetPlaneRecordSize)
        << "round " << round << ", " << PVCharacterSetGetRanges(set.get(), nullptr, 0) << " ranges";
  }
}

// Without an absolute form there is no positive byte length, and the estimate takes it as 0
// instead of subtracting from the header.
TEST(EstimateSize, AURLWithoutAnAbsoluteFormCountsItsHeaderOnly) {
  EXPECT_EQ(TPVFlattenContext::EstimatePVURLSize(nullptr), 8);
}

}  // namespace
