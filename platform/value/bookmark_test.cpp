/*
 * Checks bookmark data from both ends: parsing of hand-written bytes, and creation from real
 * files. The parsing tests start from kGolden, a complete valid bookmark, and either read it back
 * or damage it in one respect and expect a refusal. The file tests use a temporary directory that
 * the fixture makes and removes, and compare the stored fields with a stat of their own. They also
 * cover URLs that must give no bookmark.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/value/pv_bookmark.h"
#include "platform/value/pv_data.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"
#include "platform/value/pv_url.h"
#include "platform/value/value_test_support.h"

namespace {

using pv_test::Hex;

// The returned reference owns the data, so in Data(x).get() the pointer is good until the end of
// the full expression, long enough for one parse call.
PVRef<const PVData> Data(const std::string& bytes) {
  return PVAdopt(PVDataCreate(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<PVIndex>(bytes.size())));
}

PVRef<const PVURL> FileURL(const std::string& path) {
  PVRef<const PVString> string = PVAdopt(PVStringCreateWithFileSystemRepresentation(path.c_str()));
  return PVAdopt(PVURLCreateWithFileSystemPath(string.get(), false));
}

// A bookmark of "/f/a.ttf", written out field by field.
const std::string kGolden = Hex(
    "47 4D 42 4B "               // magic "GMBK"
    "01 00 00 00 "               // version 1
    "08 07 06 05 04 03 02 01 "   // device 0x0102030405060708
    "11 00 00 00 00 00 00 00 "   // inode 17
    "00 10 00 00 00 00 00 00 "   // size 4096
    "FE FF FF FF FF FF FF FF "   // mtime seconds -2
    "FF C9 9A 3B "               // mtime nanoseconds 999999999
    "08 00 00 00 "               // path length 8
    "2F 66 2F 61 2E 74 74 66");  // "/f/a.ttf"
// 4 + 4 + four 8-byte fields + 4 + 4. Spelled out apart from the writer's constant, so a layout
// change there fails these tests instead of carrying them along.
constexpr size_t kHeaderSize = 48;

// The device has eight different bytes, so a wrong byte order shows; the seconds are negative to
// check the sign, and the nanoseconds are the largest value allowed.
TEST(BookmarkTest, ReadsTheDocumentedLayout) {
  PVBookmarkInfo info;
  ASSERT_TRUE(PVBookmarkDataParse(Data(kGolden).get(), &info));
  EXPECT_EQ(info.path, "/f/a.ttf");
  EXPECT_EQ(info.device, 0x0102030405060708u);
  EXPECT_EQ(info.inode, 17u);
  EXPECT_EQ(info.size, 4096u);
  EXPECT_EQ(info.mtimeSeconds, -2);
  EXPECT_EQ(info.mtimeNanoseconds, 999999999u);
}

TEST(BookmarkTest, RefusesDataThatIsNotACompleteBookmark) {
  // Overwrites as many bytes as it is given, so the total length stays the same and a one-byte
  // patch changes just the low byte of a little-endian field.
  auto with = [](size_t offset, const std::string& bytes) {
    std::string out = kGolden;
    out.replace(offset, bytes.size(), bytes);
    return out;
  };
  struct Case {
    const char* label;
    std::string bytes;
  };
  // Cases are built to reach one rule each. The nanoseconds become 1000000000, one above the
  // golden value. The wrapping length is 0xFFFFFFF8, which plus 48 would be 40 in 32 bits. The
  // zero length is also cut to the bare header, so that length and data agree and the zero itself
  // must be refused. C3 is followed by ".", which cannot continue a UTF-8 sequence.
  const Case kCases[] = {
      {"empty", ""},
      {"header cut short", kGolden.substr(0, kHeaderSize - 1)},
      {"header alone", kGolden.substr(0, kHeaderSize)},
      {"path cut short", kGolden.substr(0, kGolden.size() - 1)},
      {"a byte past the path", kGolden + "x"},
      {"magic", with(0, "GMBL")},
      {"version 0", with(4, Hex("00"))},
      {"version 2", with(4, Hex("02"))},
      {"version in a high byte", with(7, Hex("01"))},
      {"nanoseconds of a whole second", with(40, Hex("00 CA 9A 3B"))},
      {"path length past the data", with(44, Hex("09"))},
      {"path length short of the data", with(44, Hex("07"))},
      {"path length that wraps", with(44, Hex("F8 FF FF FF"))},
      {"path length zero", with(44, Hex("00")).substr(0, kHeaderSize)},
      {"relative path", with(kHeaderSize, "f")},
      {"zero byte in the path", with(kHeaderSize + 2, std::string(1, '\0'))},
      {"path not UTF-8", with(kHeaderSize + 3, Hex("C3"))},
      {"path with an overlong form", with(kHeaderSize + 2, Hex("C0 AF"))},
  };
  for (const Case& c : kCases) {
    PVBookmarkInfo info;
    // Marker values that must survive, showing that a refusal writes nothing to info.
    info.path = "untouched";
    info.inode = 99;
    EXPECT_FALSE(PVBookmarkDataParse(Data(c.bytes).get(), &info)) << c.label;
    EXPECT_EQ(info.path, "untouched") << c.label;
    EXPECT_EQ(info.inode, 99u) << c.label;
  }
  PVBookmarkInfo info;
  EXPECT_FALSE(PVBookmarkDataParse(nullptr, &info));
  EXPECT_FALSE(PVBookmarkDataParse(Data(kGolden).get(), nullptr));
}

class BookmarkFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "bookmark-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fDirectory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(fDirectory); }
  std::filesystem::path fDirectory;
};

TEST_F(BookmarkFileTest, NamesAFileByPathAndIdentity) {
  // Spaces and a two-byte UTF-8 letter show that the path is stored as raw bytes, not
  // percent-encoded.
  const std::string path = (fDirectory / "My \xC3\xBC font.ttf").string();
  // The temporary stream closes at the end of this statement, so all twelve bytes are in the file
  // before it is examined.
  std::ofstream(path) << "twelve bytes";

  PVRef<const PVData> data = PVAdopt(PVURLCreateBookmarkData(FileURL(path).get()));
  ASSERT_TRUE(data);
  // Fatal on failure, because the string below reads exactly this many bytes.
  ASSERT_EQ(static_cast<size_t>(PVDataGetLength(data.get())), kHeaderSize + path.size());
  const std::string bytes(reinterpret_cast<const char*>(PVDataGetBytePtr(data.get())),
                          kHeaderSize + path.size());
  EXPECT_EQ(bytes.substr(0, 8), Hex("47 4D 42 4B 01 00 00 00"));
  EXPECT_EQ(bytes.substr(kHeaderSize), path) << "the path as the file system spells it";

  PVBookmarkInfo info;
  ASSERT_TRUE(PVBookmarkDataParse(data.get(), &info));
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(info.path, path);
  EXPECT_EQ(info.device, static_cast<uint64_t>(status.st_dev));
  EXPECT_EQ(info.inode, static_cast<uint64_t>(status.st_ino));
  EXPECT_EQ(info.size, 12u);
  EXPECT_EQ(info.mtimeSeconds, static_cast<int64_t>(status.st_mtim.tv_sec));
  EXPECT_EQ(info.mtimeNanoseconds, static_cast<uint32_t>(status.st_mtim.tv_nsec));

  // A relative URL resolved against the directory names the same file.
  PVRef<const PVURL> directory = PVAdopt(PVURLCreateWithFileSystemPath(
      PVAdopt(PVStringCreateWithFileSystemRepresentation(fDirectory.c_str())).get(), true));
  // The same file name in percent-encoded form: %20 is the space and %C3%BC the two bytes of the
  // letter.
  const std::string name = "My%20%C3%BC%20font.ttf";
  PVRef<const PVURL> relative = PVAdopt(PVURLCreateWithBytes(
      reinterpret_cast<const uint8_t*>(name.data()), static_cast<PVIndex>(name.size()),
      kPVStringEncodingUTF8, directory.get()));
  PVRef<const PVData> again = PVAdopt(PVURLCreateBookmarkData(relative.get()));
  // Equal data means the same path bytes as well as the same identity, size and time.
  EXPECT_TRUE(PVEqual(again.get(), data.get()));
}

TEST_F(BookmarkFileTest, NoBookmarkWithoutAnExistingFile) {
  // Cleared first, so that ENOENT below must come from this call.
  errno = 0;
  EXPECT_FALSE(
      PVAdopt(PVURLCreateBookmarkData(FileURL((fDirectory / "absent.ttf").string()).get())));
  EXPECT_EQ(errno, ENOENT);

  // The array includes a terminator, which the length passed below leaves out.
  const char kWeb[] = "http://a/f.ttf";
  PVRef<const PVURL> web = PVAdopt(PVURLCreateWithBytes(
      reinterpret_cast<const uint8_t*>(kWeb), sizeof kWeb - 1, kPVStringEncodingUTF8, nullptr));
  EXPECT_FALSE(PVAdopt(PVURLCreateBookmarkData(web.get())));
  EXPECT_FALSE(PVAdopt(PVURLCreateBookmarkData(nullptr)));
}

}  // namespace
