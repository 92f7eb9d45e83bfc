/*
 * Parses fixture fonts in the test process and checks the face dictionaries, the share keys and
 * the content IDs, then how QNCopyFileAnswer joins shares into one answer. The fixture class holds
 * one FreeType library per test; Share reads a file and runs QNCopyFaceShareAnswer on it, and the
 * tests look inside the result with Get, which hands out borrowed pointers, so the answer has to
 * stay alive while they are used. The merge tests feed such answers on to QNCopyFileAnswer, first
 * as real shares and then as copies with one value changed.
 */
#include "worker/parsing/face_query.h"

#include <fontconfig/fontconfig.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "worker/parsing/file_answer.h"
#include "worker/parsing/worker_errors.h"
#include "worker/parsing/worker_test_support.h"

namespace {

// A file that does not open gives an empty vector rather than a failure here.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// The result is borrowed from the dictionary, and null when the key is absent, which the tests use
// to check that a property is missing.
const void* Get(const void* dictionary, const char* key) {
  PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(key));
  return PVDictionaryGetValue(static_cast<const PVDictionary*>(dictionary), name.get());
}

PVRef<const PVString> String(const char* text) { return PVAdopt(PVStringCreateWithCString(text)); }

PVRef<const void> Number(long value) {
  return PVAdopt(static_cast<const void*>(PVNumberCreate(kPVNumberLongType, &value)));
}

// In-process parses, without the sandbox: the same calls the parsers make.
class FaceQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves fLibrary null, and TearDown still runs after a skip, hence its null
    // check.
    if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
    ASSERT_EQ(FT_Init_FreeType(&fLibrary), 0);
  }
  void TearDown() override {
    if (fLibrary != nullptr) FT_Done_FreeType(fLibrary);
  }
  // The bytes live only for this call. That is enough, because QNCopyFaceShareAnswer closes its
  // FreeType faces, which read straight from the buffer, before it returns.
  PVRef<const void> Share(const std::string& name, TFaceShare share = {}) {
    const std::vector<uint8_t> bytes = ReadFile(WorkerFixture(name));
    return QNCopyFaceShareAnswer(fLibrary, bytes.data(), bytes.size(), WorkerFixture(name).c_str(),
                                 share);
  }
  FT_Library fLibrary = nullptr;
};

TEST_F(FaceQueryTest, VariableFontGivesNamedInstancesAndTheVariablePattern) {
  const PVRef<const void> answer = Share("variable.ttf");
  const auto* faces = static_cast<const PVArray*>(Get(answer.get(), kGMShareFacesKey));
  ASSERT_EQ(PVArrayGetCount(faces),
            5);  // default, Thin, Bold, Black Condensed (Regular is the default), variable
  // An instance's index is (i << 16) | face, with i counted from 1. Regular is instance 2 and sits
  // at the axis defaults, so 2 << 16 is missing. The variable pattern is queried under 0x80000000
  // but reports index 0, the same as the default instance, so only its place at the end and its
  // "variable" value tell the two apart.
  const long ids[] = {0, 1 << 16, 3 << 16, 4 << 16, 0};
  for (PVIndex i = 0; i < 5; ++i) {
    const void* face = PVArrayGetValueAtIndex(faces, i);
    // No expected index is -1, so a number that cannot be read fails the comparison.
    long index = -1;
    PVNumberGetValue(static_cast<const PVNumber*>(Get(face, "index")), kPVNumberLongType, &index);
    EXPECT_EQ(index, ids[i]) << i;
  }
  const void* variable = PVArrayGetValueAtIndex(faces, 4);
  EXPECT_EQ(Get(variable, "variable"), PVBooleanGetTrue());
  const void* weight = Get(variable, "weight");  // a range
  ASSERT_EQ(PVGetTypeID(weight), PVArrayGetTypeID());
  EXPECT_EQ(PVArrayGetCount(static_cast<const PVArray*>(weight)), 2);
  // The pattern spans the whole axis range, so it is expected to have no style name of its own.
  EXPECT_EQ(Get(variable, "style"), nullptr);
}

TEST_F(FaceQueryTest, FaceDictionaryValueTypes) {
  const PVRef<const void> answer = Share("sans.ttf");
  const void* face =
      PVArrayGetValueAtIndex(static_cast<const PVArray*>(Get(answer.get(), kGMShareFacesKey)), 0);
  // "family" and the other name properties are arrays even with one value, while "postscriptname"
  // is a plain string. "weight" is a single number in this font; in the variable pattern of the
  // test above it is an array of two.
  struct TCase {
    const char* key;
    PVTypeID type;
  } cases[] = {
      {"family", PVArrayGetTypeID()},          {"familylang", PVArrayGetTypeID()},
      {"style", PVArrayGetTypeID()},           {"fullname", PVArrayGetTypeID()},
      {"postscriptname", PVStringGetTypeID()}, {"weight", PVNumberGetTypeID()},
      {"index", PVNumberGetTypeID()},          {"outline", PVBooleanGetTypeID()},
      {"charset", PVCharacterSetGetTypeID()},  {"lang", PVSetGetTypeID()},
      {"fontformat", PVStringGetTypeID()},     {"glyphcount", PVNumberGetTypeID()},
      {"unitsperem", PVNumberGetTypeID()},
  };
  for (const TCase& c : cases) EXPECT_EQ(PVGetTypeID(Get(face, c.key)), c.type) << c.key;
  EXPECT_EQ(Get(face, "file"), nullptr);  // the main process adds it
  const auto* family = static_cast<const PVArray*>(Get(face, "family"));
  ASSERT_EQ(PVArrayGetCount(family), 2);
  EXPECT_TRUE(PVEqual(PVArrayGetValueAtIndex(family, 1), String("Moulin Sans").get()));
  EXPECT_TRUE(PVSetContainsValue(static_cast<const PVSet*>(Get(face, "lang")), String("en").get()));
  EXPECT_TRUE(PVCharacterSetIsLongCharacterMember(
      static_cast<const PVCharacterSet*>(Get(face, "charset")), 0x3B1));
}

// Share k of 4 parses faces k, k + 4 and so on. The whole has three patterns, so at least one of
// the four shares comes back with an empty face list, which the merge has to accept. Equality also
// covers the content ID: only share 0 carries it, yet each merged face must have it.
TEST_F(FaceQueryTest, SharesOfACollectionMergeIntoTheWhole) {
  TFontFile file = OpenFontFile(WorkerFixture("collection.ttc"));
  std::vector<PVRef<const void>> whole;
  whole.push_back(Share("collection.ttc"));
  std::vector<PVRef<const void>> spread;
  for (uint32_t k = 0; k < 4; ++k) spread.push_back(Share("collection.ttc", TFaceShare{k, 4}));
  const PVRef<const void> expected = QNCopyFileAnswer(whole, file.url.get());
  ASSERT_EQ(PVArrayGetCount(static_cast<const PVArray*>(expected.get())), 3);
  EXPECT_TRUE(PVEqual(QNCopyFileAnswer(spread, file.url.get()).get(), expected.get()));
}

TEST_F(FaceQueryTest, NoFontAndContentIDs) {
  EXPECT_TRUE(QNIsWorkerError(Share("not-a-font.ttf").get(), kGMErrorNotAFont));
  // The inputs differ only in their last byte, and idA and idA2 come from separate calls, so the
  // test covers both a small change and repeatability.
  const uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
  PVRef<const PVUUID> idA = PVAdopt(QNCreateContentID(a, 3));
  PVRef<const PVUUID> idA2 = PVAdopt(QNCreateContentID(a, 3));
  PVRef<const PVUUID> idB = PVAdopt(QNCreateContentID(b, 3));
  EXPECT_TRUE(PVEqual(idA.get(), idA2.get()));
  EXPECT_FALSE(PVEqual(idA.get(), idB.get()));
}

// What a parser gone wrong might send: each makes the file "crashed", never a face.
TEST_F(FaceQueryTest, MalformedShareAnswersMakeTheFileCrashed) {
  TFontFile file = OpenFontFile(WorkerFixture("sans.ttf"));
  const PVRef<const void> good = Share("sans.ttf");
  // Copies the good answer and then sets one key, so a case differs from a valid share in that
  // value alone. The set has to follow the copy, or the good value would overwrite it.
  auto withValue = [&](const char* key, const void* value) {
    PVRef<PVDictionary> copy = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
    PVDictionaryApplyFunction(
        static_cast<const PVDictionary*>(good.get()),
        [](const void* k, const void* v, void* c) {
          PVDictionarySetValue(static_cast<PVDictionary*>(c), k, v);
        },
        copy.get());
    PVDictionarySetValue(copy.get(), String(key).get(), value);
    return PVAdopt(static_cast<const void*>(copy.release()));
  };
  // Does the same one level down: changes one property of the first face and puts that face,
  // alone, in place of the share's face list.
  auto withFaceValue = [&](const char* key, const void* value) {
    const auto* faces = static_cast<const PVArray*>(Get(good.get(), kGMShareFacesKey));
    PVRef<PVDictionary> face = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
    PVDictionaryApplyFunction(
        static_cast<const PVDictionary*>(PVArrayGetValueAtIndex(faces, 0)),
        [](const void* k, const void* v, void* c) {
          PVDictionarySetValue(static_cast<PVDictionary*>(c), k, v);
        },
        face.get());
    PVDictionarySetValue(face.get(), String(key).get(), value);
    const void* element = face.get();
    PVRef<const PVArray> array = PVAdopt(PVArrayCreate(&element, 1, nullptr));
    return withValue(kGMShareFacesKey, array.get());
  };
  // Data is a type that no face property and no share key may hold, so it serves as the wrong
  // value in several cases.
  PVRef<const PVData> data = PVAdopt(PVDataCreate(reinterpret_cast<const uint8_t*>("x"), 1));
  PVRef<const void> five = Number(5);
  const void* numbers[] = {five.get()};
  PVRef<const PVArray> numberArray = PVAdopt(PVArrayCreate(numbers, 1, nullptr));
  PVRef<const PVError> foreign = PVAdopt(PVErrorCreate(String("Other").get(), 1, nullptr));
  PVRef<const PVError> timedOut = PVAdopt(QNCreateWorkerError(kGMErrorTimedOut));
  // An empty dictionary has no key or value to object to, so only the check for "index" can turn
  // it down.
  PVRef<PVDictionary> noIndex = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  const void* noIndexElement = noIndex.get();
  PVRef<const PVArray> noIndexFaces = PVAdopt(PVArrayCreate(&noIndexElement, 1, nullptr));

  struct TCase {
    const char* label;
    PVRef<const void> share;
  };
  std::vector<TCase> cases;
  cases.push_back({"a string", PVAdopt(static_cast<const void*>(String("faces").release()))});
  cases.push_back({"an error of another domain", PVRef<const void>::Retain(foreign.get())});
  cases.push_back(
      {"an error only the main process gives", PVRef<const void>::Retain(timedOut.get())});
  cases.push_back({"faces not an array", withValue(kGMShareFacesKey, five.get())});
  // The key is still there but holds data. The merge reads a missing value and one of the wrong
  // type alike, so this stands for both.
  cases.push_back({"no face count", withValue(kGMShareFaceCountKey, data.get())});
  cases.push_back({"no content ID", withValue(kGMShareContentIDKey, five.get())});
  cases.push_back({"a face without index", withValue(kGMShareFacesKey, noIndexFaces.get())});
  // "extra" is no known property, so the value is judged by the general list of allowed types,
  // which has no data.
  cases.push_back({"data in a face", withFaceValue("extra", data.get())});
  // An array of numbers is fine for a property such as a range, but the name properties take
  // strings only.
  cases.push_back({"family of numbers", withFaceValue("family", numberArray.get())});
  cases.push_back({"charset as a string", withFaceValue("charset", String("20-7e").get())});
  for (const TCase& c : cases) {
    std::vector<PVRef<const void>> shares;
    shares.push_back(PVRef<const void>::Retain(c.share.get()));
    EXPECT_TRUE(QNIsWorkerError(QNCopyFileAnswer(shares, file.url.get()).get(), kGMErrorCrashed))
        << c.label;
  }
  // A "file" from the parser is replaced by the URL the main process opened.
  std::vector<PVRef<const void>> shares;
  // A string is an allowed value for "file", so the face is accepted and the value itself dropped,
  // unlike in the cases above.
  shares.push_back(withFaceValue("file", String("/etc/passwd").get()));
  const PVRef<const void> answer = QNCopyFileAnswer(shares, file.url.get());
  // An error value is no array, so this must hold before the cast below.
  ASSERT_EQ(PVGetTypeID(answer.get()), PVArrayGetTypeID());
  EXPECT_TRUE(
      PVEqual(Get(PVArrayGetValueAtIndex(static_cast<const PVArray*>(answer.get()), 0), "file"),
              file.url.get()));
}

}  // namespace
