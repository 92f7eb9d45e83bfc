#include "stream/string_uniquer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace {

const unsigned char* Bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

TEST(StringUniquerHash, MatchesTheTableScheme) {
  struct Case {
    const char* text;
    uint32_t hash;
  } cases[] = {
      {"abc", 0xCC946882u}, {"a", 0xF095343Bu}, {"ab", 0x1B7603E0u}, {"abcd", 0x1FB41116u}, {"", 0x04EC889Eu},
  };
  for (const auto& c : cases) {
    const TPVUTF8Key key = {Bytes(c.text), std::strlen(c.text)};
    EXPECT_EQ(utf8Hash(&key), c.hash) << c.text;
    EXPECT_EQ(QNUTF8HashBytes(key.bytes, key.length), c.hash) << c.text;
  }
}

TEST(StringUniquerHash, CoversBytesAfterAZeroByte) {
  // "a", "a\0" and "a\0b": the same bytes before the first zero, three different keys.
  const TPVUTF8Key a = {Bytes("a"), 1};
  const TPVUTF8Key aZero = {Bytes("a\0"), 2};
  const TPVUTF8Key aZeroB = {Bytes("a\0b"), 3};
  EXPECT_EQ(utf8Hash(&aZero), 0x3F36A996u);
  EXPECT_EQ(utf8Hash(&aZeroB), 0x35171649u);
  EXPECT_NE(utf8Hash(&a), utf8Hash(&aZeroB));
}

TEST(StringUniquerKeys, CompareByLengthAndEveryByte) {
  const char abcCopy[] = "abc";
  const TPVUTF8Key abc = {Bytes("abc"), 3};
  const TPVUTF8Key abcElsewhere = {Bytes(abcCopy), 3};
  const TPVUTF8Key abd = {Bytes("abd"), 3};
  const TPVUTF8Key ab = {Bytes("abc"), 2};  // a prefix of the same bytes
  const TPVUTF8Key a = {Bytes("a\0b"), 1};
  const TPVUTF8Key aZeroB = {Bytes("a\0b"), 3};
  const TPVUTF8Key aZeroC = {Bytes("a\0c"), 3};
  struct Case {
    const TPVUTF8Key* x;
    const TPVUTF8Key* y;
    bool equal;
  } cases[] = {
      {&abc, &abc, true},     {&abc, &abcElsewhere, true}, {&abc, &abd, false},       {&abc, &ab, false},
      {&a, &aZeroB, false},   {&aZeroB, &aZeroC, false},   {&aZeroB, &aZeroB, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Equal(c.x, c.y), c.equal) << c.x->length << " " << c.y->length;
    EXPECT_EQ(utf8Equal(c.y, c.x), c.equal);
  }
}

TEST(StringUniquerKeys, DescribeInBrackets) {
  const TPVUTF8Key key = {Bytes("abc"), 3};
  PVRef<const PVString> description = PVAdopt(utf8CopyDescription(&key));
  ASSERT_TRUE(description);
  PVRef<const PVString> expected = PVAdopt(PVStringCreateWithCString("[abc]"));
  EXPECT_TRUE(PVEqual(description.get(), expected.get()));
}

TEST(StringUniquer, SameBytesGiveTheSameObject) {
  TPVLogCapture capture;
  const TPVStringUniquer uniquer;
  const char copy[] = "abc";
  const PVString* first = uniquer.GetUniqueString(Bytes("abc"), 3);
  const PVString* second = uniquer.GetUniqueString(Bytes(copy), 3);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(PVStringGetLength(first), 3);
  // A second handle reaches the same table.
  EXPECT_EQ(TPVStringUniquer().GetUniqueString(Bytes("abc"), 3), first);
  EXPECT_TRUE(capture.PlatformMessages().empty());
}

TEST(StringUniquer, NullBytesOrLengthZeroGiveNullSilently) {
  TPVLogCapture capture;
  const TPVStringUniquer uniquer;
  EXPECT_EQ(uniquer.GetUniqueString(nullptr, 3), nullptr);
  EXPECT_EQ(uniquer.GetUniqueString(Bytes(""), 0), nullptr);
  EXPECT_EQ(uniquer.GetUniqueString(Bytes("abc"), 0), nullptr);
  EXPECT_TRUE(capture.PlatformMessages().empty());
  EXPECT_TRUE(capture.SystemMessages().empty());
}

TEST(StringUniquer, BytesThatAreNotUTF8AreReportedOnEveryLookUp) {
  TPVLogCapture capture;
  const TPVStringUniquer uniquer;
  const unsigned char bad[] = {0xC3, 0x28, 0x00};
  const std::string message = "string \\xc3( (length 2 : 2) could not be converted to PVString!";
  EXPECT_EQ(uniquer.GetUniqueString(bad, 2), nullptr);
  EXPECT_EQ(uniquer.GetUniqueString(bad, 2), nullptr);  // a failure is not remembered
  ASSERT_EQ(capture.PlatformEntries().size(), 2u);
  for (const auto& entry : capture.PlatformEntries()) {
    EXPECT_EQ(entry.level, kPVLogLevelError);
    EXPECT_EQ(entry.message, message);
  }
}

TEST(StringUniquer, InnerZeroBytesAreKeyedByTheWholeLength) {
  const TPVStringUniquer uniquer;
  // Neither may be handed out for the other, whichever the table met first.
  const PVString* withZero = uniquer.GetUniqueString(Bytes("a\0b"), 3);
  const PVString* prefix = uniquer.GetUniqueString(Bytes("a"), 1);
  ASSERT_NE(withZero, nullptr);
  ASSERT_NE(prefix, nullptr);
  EXPECT_NE(withZero, prefix);
  EXPECT_EQ(PVStringGetLength(withZero), 3);
  EXPECT_EQ(PVStringGetCharacterAtIndex(withZero, 1), 0);
  EXPECT_EQ(PVStringGetLength(prefix), 1);
  EXPECT_EQ(uniquer.GetUniqueString(Bytes("a\0b"), 3), withZero);
  EXPECT_EQ(uniquer.GetUniqueString(Bytes("a"), 1), prefix);
}

// Strings that agree in length and in their first and last eight bytes meet in one slot of the
// per-thread cache in front of the table; the cache must still tell them apart.
TEST(StringUniquer, RepeatedLookUpsTellApartStringsThatDifferOnlyInTheMiddle) {
  const TPVStringUniquer uniquer;
  const char* texts[] = {"family name: regular", "family name? regular", "family name: regular",
                         "famille: r\xc3\xa9guli\xc3\xa8re", "a\0b", "a\0c"};
  const unsigned long lengths[] = {20, 20, 20, 20, 3, 3};
  std::vector<const PVString*> first;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(texts); ++i) {
      const PVString* string = uniquer.GetUniqueString(Bytes(texts[i]), lengths[i]);
      ASSERT_NE(string, nullptr) << i;
      if (round == 0) {
        first.push_back(string);
      } else {
        EXPECT_EQ(string, first[i]) << "round " << round << ", text " << i;
      }
    }
  }
  EXPECT_NE(first[0], first[1]);
  EXPECT_EQ(first[0], first[2]);
  EXPECT_NE(first[4], first[5]);
  EXPECT_EQ(PVStringGetCharacterAtIndex(first[1], 11), '?');
  EXPECT_EQ(PVStringGetCharacterAtIndex(first[5], 2), 'c');
  // Another thread, with its own cache, reaches the same objects.
  std::vector<const PVString*> elsewhere;
  std::thread([&] {
    for (size_t i = 0; i < std::size(texts); ++i) elsewhere.push_back(uniquer.GetUniqueString(Bytes(texts[i]), lengths[i]));
  }).join();
  EXPECT_EQ(elsewhere, first);
}

TEST(StringUniquer, TheTableHoldsTheOnlyReference) {
  const TPVStringUniquer uniquer;
  const PVString* string = uniquer.GetUniqueString(Bytes("kept by the table"), 17);
  ASSERT_NE(string, nullptr);
  EXPECT_EQ(PVGetRetainCount(string), 1);
  EXPECT_EQ(uniquer.GetUniqueString(Bytes("kept by the table"), 17), string);
  EXPECT_EQ(PVGetRetainCount(string), 1);
}

TEST(StringUniquer, ConcurrentFirstLookUpsMakeOneObject) {
  constexpr int kThreads = 8;
  const char* text = "first seen by eight threads at once";
  std::vector<const PVString*> results(kThreads, nullptr);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[static_cast<size_t>(t)] = TPVStringUniquer().GetUniqueString(Bytes(text), std::strlen(text));
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(results[0], nullptr);
  for (const PVString* result : results) EXPECT_EQ(result, results[0]);
}

}  // namespace
