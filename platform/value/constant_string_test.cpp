/*
 * Checks that a string constant built at compile time behaves like an ordinary created string when
 * read, compared, hashed or stored in an array, and that retains and releases leave its count
 * alone.
 */
#include <gtest/gtest.h>

#include "platform/value/pv_constant_string.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"

namespace {

// constinit makes the build fail if the constructor would need to run at startup.
constinit const TPVConstantString kConstant("Failure");
constinit const TPVConstantString kEmptyConstant("");

TEST(ConstantString, ReadsAsTheStringItSpells) {
  const PVString* constant = kConstant.Get();
  EXPECT_EQ(PVGetTypeID(constant), PVStringGetTypeID());
  EXPECT_EQ(PVStringGetLength(constant), 7);
  EXPECT_STREQ(PVStringGetCStringPtr(constant), "Failure");
  PVRef<const PVString> made = PVAdopt(PVStringCreateWithCString("Failure"));
  EXPECT_TRUE(PVEqual(constant, made.get()));
  EXPECT_EQ(PVHash(constant), PVHash(made.get()));
  char buffer[16];
  ASSERT_TRUE(PVStringGetCString(constant, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "Failure");
  EXPECT_EQ(PVStringGetLength(kEmptyConstant.Get()), 0);
  EXPECT_TRUE(PVEqual(kEmptyConstant.Get(), PVStringGetEmpty()));
}

TEST(ConstantString, IsNeverCountedNorFreed) {
  const PVString* constant = kConstant.Get();
  const PVIndex before = PVGetRetainCount(constant);
  // Deliberately unbalanced: three releases against one retain, which would use up an ordinary
  // object's count.
  for (int i = 0; i < 3; ++i) PVRelease(constant);
  PVRetain(constant);
  EXPECT_EQ(PVGetRetainCount(constant), before);
  // A container retains and releases it like any value.
  {
    // The inner scope destroys the array first, so the final read happens after the container's
    // release.
    PVRef<PVArray> array = PVAdopt(PVArrayCreateMutable(0, &kPVTypeArrayCallBacks));
    PVArrayAppendValue(array.get(), constant);
    EXPECT_TRUE(PVEqual(PVArrayGetValueAtIndex(array.get(), 0), constant));
  }
  EXPECT_STREQ(PVStringGetCStringPtr(constant), "Failure");
}

}  // namespace
