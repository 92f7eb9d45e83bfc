#include "tools/shown_text.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace {

struct TShownCase {
  std::string text;
  std::string shown;
};

TEST(ShownText, EscapesWhatATerminalWouldActOn) {
  const TShownCase cases[] = {
      {"Mill Sans", "Mill Sans"},
      {"Moulin Sans \xc3\xa9\xe4\xb8\xad",
       "Moulin Sans \xc3\xa9\xe4\xb8\xad"},  // printable UTF-8 stays
      {"Evil\x1b[2J\x1b]0;owned\x07Sans", "Evil\\x1b[2J\\x1b]0;owned\\x07Sans"},
      {"Regular\n  face 1: Forged", "Regular\\x0a  face 1: Forged"},
      {"a\rb\tc\x7f", "a\\x0db\\x09c\\x7f"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"back\\slash",
       "back\\\\slash"},  // so that an escape in the text cannot pass for one of ours
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},  // C1 CSI
      {"abc\xe2\x80\xae"
       "fed",
       "abc\\u202efed"},  // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9\xd8\x9c\xe2\x80\x8f", "\\u2066x\\u2069\\u061c\\u200f"},
      {"one\xe2\x80\xa8two\xe2\x80\xa9", "one\\u2028two\\u2029"},
      {"caf\xe9.ttf", "caf\\xe9.ttf"},      // Latin-1, not UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // an encoded surrogate
      {"\xe2\x80", "\\xe2\\x80"},           // cut short
  };
  for (const TShownCase& c : cases) EXPECT_EQ(QNShownText(c.text), c.shown) << c.shown;
}

TEST(ShownText, JSONKeepsItsTextButNoHiddenControl) {
  EXPECT_EQ(QNShownJSONText("{\"f\": \"a\xe2\x80\xae"
                            "b\xc2\x85\xe2\x80\xa8\"}"),
            "{\"f\": \"a\\u202eb\\u0085\\u2028\"}");
  EXPECT_EQ(QNShownJSONText("[\"Moulin \xc3\xa9\", \"\\u001b\"]"),
            "[\"Moulin \xc3\xa9\", \"\\u001b\"]");
}

}  // namespace

// A plain run before the first character that needs a look is copied whole: the text reads as
// the log's escaping of the whole would read, wherever that character falls.
TEST(ShownText, PlainRunsReadAsTheWholeEscaped) {
  for (const char* special :
       {"\\", "\x1b", "\x7f", "\n", "\xc2\x9b", "\xe2\x80\xae", "\xc3\xa9", "\xff", "\xe2\x80"}) {
    for (const char* before : {"", "a", "Mill Sans "}) {
      for (const char* after : {"", "b", "\\x", "\xe2\x80\xa8 end"}) {
        const std::string text = std::string(before) + special + after;
        EXPECT_EQ(QNShownText(text), PVLogEscape(text)) << text;
        std::string out = "kept:";
        QNAppendShownText(text, out);
        EXPECT_EQ(out, "kept:" + PVLogEscape(text)) << text;
      }
    }
  }
}
