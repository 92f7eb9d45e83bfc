// PVResurrectRegion against one context over the same bytes: the same value, the same failed
// flag and the same system-log report, with regions split into runs at every depth.
#include "stream/region_resurrect.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "platform/log/log.h"
#include "stream/stream_format.h"
#include "stream/stream_test_support.h"

namespace {

using stream_test::TBytes;

// Splits any region that holds more than one value, in runs of a few values, on four threads.
constexpr TPVRegionSplit kSplitEverything{.minimumBytes = 0,
                                          .bytesPerThread = 1,
                                          .maximumThreads = 4,
                                          .runsPerThread = 64,
                                          .minimumRunBytes = 1};

PVRef<const PVString> Text(const std::string& text) { return pv_test::Str(text); }

PVRef<const PVNumber> Number(int64_t value) {
  return PVAdopt(PVNumberCreate(kPVNumberSInt64Type, &value));
}

// A reply shaped like a worker's domain answer: domains, directories, files, face arrays.
PVRef<const void> DomainAnswer(int directories, int files) {
  // The deepest values lie inside six containers (domains, user, directory, faces, record,
  // languages). From six files up, when the first error appears, the graph holds each kind of
  // value that WalkValue accepts.
  PVRef<PVDictionary> domains = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  PVRef<PVDictionary> user = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  for (int d = 0; d < directories; ++d) {
    PVRef<PVDictionary> directory = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
    for (int f = 0; f < files; ++f) {
      const std::string name = "file:///home/u/.local/share/fonts/" + std::to_string(d) + "/f" +
                               std::to_string(f) + ".ttf";
      PVRef<PVArray> faces = PVAdopt(PVArrayCreateMutable(0, nullptr));
      for (int face = 0; face < 1 + f % 3; ++face) {
        PVRef<PVDictionary> record = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
        PVDictionarySetValue(record.get(), Text("family").get(),
                             Text("Family " + std::to_string(f % 7)).get());
        PVDictionarySetValue(record.get(), Text("index").get(), Number(face).get());
        PVDictionarySetValue(record.get(), Text("outline").get(), PVBooleanGetTrue());
        PVRef<const PVCharacterSet> charset = PVAdopt(
            PVCharacterSetCreateWithCharactersInRange(PVRangeMake(32 + f, 200 + 17 * face)));
        PVDictionarySetValue(record.get(), Text("charset").get(), charset.get());
        PVRef<PVSet> languages = PVAdopt(PVSetCreateMutable(0, nullptr));
        for (const char* language : {"en", "de", "fr", f % 2 ? "ja" : "ko"})
          PVSetAddValue(languages.get(), Text(language).get());
        PVDictionarySetValue(record.get(), Text("lang").get(), languages.get());
        PVRef<const PVURL> file = pv_test::URL(name);
        PVDictionarySetValue(record.get(), Text("file").get(), file.get());
        PVUUIDBytes id{};
        // The cast keeps the low 8 bits: with 300 files, file 256 shares its id with file 0, which
        // is fine for a value that is no key.
        id.byte[0] = static_cast<uint8_t>(f);
        id.byte[15] = static_cast<uint8_t>(d);
        PVRef<const PVUUID> uuid = PVAdopt(PVUUIDCreateFromBytes(id));
        PVDictionarySetValue(record.get(), Text("contentid").get(), uuid.get());
        PVArrayAppendValue(faces.get(), record.get());
      }
      // Files 5, 16, 27 and so on carry an error in place of their array, so a directory mixes
      // scalars and containers among its values; the faces built above are then dropped.
      if (f % 11 == 5) {
        PVRef<const PVError> error =
            PVAdopt(PVErrorCreate(Text("org.glyphmill").get(), 3, nullptr));
        PVDictionarySetValue(directory.get(), pv_test::URL(name).get(), error.get());
      } else {
        PVDictionarySetValue(directory.get(), pv_test::URL(name).get(), faces.get());
      }
    }
    PVDictionarySetValue(
        user.get(),
        pv_test::URL("file:///home/u/.local/share/fonts/" + std::to_string(d) + "/").get(),
        directory.get());
  }
  PVDictionarySetValue(domains.get(), Text("user").get(), user.get());
  PVRef<const PVData> data =
      PVAdopt(PVDataCreate(reinterpret_cast<const uint8_t*>("\x01\x02\x03"), 3));
  PVDictionarySetValue(domains.get(), Text("data").get(), data.get());
  return PVRef<const void>::Adopt(domains.release());
}

// Arrays of arrays, depth levels deep, the innermost holding count strings.
PVRef<const void> Nested(int depth, int count) {
  PVRef<PVArray> inner = PVAdopt(PVArrayCreateMutable(0, nullptr));
  for (int i = 0; i < count; ++i)
    PVArrayAppendValue(inner.get(), Text("s" + std::to_string(i)).get());
  PVRef<const void> value = PVRef<const void>::Adopt(inner.release());
  // Each level puts a number behind the inner array, so the walk has to resume after a child:
  // depth 3 gives [[[s0, ...], 1], 2]. The innermost array is already one level, hence the start
  // at 1.
  for (int level = 1; level < depth; ++level) {
    PVRef<PVArray> outer = PVAdopt(PVArrayCreateMutable(0, nullptr));
    PVArrayAppendValue(outer.get(), value.get());
    PVArrayAppendValue(outer.get(), Number(level).get());
    value = PVRef<const void>::Adopt(outer.release());
  }
  return value;
}

// platformLog is a set because a region that is read again by one context may write the same lines
// twice. systemLog keeps order and repeats, since a run's context only marks its failure and
// leaves the report to the second reading.
struct TOutcome {
  PVRef<const void> value;
  bool failed = false;
  uint64_t runs = 0;
  uint64_t slotBytes = 0;
  std::vector<std::string> systemLog;
  std::set<std::string> platformLog;
};

TOutcome ResurrectSplit(const TBytes& bytes, const TPVRegionSplit& split) {
  TPVLogCapture capture;
  const TPVRegionResurrection result =
      PVResurrectRegion(reinterpret_cast<uintptr_t>(bytes.data()), bytes.size(), split);
  const std::vector<std::string> platform = capture.PlatformMessages();
  return {PVRef<const void>::Adopt(result.value),
          result.failed,
          result.runs,
          result.slotBytes,
          capture.SystemMessages(),
          std::set<std::string>(platform.begin(), platform.end())};
}

// Uses the context directly, not PVResurrectRegion, so the yardstick does not depend on the code
// under test.
TOutcome ResurrectWhole(const TBytes& bytes) {
  TPVLogCapture capture;
  TPVResurrectContext context = stream_test::ContextOver(bytes);
  PVRef<const void> value = PVAdopt(context.Resurrect());
  const std::vector<std::string> platform = capture.PlatformMessages();
  return {std::move(value), context.HasFailed(), 0, 0, capture.SystemMessages(),
          std::set<std::string>(platform.begin(), platform.end())};
}

// The split reading gives what one context gives; the number of runs it read on threads.
uint64_t ExpectSameAsOneContext(const TBytes& bytes, const std::string& what) {
  const TOutcome whole = ResurrectWhole(bytes);
  const TOutcome split = ResurrectSplit(bytes, kSplitEverything);
  EXPECT_EQ(split.failed, whole.failed) << what;
  EXPECT_TRUE(PVEqual(split.value.get(), whole.value.get()))
      << what << ": " << pv_test::Describe(split.value.get()) << " against "
      << pv_test::Describe(whole.value.get());
  EXPECT_EQ(split.systemLog, whole.systemLog) << what;
  EXPECT_EQ(split.platformLog, whole.platformLog) << what;
  // Handed back, not compared, as one context has no runs; 0 tells the caller that the threads'
  // results were not used.
  return split.runs;
}

TEST(RegionResurrect, WellFormedGraphsReadInRunsGiveTheSameValue) {
  const struct {
    const char* what;
    PVRef<const void> value;
  } cases[] = {
      {"a domain answer", DomainAnswer(3, 40)},
      {"one large directory", DomainAnswer(1, 300)},
      {"nested 40 deep", Nested(40, 200)},
      {"nested to the bound", Nested(kPVMaxNestingDepth, 50)},
      {"a set of strings",
       PVRef<const void>::Adopt(PVSetCreate(
           std::vector<const void*>{Text("a").get(), Text("b").get(), Text("c").get()}.data(), 3,
           nullptr))},
  };
  for (const auto& c : cases) {
    const TBytes bytes = stream_test::FlattenToBytes(c.value.get());
    ASSERT_FALSE(bytes.empty()) << c.what;
    const uint64_t runs = ExpectSameAsOneContext(bytes, c.what);
    // Without this, a reading that fell back to one context would pass, as its results are the
    // same. The set is the smallest case: its 35 bytes give a run size of max(1, 35 / 256) = 1 on
    // four threads, so each 9-byte string closes a run and there are 3. At least two processors
    // must be allowed, or no region is split.
    EXPECT_GE(runs, 2u) << c.what << " was not split";
    // Two readings could agree on a wrong value, so the result is also compared with the graph
    // that was flattened.
    const TOutcome split = ResurrectSplit(bytes, kSplitEverything);
    EXPECT_TRUE(PVEqual(split.value.get(), c.value.get())) << c.what;
  }
}

TEST(RegionResurrect, NestingPastTheBoundIsReportedAsOneContextReportsIt) {
  const TBytes bytes = stream_test::FlattenToBytes(Nested(kPVMaxNestingDepth, 50).get());
  // One more level around the same bytes: the innermost array is now past the bound.
  TBytes deeper = stream_test::FromHex("00 00 00 11 00 00 00 01");
  deeper.insert(deeper.end(), bytes.begin(), bytes.end());
  ExpectSameAsOneContext(deeper, "one level past the bound");
  // Guards the case itself: had both readings accepted the extra level, the comparison above would
  // still pass.
  EXPECT_TRUE(ResurrectWhole(deeper).failed);
}

TEST(RegionResurrect, DamagedRegionsGiveWhatOneContextGives) {
  const TBytes good = stream_test::FlattenToBytes(DomainAnswer(2, 12).get());
  // The fixed seed repeats the same damage each time, so a failing position can be tried again.
  std::mt19937 random(6);
  // Steps of 1 to 97 bytes put the cuts at varied offsets within values; the first cut, 0, leaves
  // an empty region.
  for (size_t cut = 0; cut < good.size(); cut += 1 + random() % 97) {
    ExpectSameAsOneContext(TBytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)),
                           "cut at " + std::to_string(cut));
  }
  // In the last byte of a tag, 07 makes a string and 11 an array. In the first byte of a
  // big-endian count, 80 and FF make it negative and 7F makes it far larger than the region can
  // hold.
  const uint8_t replacements[] = {0x00, 0x01, 0x07, 0x11, 0x7F, 0x80, 0xFF};
  for (int trial = 0; trial < 400; ++trial) {
    TBytes damaged = good;
    const size_t at = random() % damaged.size();
    damaged[at] = replacements[random() % sizeof replacements];
    ExpectSameAsOneContext(damaged, "byte " + std::to_string(at) + " replaced");
  }
}

// Containers nested 40 deep, each claiming as many elements as the bytes after it could hold,
// around 20,000 empty strings: the claims are refused before their slots outgrow the region.
TEST(RegionResurrect, NestedClaimsMakeNoMoreSlotsThanTheRegionHasBytes) {
  constexpr int kLevels = 40;
  constexpr size_t kStrings = 20000;
  const size_t length = 8 * kLevels + 8 * kStrings;
  TBytes bytes;
  for (int level = 0; level < kLevels; ++level) {
    // The largest count the walk's check of the bytes left lets through: with length 160320 the
    // outermost array claims 20039 elements, the innermost 20000, the only true count.
    const auto claim = static_cast<uint32_t>((length - bytes.size() - 8) / 8);
    const TBytes header = stream_test::FromHex("00 00 00 11 " + stream_test::FieldHex(claim));
    bytes.insert(bytes.end(), header.begin(), header.end());
  }
  for (size_t i = 0; i < kStrings; ++i) {
    const TBytes empty = stream_test::FromHex("00 00 00 07 00 00 00 00");
    bytes.insert(bytes.end(), empty.begin(), empty.end());
  }
  ASSERT_EQ(bytes.size(), length);
  const TOutcome split = ResurrectSplit(bytes, kSplitEverything);
  // The region allows 160320 / 8 = 20040 slots. The outermost array takes 20039, and the next
  // claims 20038 with 1 left, which ends the plan at 160312 bytes. Without that bound the 40
  // claims would add up to 800780 slots, about 6.4 MB.
  EXPECT_LE(split.slotBytes, length);
  ExpectSameAsOneContext(bytes, "nested claims");
}

TEST(RegionResurrect, SmallRegionsAndScalarsAreReadByOneContext) {
  const TBytes small = stream_test::FlattenToBytes(DomainAnswer(1, 3).get());
  // The default minimumBytes, 512 KB, keeps this region whole although its root is a container.
  EXPECT_EQ(ResurrectSplit(small, TPVRegionSplit{}).runs, 0u);
  const TBytes text = stream_test::FlattenToBytes(Text(std::string(5000, 'x')).get());
  // No size limit applies here; the string tag at the start decides.
  EXPECT_EQ(ResurrectSplit(text, kSplitEverything).runs, 0u);
  ExpectSameAsOneContext(text, "a long string");
  // Length 0 allows just one thread, so PVResurrectRegion turns to one context before it would
  // load a tag.
  ExpectSameAsOneContext(TBytes{}, "no bytes");
}

}  // namespace
