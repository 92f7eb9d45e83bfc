#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/value/value.h"

namespace {

TEST(LogEscape, KeepsTextAndEscapesWhatCouldChangeHowTheLineReads) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"line\nbreak\r", "line\\x0abreak\\x0d"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},            // valid UTF-8 stays
      {"\xe6\x97\xa5\xf0\x9f\x98\x80", "\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"\xc3\x28", "\\xc3("},                    // a broken sequence is escaped byte by byte
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},       // an encoded surrogate is not UTF-8
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\x7f", "\\x7f"},
      // a backslash of the message itself, so that no text can pass for an escape
      {"\\", "\\\\"},
      {"\\x0a", "\\\\x0a"},
      {"\\u202e", "\\\\u202e"},
      // C1 controls: the first and the last, next line, control sequence introducer
      {"\xc2\x80", "\\u0080"},
      {"a\xc2\x85""b", "a\\u0085b"},
      {"\xc2\x9b""31m", "\\u009b31m"},
      {"\xc2\x9f", "\\u009f"},
      {"\xc2\xa0", "\xc2\xa0"},  // no-break space: past the C1 controls, stays
      // bidirectional marks, embeddings, overrides and isolates
      {"\xd8\x9c", "\\u061c"},
      {"\xe2\x80\x8e", "\\u200e"},
      {"\xe2\x80\x8f", "\\u200f"},
      {"\xe2\x80\xaa", "\\u202a"},
      {"evil\xe2\x80\xae""txt.ttf", "evil\\u202etxt.ttf"},
      {"\xe2\x81\xa6", "\\u2066"},
      {"\xe2\x81\xa9", "\\u2069"},
      {"\xe2\x81\xaa", "\xe2\x81\xaa"},  // U+206A, past the isolates, stays
      {"\xe2\x80\x8d", "\xe2\x80\x8d"},  // U+200D, a joiner, stays
      // line and paragraph separators
      {"one\xe2\x80\xa8two", "one\\u2028two"},
      {"\xe2\x80\xa9", "\\u2029"},
  };
  for (const auto& c : cases) EXPECT_EQ(PVLogEscape(c.in), c.out) << c.in;
}

TEST(LogCapture, RecordsBothChannelsWithLevels) {
  TPVLogCapture capture;
  PVLog(kPVLogLevelError, "value %d and %s", 7, "text");
  PVSystemLog(3, "ERROR: something (%s)", "label");
  ASSERT_EQ(capture.PlatformEntries().size(), 1u);
  EXPECT_EQ(capture.PlatformEntries()[0].level, 3);
  EXPECT_EQ(capture.PlatformMessages()[0], "value 7 and text");
  EXPECT_EQ(capture.SystemMessages(), std::vector<std::string>{"ERROR: something (label)"});
  capture.Clear();
  EXPECT_TRUE(capture.PlatformMessages().empty());
}

TEST(LogCapture, PrintsValueDescriptionsAndEscapesThem) {
  TPVLogCapture capture;
  PVRef<const PVString> string = PVAdopt(PVStringCreateWithCString("a\nb"));
  PVLog(kPVLogLevelError, "object %@ and null %@ and %5.2f%%", string.get(),
        static_cast<const void*>(nullptr), 3.14159);
  ASSERT_EQ(capture.PlatformMessages().size(), 1u);
  const std::string message = capture.PlatformMessages()[0];
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_NE(message.find("(null)"), std::string::npos);
  EXPECT_NE(message.find(" 3.14%"), std::string::npos);
}

// A nested capture takes what is logged while it lives; the outer one keeps what it had and
// captures again once the inner one goes, also when they go out of turn.
TEST(LogCapture, NestedCapturesStack) {
  TPVLogCapture outer;
  PVLog(kPVLogLevelError, "before");
  {
    TPVLogCapture inner;
    PVLog(kPVLogLevelError, "inside");
    PVSystemLog(3, "system inside");
    EXPECT_EQ(inner.PlatformMessages(), std::vector<std::string>{"inside"});
    EXPECT_EQ(inner.SystemMessages(), std::vector<std::string>{"system inside"});
    EXPECT_EQ(outer.PlatformMessages(), std::vector<std::string>{"before"});
    EXPECT_TRUE(outer.SystemMessages().empty());
  }
  PVLog(kPVLogLevelError, "after");
  EXPECT_EQ(outer.PlatformMessages(), (std::vector<std::string>{"before", "after"}));

  auto middle = std::make_unique<TPVLogCapture>();
  TPVLogCapture top;
  middle.reset();  // out of turn: top keeps capturing, outer is next below it
  PVLog(kPVLogLevelError, "top");
  EXPECT_EQ(top.PlatformMessages(), std::vector<std::string>{"top"});
  EXPECT_EQ(outer.PlatformMessages().size(), 2u);
}

}  // namespace
