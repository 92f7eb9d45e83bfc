/*
 * Checks how a base name and a suffix become a service name, first through the free function with
 * the suffix passed in, then through records and handles that take it from the environment. One
 * table of suffixes and expected names drives both, so the two paths must agree. The tests of
 * records change the variable after the record is made, to show that the name depends on the value
 * read at that moment.
 */
#include "worker-transport/service_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/base/scoped_environment_testing.h"

namespace {

using pvbase::TScopedEnvironment;

std::string Resolve(const char* suffix, const char* base = kGMServiceName,
                    unsigned long size = 64) {
  // The '#' fill leaves no zero byte in the array, so the result ends where the function put its
  // zero. The size must be 1 to 80: with 0 nothing is written and the conversion to std::string
  // would run off the end.
  char buffer[kGMServiceNameBufferSize + 16];
  std::fill(std::begin(buffer), std::end(buffer), '#');
  return QNResolveServiceName(buffer, size, base, suffix);
}

// Defined ahead of the table because both are built at start-up in the order they stand, and the
// rows copy from it.
const std::string kBase = kGMServiceName;

struct TSuffixCase {
  const char* label;
  const char* suffix;  // null: unset
  std::string expected;
};

// The cut is counted from the end: with the 23-byte base, "_VALIDATOR_%V" gives 23 + 1 + 13 = 37
// bytes, of which 13 + 1 go, leaving the base.
const TSuffixCase kSuffixCases[] = {
    {"unset", nullptr, kBase},
    {"empty: the base and one '_'", "", kBase + "_"},
    {"plain", "qa", kBase + "_qa"},
    {"marker after '_': the '_' goes with it", "lab_VALIDATOR_%V", kBase + "_lab"},
    {"marker first: the joining '_' goes", "VALIDATOR_%V7", kBase},
    {"marker after another byte", "xVALIDATOR_%V", kBase + "_x"},
    {"'_' then marker first: both '_' go", "_VALIDATOR_%V", kBase},
    {"only the first marker counts", "a_VALIDATOR_%V_VALIDATOR_%V", kBase + "_a"},
    {"a marker short of its last byte is none", "VALIDATOR_%", kBase + "_VALIDATOR_%"},
    // Turned into a file name by the name server, which refuses it; here it stays as written.
    {"a '/' is kept", "../x", kBase + "_../x"},
};

class ResolveServiceNameTest : public testing::TestWithParam<TSuffixCase> {};

TEST_P(ResolveServiceNameTest, CompletesTheBaseName) {
  EXPECT_EQ(Resolve(GetParam().suffix), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Suffixes, ResolveServiceNameTest, testing::ValuesIn(kSuffixCases));

TEST(ResolveServiceName, ALongNameIsCutTo63Bytes) {
  const std::string suffix(100, 's');
  // 23 + 1 + 100 = 124 bytes are wanted and 63 fit, so 39 of the 's' bytes remain.
  EXPECT_EQ(Resolve(suffix.c_str()), (kBase + "_" + suffix).substr(0, 63));
}

TEST(ResolveServiceName, TheMarkerCutCountsBackFromTheEndOfTheShortenedName) {
  // 50 + 1 + 16 bytes written into 63: the last 13 bytes of what fits go, whatever they were.
  const std::string base(50, 'b');
  EXPECT_EQ(Resolve("lab_VALIDATOR_%V", base.c_str()), std::string(50, 'b'));
  // The cut would take the whole name (k = 0): nothing is cut.
  EXPECT_EQ(Resolve("VALIDATOR_%V", ""), "_VALIDATOR_%V");
}

TEST(ResolveServiceName, SmallAndEmptyBuffers) {
  EXPECT_EQ(Resolve("qa", kGMServiceName, 5), "org.");
  char untouched[4] = {'x', 'y', 'z', '\0'};
  EXPECT_EQ(QNResolveServiceName(untouched, 0, kGMServiceName, "qa"), untouched);
  EXPECT_STREQ(untouched, "xyz");
  EXPECT_EQ(Resolve("qa", nullptr), "_qa");
}

TEST(ServiceNames, TheSecondaryNameIsThePrimaryWithItsEnding) {
  EXPECT_EQ(std::string(kGMORVServiceName), kBase + ".ORV");
  EXPECT_EQ(kBase.substr(kBase.rfind('.') + 1), "Glyphmill");
}

TEST(TSessionManagerImp, CopiesTheVariableWhenMade) {
  for (const TSuffixCase& c : kSuffixCases) {
    std::optional<TScopedEnvironment> variable(std::in_place, kGMServiceNameSuffixVariable,
                                               c.suffix);
    const TSessionManagerImp record;
    variable.reset();  // the record keeps what it read
    TScopedEnvironment changed(kGMServiceNameSuffixVariable, "changed");
    char buffer[kGMServiceNameBufferSize];
    EXPECT_EQ(std::string(TSessionManager(&record).ResolveServiceName(buffer, sizeof buffer,
                                                                      kGMServiceName)),
              c.expected)
        << c.label;
    EXPECT_EQ(record.GetServiceNameSuffix() == nullptr, c.suffix == nullptr) << c.label;
  }
}

TEST(TSessionManager, EveryHandleReachesTheOneRecordMadeFirst) {
  char first[kGMServiceNameBufferSize];
  // The record holds whatever suffix the process had when it was made, so the two names are
  // compared with each other and not with fixed text.
  TSessionManager().ResolveServiceName(first, sizeof first, kGMServiceName);
  // Made already: a later change of the environment is not seen.
  TScopedEnvironment changed(kGMServiceNameSuffixVariable, "later");
  char second[kGMServiceNameBufferSize];
  TSessionManager().ResolveServiceName(second, sizeof second, kGMServiceName);
  EXPECT_STREQ(first, second);
}

}  // namespace
