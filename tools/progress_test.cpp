#include "tools/progress.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressLine, IsCutToTheTerminalAndShowsItsTextSafely) {
  struct TCase {
    std::string text;
    size_t width;
    std::string line;
  };
  const TCase cases[] = {
      {"3 of 10 files", 80, "glyphmill dir: 3 of 10 files, 1.5 s"},
      {"", 80, "glyphmill dir: 1.5 s"},
      {"3 of 10 files", 20, "glyphmill dir: 3 of"},  // width - 1 columns
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 19,
       "glyphmill dir: \xc3\xa9\xc3\xa9\xc3\xa9"},  // by code point
      {"looking through a\x1b[2Jb", 80, "glyphmill dir: looking through a\\x1b[2Jb, 1.5 s"},
      {"x", 1, "g"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(QNProgressLineText("glyphmill dir", c.text, 1.5, c.width), c.line) << c.line;
}

}  // namespace
