#include "stream/file_url.h"

#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// The URL's text; "(null)" for none.
std::string Text(const PVRef<const PVURL>& url) {
  if (!url) return "(null)";
  const PVIndex count = PVURLGetBytes(url.get(), nullptr, 0);
  std::string bytes(static_cast<size_t>(count), '\0');
  PVURLGetBytes(url.get(), reinterpret_cast<uint8_t*>(bytes.data()), count);
  return bytes;
}

TEST(FileURL, EachPathMakesItsURLOrNone) {
  const struct {
    std::string path;
    bool directory;
    std::string anyBytes;  // the URL with TFilePathNames::kAnyBytes
    std::string utf8Only;  // and with kUTF8Only
  } cases[] = {
      {"/f/a b.ttf", false, "file:///f/a%20b.ttf", "file:///f/a%20b.ttf"},
      {"/f/caf\xc3\xa9.ttf", false, "file:///f/caf%C3%A9.ttf", "file:///f/caf%C3%A9.ttf"},
      {"/f", true, "file:///f/", "file:///f/"},
      // A name in another encoding: its bytes as they are, or none.
      {"/f/caf\xe9.ttf", false, "file:///f/caf%E9.ttf", "(null)"},
      {"/f/\xe9", true, "file:///f/%E9/", "(null)"},
      {"caf\xe9.ttf", false, "(null)", "(null)"},
      // A zero byte: no file is named so, and the path cut at it would name another one.
      {"/f/a\0b.ttf"s, false, "(null)", "(null)"},
      {"/f/a.ttf\0"s, false, "(null)", "(null)"},
      {"/f/\xe9\0x"s, false, "(null)", "(null)"},
      {"/f\0"s, true, "(null)", "(null)"},
      {"\0"s, false, "(null)", "(null)"},
      {"a\0b"s, false, "(null)", "(null)"},
      {"", false, "(null)", "(null)"},
  };
  for (const auto& c : cases) {
    const std::string label = "path of " + std::to_string(c.path.size()) + " bytes: " + c.anyBytes;
    EXPECT_EQ(Text(QNCreateFileURL(c.path, c.directory)), c.anyBytes) << label;
    EXPECT_EQ(Text(QNCreateFileURL(c.path, c.directory, TFilePathNames::kUTF8Only)), c.utf8Only)
        << label;
  }
}

TEST(FileURL, ARelativePathIsTakenAgainstTheCurrentDirectory) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string absolute = Text(QNCreateFileURL(std::string(cwd) + "/a b.ttf"));
  ASSERT_NE(absolute, "(null)");
  EXPECT_EQ(Text(QNCreateFileURL("a b.ttf")), absolute);
  EXPECT_EQ(Text(QNCreateFileURL("a b.ttf", false, TFilePathNames::kUTF8Only)), absolute);
  EXPECT_EQ(Text(QNCreateFileURL("a b.ttf\0"s)), "(null)");
}

}  // namespace
