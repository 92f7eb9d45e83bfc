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
    std::string url;
  } cases[] = {
      {"/f/a b.ttf", false, "file:///f/a%20b.ttf"},
      {"/f/caf\xc3\xa9.ttf", false, "file:///f/caf%C3%A9.ttf"},
      {"/f", true, "file:///f/"},
      // A name in another encoding: its bytes as they are; none for a relative path.
      {"/f/caf\xe9.ttf", false, "file:///f/caf%E9.ttf"},
      {"/f/\xe9", true, "file:///f/%E9/"},
      {"caf\xe9.ttf", false, "(null)"},
      // A zero byte: no file is named so, and the path cut at it would name another one.
      {"/f/a\0b.ttf"s, false, "(null)"},
      {"/f/a.ttf\0"s, false, "(null)"},
      {"/f/\xe9\0x"s, false, "(null)"},
      {"/f\0"s, true, "(null)"},
      {"\0"s, false, "(null)"},
      {"a\0b"s, false, "(null)"},
      {"", false, "(null)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(QNCreateFileURL(c.path, c.directory)), c.url)
        << "path of " << c.path.size() << " bytes";
  }
}

TEST(FileURL, ARelativePathIsTakenAgainstTheCurrentDirectory) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string absolute = Text(QNCreateFileURL(std::string(cwd) + "/a b.ttf"));
  ASSERT_NE(absolute, "(null)");
  EXPECT_EQ(Text(QNCreateFileURL("a b.ttf")), absolute);
  EXPECT_EQ(Text(QNCreateFileURL("a b.ttf\0"s)), "(null)");
}

}  // namespace
