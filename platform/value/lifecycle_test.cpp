// One lifecycle suite over every value type: retains and releases balance, containers take and
// give back exactly one reference per element, and the shared constants survive any number of
// releases. Leaks and double frees show up under the sanitizer build.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/value/value.h"

namespace {

struct Maker {
  const char* name;
  PVTypeID (*typeID)();
  std::function<const void*()> make;
};

const uint8_t kBytes[] = {1, 2, 3, 4};

// An entry has to yield a fresh object whose count starts at 1. A shared constant, such as a
// boolean, reports INT64_MAX and would fail the count checks below.
std::vector<Maker> Makers() {
  return {
      {"string", PVStringGetTypeID, [] { return PVStringCreateWithCString("Regular"); }},
      {"number", PVNumberGetTypeID,
       [] {
         // PVNumberCreate copies as many bytes as the type code calls for, 8 here, so the
         // variable's C type has to match the code.
         long v = 12;
         return PVNumberCreate(kPVNumberLongType, &v);
       }},
      {"data", PVDataGetTypeID, [] { return PVDataCreate(kBytes, sizeof kBytes); }},
      {"mutable data", PVDataGetTypeID, [] { return PVDataCreateMutable(16); }},
      {"character set", PVCharacterSetGetTypeID,
       [] { return PVCharacterSetCreateWithCharactersInRange(PVRangeMake(0x61, 3)); }},
      {"array", PVArrayGetTypeID, [] { return PVArrayCreate(nullptr, 0, nullptr); }},
      {"mutable array", PVArrayGetTypeID, [] { return PVArrayCreateMutable(0, nullptr); }},
      {"set", PVSetGetTypeID, [] { return PVSetCreate(nullptr, 0, nullptr); }},
      {"dictionary", PVDictionaryGetTypeID,
       [] { return PVDictionaryCreate(nullptr, nullptr, 0, nullptr, nullptr); }},
      {"url", PVURLGetTypeID,
       [] {
         const char text[] = "file:///usr/share/fonts/";
         // sizeof counts the terminating NUL, 25 bytes for this text, so one is taken off to pass
         // the 24 characters.
         return PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text), sizeof text - 1,
                                     kPVStringEncodingUTF8, nullptr);
       }},
      {"uuid", PVUUIDGetTypeID, [] { return PVUUIDCreateRandom(); }},
      {"error", PVErrorGetTypeID,
       [] {
         PVRef<const PVString> domain = PVAdopt(PVStringCreateWithCString("glyphmill"));
         return PVErrorCreate(domain.get(), -5, nullptr);
       }},
  };
}

// The count is followed through a whole life: 1 from the maker, 2 after the retain, 6 with the
// containers, back to 2, then 1, then freed.
TEST(Lifecycle, RetainsAndReleasesBalanceForEveryType) {
  for (const Maker& maker : Makers()) {
    SCOPED_TRACE(maker.name);
    const void* value = maker.make();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(PVGetTypeID(value), maker.typeID());
    EXPECT_EQ(PVGetRetainCount(value), 1);
    EXPECT_EQ(PVRetain(value), value);
    EXPECT_EQ(PVGetRetainCount(value), 2);

    // Every container kind takes one reference per element and gives it back when it goes.
    const void* one[] = {value};
    const PVArray* array = PVArrayCreate(one, 1, &kPVTypeArrayCallBacks);
    const PVSet* set = PVSetCreate(one, 1, &kPVTypeSetCallBacks);
    const PVDictionary* dictionary = PVDictionaryCreate(one, one, 1, &kPVTypeDictionaryKeyCallBacks,
                                                        &kPVTypeDictionaryValueCallBacks);
    // 2 held by the test, 1 by the array, 1 by the set and 2 by the dictionary, where the same
    // value is both key and value: 6.
    EXPECT_EQ(PVGetRetainCount(value), 2 + 1 + 1 + 2);
    PVRelease(dictionary);
    PVRelease(set);
    PVRelease(array);
    EXPECT_EQ(PVGetRetainCount(value), 2);

    // Descriptions, equality and hash neither take nor drop references.
    PVRelease(PVCopyDescription(value));
    // Given the same pointer twice, PVEqual answers before it reaches the type's own comparison.
    EXPECT_TRUE(PVEqual(value, value));
    (void)PVHash(value);
    EXPECT_EQ(PVGetRetainCount(value), 2);

    PVRelease(value);
    EXPECT_EQ(PVGetRetainCount(value), 1);
    PVRelease(value);  // the last release frees; the sanitizer build checks that nothing leaks
  }
}

// Releases outnumber retains by 10000 to 3, which would destroy a counted value. INT64_MAX is what
// PVGetRetainCount reports for an immortal object, not a tally, so it does not move.
TEST(Lifecycle, SharedConstantsSurviveAnyNumberOfReleases) {
  const void* constants[] = {PVStringGetEmpty(), PVBooleanGetTrue(), PVBooleanGetFalse()};
  for (const void* constant : constants) {
    for (int i = 0; i < 10000; ++i) PVRelease(constant);
    for (int i = 0; i < 3; ++i) PVRetain(constant);
    EXPECT_EQ(PVGetRetainCount(constant), INT64_MAX);
  }
  EXPECT_EQ(PVStringGetLength(PVStringGetEmpty()), 0);
  EXPECT_TRUE(PVBooleanGetValue(PVBooleanGetTrue()));
  EXPECT_FALSE(PVBooleanGetValue(PVBooleanGetFalse()));
  // Made from nothing, a string is the shared empty one.
  EXPECT_EQ(PVStringCreateWithBytes(nullptr, 0, kPVStringEncodingUTF8, false), PVStringGetEmpty());
}

TEST(Lifecycle, NullIsHarmlessEverywhere) {
  PVRelease(nullptr);
  EXPECT_EQ(PVRetain(nullptr), nullptr);
  EXPECT_EQ(PVGetTypeID(nullptr), kPVNotATypeID);
  EXPECT_EQ(PVCopyDescription(nullptr), nullptr);
  EXPECT_TRUE(PVEqual(nullptr, nullptr));
  PVRef<const PVString> empty;
  EXPECT_FALSE(empty);
}

TEST(Lifecycle, HolderAdoptsRetainsAndMoves) {
  const PVString* raw = PVStringCreateWithCString("holder");
  {
    // Adopting takes over the creation reference and adds none, so the count stays 1; Retain below
    // adds its own.
    PVRef<const PVString> adopted = PVAdopt(raw);
    EXPECT_EQ(PVGetRetainCount(raw), 1);
    PVRef<const PVString> retained = PVRef<const PVString>::Retain(raw);
    EXPECT_EQ(PVGetRetainCount(raw), 2);
    PVRef<const PVString> moved = std::move(retained);
    EXPECT_FALSE(retained);
    EXPECT_EQ(PVGetRetainCount(raw), 2);
    // release() gives the reference back to the caller without dropping it, so the count stays 2.
    // The explicit PVRelease brings it to 1, and adopted frees the string at the end of the block;
    // raw dangles after that.
    const PVString* released = moved.release();
    EXPECT_EQ(PVGetRetainCount(raw), 2);
    PVRelease(released);
  }
}

}  // namespace
