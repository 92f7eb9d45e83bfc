#include "worker/file_urls.h"

#include <gtest/gtest.h>

namespace {

// Every path a walk may meet gets a URL that gives its bytes back; one that is no UTF-8 (a
// name in another encoding) through the percent-encoded bytes of its text.
TEST(FileURLs, EveryAbsolutePathGoesThereAndBack) {
  const struct {
    std::string path;
    std::string url;  // empty: whatever the value library makes of it
  } cases[] = {
      {"/usr/share/fonts/a b.ttf", "file:///usr/share/fonts/a%20b.ttf"},
      {"/f/caf\xc3\xa9.ttf", ""},
      {"/f/caf\xe9.ttf", "file:///f/caf%E9.ttf"},
      {"/f/\xff\xfe/50%.ttf", "file:///f/%FF%FE/50%25.ttf"},
      {"/f/\xff?#x.ttf", "file:///f/%FF%3F%23x.ttf"},
  };
  for (const auto& c : cases) {
    PVRef<const PVURL> url = QNCreateFileURL(c.path);
    ASSERT_TRUE(url) << c.url;
    if (!c.url.empty()) {
      EXPECT_EQ(QNCopyURLBytes(url.get()), c.url);
    }
    EXPECT_EQ(QNCopyFilePathOfURL(url.get()), c.path) << c.url;
  }
  PVRef<const PVURL> directory = QNCreateFileURL("/f/\xe9", true);
  EXPECT_EQ(QNCopyURLBytes(directory.get()), "file:///f/%E9/");
  EXPECT_EQ(QNCopyFilePathOfURL(directory.get()), "/f/\xe9");
  EXPECT_FALSE(QNCreateFileURL("relative/\xe9"));
  EXPECT_FALSE(QNCreateFileURL(std::string("/f/\xe9\0x", 6)));
}

TEST(FileURLs, AURLOfBytesThatNameNoPathGivesNone) {
  for (const char* text : {"file:///f/%E9%00.ttf", "file:///f/%E9%G1", "file:///f/%E9?x",
                           "http://h/%E9", "file://host/%E9"}) {
    PVRef<const PVURL> url =
        PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text),
                                     static_cast<PVIndex>(std::char_traits<char>::length(text)),
                                     kPVStringEncodingUTF8, nullptr));
    if (url) {
      EXPECT_EQ(QNCopyFilePathOfURL(url.get()), "") << text;
    }
  }
}

}  // namespace
