/*
 * Runs QNValidateFont on font bytes held in memory and compares its verdict, and the check it
 * names, with the expected ones. A table of fixtures covers sound and broken files under several
 * flags, a sweep over installed fonts looks for wrongful refusals, and a last test feeds inputs
 * too short to be a font. Each test that validates opens its own FreeType library and closes it
 * afterwards.
 */
#include "worker/parsing/font_validation.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>
#include <gtest/gtest.h>

#include "worker/parsing/worker_errors.h"
#include "worker/parsing/worker_test_support.h"

namespace {

// A file that cannot be opened gives an empty vector, not an error, so a caller must tell that
// case apart itself.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

struct TValidationCase {
  const char* fixture;
  uint32_t flags;
  PVIndex expected;
  // Stays null for a pass and for kGMErrorNotAFont, since the validator sets the name only along
  // with kGMErrorInvalid.
  const char* check = nullptr;  // the check a refusal names
};

// Every well-made shape passes with every flag; each way of breaking a file is caught.
const TValidationCase kCases[] = {
    {"sans.ttf", 0, 0},
    {"sans.ttf", kGMValidateKnownFlags, 0},
    {"serif-bold.otf", 0, 0},
    {"serif-bold.otf", kGMValidateHinted, 0},
    {"sans.woff", 0, 0},
    {"collection.ttc", 0, 0},
    {"collection.ttc", kGMValidateAppleTables, 0},
    {"variable.ttf", 0, 0},
    {"variable.ttf", kGMValidateKnownFlags, 0},
    {"broken-glyf.ttf", 0, kGMErrorInvalid, kGMCheckGlyphs},
    {"broken-cmap.ttf", 0, kGMErrorInvalid, kGMCheckCharacterMapRecords},
    {"truncated.ttf", 0, kGMErrorInvalid, kGMCheckTableDirectory},
    {"not-a-font.ttf", 0, kGMErrorNotAFont},
};

class FontValidation : public ::testing::TestWithParam<TValidationCase> {
 protected:
  void SetUp() override {
    if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
    ASSERT_EQ(FT_Init_FreeType(&fLibrary), 0);
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp skipped or failed, and then there may be no
    // library to close.
    if (fLibrary != nullptr) FT_Done_FreeType(fLibrary);
  }
  FT_Library fLibrary = nullptr;
};

TEST_P(FontValidation, GivesTheExpectedVerdict) {
  const TValidationCase& c = GetParam();
  const std::vector<uint8_t> bytes = ReadFile(WorkerFixture(c.fixture));
  ASSERT_FALSE(bytes.empty());
  const char* check = nullptr;
  EXPECT_EQ(QNValidateFont(fLibrary, bytes.data(), bytes.size(), c.flags, &check), c.expected);
  // Compares the text, and takes two null pointers as equal.
  EXPECT_STREQ(check, c.check);
}

// The fonts of a distribution that FreeType opens and fontconfig describes pass the default
// checks: a check that refuses what every reader accepts is a wrong check. Each refusal is
// listed with the check that made it.
TEST(FontValidationReaders, FontsEveryReaderAcceptsPass) {
  const std::string folder = "/usr/share/fonts/truetype/noto";
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) GTEST_SKIP() << folder << " is not installed";
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  size_t accepted = 0;
  std::string refused;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::vector<uint8_t> bytes = ReadFile(entry.path().string());
    int faces = 0;
    // Fontconfig decides which entries count as fonts. It is asked about face 0 only, while the
    // validator goes through every face of the file.
    FcPattern* pattern =
        FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(entry.path().c_str()), 0, nullptr, &faces);
    if (!pattern) continue;  // no font fontconfig reads
    FcPatternDestroy(pattern);
    const char* check = nullptr;
    if (QNValidateFont(library, bytes.data(), bytes.size(), 0, &check) == 0) {
      ++accepted;
    } else {
      // The question mark stands for a kGMErrorNotAFont verdict, which names no check.
      refused += entry.path().filename().string() + ": " + (check ? check : "?") + "\n";
    }
  }
  FT_Done_FreeType(library);
  EXPECT_EQ(refused, "");
  // Without this the test would also pass if fontconfig had read nothing in the folder.
  EXPECT_GT(accepted, 100u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FontValidation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TValidationCase>& param) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so the flags tell repeated fixtures apart: sans.ttf with
                           // flags 3 becomes sans_ttf_flags3.
                           std::string name = param.param.fixture;
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name + "_flags" + std::to_string(param.param.flags);
                         });

TEST(FontValidationBytes, EmptyAndTinyInputsAreNoFont) {
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  // A TrueType version tag and a count of 5 tables, cut off before any table record.
  const uint8_t header[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x05};
  EXPECT_EQ(QNValidateFont(library, header, 0, 0), kGMErrorNotAFont);
  EXPECT_EQ(QNValidateFont(library, header, sizeof header, 0), kGMErrorNotAFont);
  FT_Done_FreeType(library);
}

}  // namespace
