#include "stream/string_uniquer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "stream/stream_test_support.h"
#include "stream/string_uniquer_testing.h"

namespace {

const unsigned char* Bytes(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

TEST(StringUniquerHash, MatchesTheTableScheme) {
  struct Case {
    const char* text;
    uint32_t hash;
  } cases[] = {
      {"abc", 0xCC946882u},  {"a", 0xF095343Bu}, {"ab", 0x1B7603E0u},
      {"abcd", 0x1FB41116u}, {"", 0x04EC889Eu},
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
      {&abc, &abc, true},       {&abc, &abcElsewhere, true}, {&abc, &abd, false},
      {&abc, &ab, false},       {&a, &aZeroB, false},        {&aZeroB, &aZeroC, false},
      {&aZeroB, &aZeroB, true},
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
    for (size_t i = 0; i < std::size(texts); ++i)
      elsewhere.push_back(uniquer.GetUniqueString(Bytes(texts[i]), lengths[i]));
  }).join();
  EXPECT_EQ(elsewhere, first);
}

// A slot of the per-thread cache knows a short string by a few words of its bytes alone, and
// keys of up to 32 bytes are compared in overlapping words; every byte must count, so strings
// of one length that differ in any one byte, met one after the other, each get their own object
// with their own bytes.
TEST(StringUniquer, ShortStringsDifferingInAnyOneByteStayApart) {
  const TPVStringUniquer uniquer;
  for (unsigned long length = 1; length <= 40; ++length) {
    const std::string base = std::string("k") + std::string(length - 1, 'a');
    for (unsigned long at = 0; at < length; ++at) {
      std::string other = base.substr(0, length);
      other[at] = 'z';
      for (int round = 0; round < 2; ++round) {
        for (const std::string& text : {base, other}) {
          const PVString* string = uniquer.GetUniqueString(Bytes(text.c_str()), length);
          ASSERT_NE(string, nullptr);
          ASSERT_EQ(PVStringGetLength(string), static_cast<PVIndex>(length));
          EXPECT_EQ(std::string(PVStringGetCStringPtr(string)), text)
              << "length " << length << ", byte " << at;
        }
      }
    }
  }
}

// ASCII strings and others are filed in two ways (the string itself, or an entry with a copy of
// the bytes); through several doublings of the index each must still find its one object, and
// never the other kind's, on a thread whose recent strings do not hold it.
TEST(StringUniquer, BothKindsOfStringSurviveTheIndexGrowing) {
  const TPVStringUniquer uniquer;
  constexpr int kCount = 6000;
  const auto text = [](int i) {
    return (i % 2 ? std::string("gr\xc3\xb6\xc3\x9f"
                                "e ")
                  : std::string("size ")) +
           std::to_string(i) + " of the growing table";
  };
  std::vector<const PVString*> first;
  for (int i = 0; i < kCount; ++i) {
    const std::string t = text(i);
    first.push_back(uniquer.GetUniqueString(Bytes(t.c_str()), t.size()));
    ASSERT_NE(first.back(), nullptr) << i;
    EXPECT_EQ(PVStringGetCStringPtr(first.back()) == nullptr, i % 2 == 1) << i;
  }
  std::vector<const PVString*> again;
  std::thread([&] {
    for (int i = 0; i < kCount; ++i) {
      const std::string t = text(i);
      again.push_back(uniquer.GetUniqueString(Bytes(t.c_str()), t.size()));
    }
  }).join();
  EXPECT_EQ(again, first);
  EXPECT_EQ(std::set<const PVString*>(first.begin(), first.end()).size(), size_t{kCount});
  const TPVStringTableFigures figures = QNGetStringTableFiguresForTesting();
  EXPECT_GE(figures.entries, kCount);
  EXPECT_EQ(figures.probes.entries, figures.entries);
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
      results[static_cast<size_t>(t)] =
          TPVStringUniquer().GetUniqueString(Bytes(text), std::strlen(text));
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(results[0], nullptr);
  for (const PVString* result : results) EXPECT_EQ(result, results[0]);
}

// ---- placement and bound ----

// The table's keyed hash is SipHash with fewer rounds; the same code with the full rounds must
// give the crypto library's SipHash-2-4 for every length of tail and whole words, under random
// keys and bytes (the tails are read with overlapping loads).
TEST(StringUniquerPlacement, TheKeyedHashRoundsMatchTheCryptoLibrary) {
  ASSERT_GE(sodium_init(), 0);
  static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
  std::mt19937_64 random(14);
  for (int trial = 0; trial < 2000; ++trial) {
    unsigned char key[16];
    for (unsigned char& byte : key) byte = static_cast<unsigned char>(random());
    const unsigned long length = trial % 80;
    std::vector<unsigned char> bytes(length + 1);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
    unsigned char out[8];
    crypto_shorthash(out, bytes.data(), length, key);
    uint64_t expected;
    std::memcpy(&expected, out, 8);
    ASSERT_EQ(QNSipHash24ForTesting(key, bytes.data(), length), expected) << "length " << length;
  }
}

// Strings of one utf8Hash are made by running the hash backwards; the table places them by a
// keyed hash of their bytes, so they spread like any others. Placed by utf8Hash, they would all
// want one slot, and each would sit on average half their number away from it.
TEST(StringUniquerPlacement, StringsOfOneUTF8HashSpreadInTheTable) {
  constexpr size_t kStrings = 1500;
  const std::vector<std::string> strings = QNMakeUTF8HashCollisionsForTesting(kStrings);
  ASSERT_EQ(strings.size(), kStrings);
  const uint32_t hash = QNUTF8HashBytes(Bytes(strings[0].c_str()), 8);
  for (const std::string& text : strings) {
    ASSERT_EQ(text.size(), 8u);
    ASSERT_EQ(QNUTF8HashBytes(Bytes(text.c_str()), 8), hash) << text;
  }
  EXPECT_EQ(std::set<std::string>(strings.begin(), strings.end()).size(), kStrings);

  const TPVStringUniquer uniquer;
  for (const std::string& text : strings)
    ASSERT_NE(uniquer.GetUniqueString(Bytes(text.c_str()), 8), nullptr);
  const TPVStringTableFigures figures = QNGetStringTableFiguresForTesting();
  EXPECT_GE(figures.entries, static_cast<PVIndex>(kStrings));
  EXPECT_LE(figures.probes.total, 4 * figures.entries);
  EXPECT_LE(figures.probes.longest, 64);
}

// Restores the table's default bounds when a test ends.
struct TLoweredBounds {
  TLoweredBounds(PVIndex entries, size_t bytes) {
    QNSetStringTableBoundsForTesting(entries, bytes);
  }
  ~TLoweredBounds() { QNSetStringTableBoundsForTesting(-1, 0); }
  TLoweredBounds(const TLoweredBounds&) = delete;
  TLoweredBounds& operator=(const TLoweredBounds&) = delete;
};

std::string FullMessage(PVIndex entries, size_t bytes) {
  return "string table full (" + std::to_string(entries) + " strings, " + std::to_string(bytes) +
         " bytes): new strings are no longer uniqued";
}

// Past the bound, the table keeps what it holds and enters nothing more: a string it does not
// hold is made afresh on every look-up (equal, not identical, owned by the caller alone), and
// the log says so once.
TEST(StringUniquerBound, PastTheBoundStringsAreEqualButNotEntered) {
  const TPVStringUniquer uniquer;
  const PVString* before = uniquer.GetUniqueString(Bytes("held before the bound"), 21);
  ASSERT_NE(before, nullptr);
  const TPVStringTableFigures start = QNGetStringTableFiguresForTesting();

  // The table outlives the test: a repeated run enters strings it has not seen yet.
  static char sRound = 'a';
  const char round = sRound++;
  struct Case {
    const char* name;
    PVIndex maxEntries;
    size_t maxBytes;
    std::string entered;  // fits under the bound
    std::string refused;  // does not
  } cases[] = {
      {"entries", start.entries + 1, 0, std::string("the last entry ") + round,
       std::string("one entry too many ") + round},
      {"bytes", -1, start.bytes + 12, std::string("twelve byte") + round,
       std::string("thirteen byte") + round},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TPVStringTableFigures figures = QNGetStringTableFiguresForTesting();
    const TLoweredBounds bounds(c.maxEntries < 0 ? -1 : figures.entries + 1,
                                c.maxBytes == 0 ? 0 : figures.bytes + 12);
    TPVLogCapture capture;
    const PVString* entered = uniquer.GetUniqueString(Bytes(c.entered.c_str()), c.entered.size());
    ASSERT_NE(entered, nullptr);
    const unsigned long length = c.refused.size();
    EXPECT_EQ(uniquer.GetUniqueString(Bytes(c.refused.c_str()), length), nullptr);
    PVRef<const PVString> first =
        PVAdopt(uniquer.CopyUniqueString(Bytes(c.refused.c_str()), length));
    PVRef<const PVString> second =
        PVAdopt(uniquer.CopyUniqueString(Bytes(c.refused.c_str()), length));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(PVEqual(first.get(), second.get()));
    EXPECT_EQ(PVGetRetainCount(first.get()), 1);
    // What the table holds is still handed out, as one object.
    EXPECT_EQ(uniquer.GetUniqueString(Bytes(c.entered.c_str()), c.entered.size()), entered);
    EXPECT_EQ(uniquer.GetUniqueString(Bytes("held before the bound"), 21), before);
    PVRef<const PVString> held =
        PVAdopt(uniquer.CopyUniqueString(Bytes("held before the bound"), 21));
    EXPECT_EQ(held.get(), before);

    const TPVStringTableFigures after = QNGetStringTableFiguresForTesting();
    EXPECT_EQ(after.entries, figures.entries + 1);
    EXPECT_EQ(after.bytes, figures.bytes + c.entered.size());
    const PVIndex boundEntries = c.maxEntries < 0 ? PVIndex{1} << 20 : figures.entries + 1;
    const size_t boundBytes = c.maxBytes == 0 ? size_t{64} << 20 : figures.bytes + 12;
    EXPECT_EQ(capture.PlatformMessages(),
              std::vector<std::string>{FullMessage(boundEntries, boundBytes)});
  }
}

// The decoder hands out what the table does not hold as strings of its own, which go with the
// value that holds them.
TEST(StringUniquerBound, TheDecoderOwnsStringsPastTheBound) {
  const TPVStringUniquer uniquer;
  const TLoweredBounds bounds(QNGetStringTableFiguresForTesting().entries, 0);
  TPVLogCapture capture;
  // An array of the string "not in the table" twice.
  const stream_test::TBytes bytes = stream_test::FromHex(
      "00 00 00 11 00 00 00 02"
      "00 00 00 07 00 00 00 10 6E 6F 74 20 69 6E 20 74 68 65 20 74 61 62 6C 65"
      "00 00 00 07 00 00 00 10 6E 6F 74 20 69 6E 20 74 68 65 20 74 61 62 6C 65");
  TPVResurrectContext context = stream_test::ContextOver(bytes);
  PVRef<const void> array = stream_test::Own(context.Resurrect());
  ASSERT_EQ(PVGetTypeID(array.get()), kPVArrayTypeID);
  const auto* elements = static_cast<const PVArray*>(array.get());
  ASSERT_EQ(PVArrayGetCount(elements), 2);
  const void* first = PVArrayGetValueAtIndex(elements, 0);
  const void* second = PVArrayGetValueAtIndex(elements, 1);
  EXPECT_NE(first, second);
  EXPECT_TRUE(PVEqual(first, second));
  EXPECT_EQ(stream_test::Describe(first), "not in the table");
  EXPECT_EQ(PVGetRetainCount(first), 1);  // the array's reference alone
  EXPECT_EQ(capture.PlatformMessages().size(), 1u);
}

}  // namespace

namespace {

// Eight threads resurrect the same graph at once, each from its own copy of the stream, many
// times over: names new to the table race to be entered while others are found without the
// lock. Every thread gets the same string objects, and once every graph is released each string
// is held by the table alone. Also run under ThreadSanitizer.
TEST(StringUniquerThreads, EightThreadsResurrectOneGraph) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  constexpr int kNames = 300;
  PVRef<PVArray> names = PVAdopt(PVArrayCreateMutable(0, &kPVTypeArrayCallBacks));
  for (int i = 0; i < kNames; ++i) {
    const std::string text =
        "resurrected by eight threads " + std::to_string(i) + (i % 3 == 0 ? " \u00E9" : "");
    PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(text.c_str()));
    const void* pair[] = {name.get(), name.get()};
    PVRef<const PVArray> element = PVAdopt(PVArrayCreate(pair, 2, &kPVTypeArrayCallBacks));
    PVArrayAppendValue(names.get(), element.get());
  }
  const stream_test::TBytes bytes = stream_test::FlattenToBytes(names.get());

  std::vector<std::vector<const void*>> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const stream_test::TBytes copy = bytes;
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        TPVResurrectContext context(reinterpret_cast<uint64_t>(copy.data()), copy.size());
        PVRef<const void> graph = stream_test::Own(context.Resurrect());
        const auto* array = static_cast<const PVArray*>(graph.get());
        if (PVArrayGetCount(array) != kNames) {
          ADD_FAILURE() << "thread " << t << " round " << round;
          return;
        }
        if (round + 1 < kRounds) continue;
        for (int i = 0; i < kNames; ++i) {
          const auto* element = static_cast<const PVArray*>(PVArrayGetValueAtIndex(array, i));
          seen[static_cast<size_t>(t)].push_back(PVArrayGetValueAtIndex(element, 0));
          if (PVArrayGetValueAtIndex(element, 1) != PVArrayGetValueAtIndex(element, 0))
            ADD_FAILURE();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(seen[0].size(), static_cast<size_t>(kNames));
  for (int t = 1; t < kThreads; ++t)
    EXPECT_EQ(seen[static_cast<size_t>(t)], seen[0]) << "thread " << t;
  for (int i = 0; i < kNames; ++i) {
    const void* name = seen[0][static_cast<size_t>(i)];
    EXPECT_TRUE(
        PVEqual(name, PVArrayGetValueAtIndex(
                          static_cast<const PVArray*>(PVArrayGetValueAtIndex(names.get(), i)), 0)));
    EXPECT_EQ(PVGetRetainCount(name), 1) << i;
  }
}

}  // namespace
