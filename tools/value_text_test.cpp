/*
 * Holds the URL and string readers to the answers of the value library itself: the tests build a
 * URL or a string from bytes, read it through the readers, and compare the result with what the
 * library's own calls give. The URL table mixes text that can be decoded directly with text that
 * has to go to the URL's reader, so both routes must agree. A URL with a base and strings with a
 * zero byte or non-ASCII text are compared with fixed answers.
 */
#include "tools/value_text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/percent_encoding.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"
#include "platform/value/pv_url.h"

namespace {

// Null when text makes no URL, so callers check before use. With base null the text has to stand
// alone.
PVRef<const PVURL> URLOf(const std::string& text, const PVURL* base = nullptr) {
  auto string = PVAdopt(PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                                static_cast<PVIndex>(text.size()),
                                                kPVStringEncodingUTF8, false));
  return PVAdopt(PVURLCreateWithString(string.get(), base));
}

// The path as the URL's own reader gives it, and the URL's bytes where it gives none.
std::string ReaderPath(const PVURL* url) {
  auto absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  const PVURL* whole = absolute ? absolute.get() : url;
  auto path = PVAdopt(PVURLCopyFileSystemPath(whole, kPVURLPOSIXPathStyle));
  if (path) return QNUTF8OfString(path.get());
  return pvbase::FilePathOfURLText(QNUTF8OfString(PVURLGetString(whole)));
}

// Paths read from URL text without the URL's reader are the paths that reader gives.
TEST(ValueText, URLPathsAreThoseOfTheURLReader) {
  const char* const texts[] = {
      "file:///usr/share/fonts/a.ttf",
      "file:///usr/share/fonts/",
      "file:///usr/share/fonts//",
      "file:///",
      "file:///a%20b/c%2Fd.ttf",
      "file:///a%2f%41.ttf",
      "file:///a%00b.ttf",
      "file:///a%ff.ttf",
      "file:///caf%C3%A9.otf",
      "file:///a%2",
      "file:///a%zz",
      "file:///a?b=c",
      "file:///a#frag",
      "file:///it's(1)+[x].ttf",
      "file:///~user/;p=1/@:!$&*,=.ttf",
      "file://localhost/a.ttf",
      "file://elsewhere/a.ttf",
      "file:relative.ttf",
      "http://example.invalid/a.ttf",
  };
  for (const char* text : texts) {
    const PVRef<const PVURL> url = URLOf(text);
    // A text the library makes no URL of has nothing to compare.
    if (!url) continue;
    EXPECT_EQ(QNURLPath(url.get()), ReaderPath(url.get())) << text;
    EXPECT_EQ(QNURLText(url.get()), QNUTF8OfString(PVURLGetString(url.get()))) << text;
    std::string both[2];
    QNCopyURLTextAndPath(url.get(), both[0], both[1]);
    EXPECT_EQ(both[0], QNURLText(url.get())) << text;
    EXPECT_EQ(both[1], QNURLPath(url.get())) << text;
  }
  // A URL relative to a base is read whole.
  const PVRef<const PVURL> base = URLOf("file:///fonts/");
  // A URL with a base is refused by the direct reading, so this one goes through its absolute
  // form.
  const PVRef<const PVURL> relative = URLOf("sub/a.ttf", base.get());
  ASSERT_TRUE(relative);
  EXPECT_EQ(QNURLPath(relative.get()), "/fonts/sub/a.ttf");
  EXPECT_EQ(QNURLText(relative.get()), "file:///fonts/sub/a.ttf");
}

TEST(ValueText, StringsKeepTheirBytes) {
  // The length 6 keeps the bytes after the zero; without it the string would end at "nul".
  for (const std::string& text : {std::string("ascii"), std::string("nul\0in", 6),
                                 std::string("caf\xc3\xa9"), std::string()}) {
    auto string = PVAdopt(PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                                  static_cast<PVIndex>(text.size()),
                                                  kPVStringEncodingUTF8, false));
    ASSERT_TRUE(string) << text;
    EXPECT_EQ(QNUTF8OfString(string.get()), text);
  }
}

}  // namespace
