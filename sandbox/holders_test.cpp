/*
 * Checks the small owning helpers that issuing relies on: the UTF-8 path buffer, the URL holder
 * and the set of paths. The buffer tests pin its count, since that number becomes the path length
 * in a blob, and the move between inline and heap storage. The URL tests follow paths and retain
 * counts through replacement, move and destruction. The set test shows that equal paths match even
 * when they are different string objects.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/value/value.h"
#include "platform/value/value_test_support.h"
#include "sandbox/mutable_set_holder.h"
#include "sandbox/url_holder.h"
#include "sandbox/utf8_buffer.h"

namespace {

using pv_test::Str;
using pv_test::URL;

// The markers let a case table write a missing path as plain text and keep it apart from an empty
// one.
std::string Text(const PVString* string) {
  if (!string) return "(null)";
  char buffer[1024];
  return PVStringGetCString(string, buffer, sizeof buffer) ? buffer : "(unconvertible)";
}

// Starting at the text's length includes the terminating zero. With a count of 0 nothing is read
// and the answer is true.
bool AllZeroFrom(const TUTF8Buffer& buffer, size_t from) {
  for (size_t i = from; i < buffer.GetCount(); ++i) {
    if (buffer[i] != 0) return false;
  }
  return true;
}

TEST(UTF8Buffer, CountIsTheBoundPlusOneAndThePathIsZeroFilled) {
  // The platform's bound for k code units is 3k + 1, so the count is 3k + 2.
  struct Case {
    const char* name;
    PVRef<const PVString> string;
    uint64_t count;
    bool heap;
    std::string text;
  };
  const std::string inlineMost(170, 'i');  // 3 * 170 + 2 = 512: the last count kept inline
  const std::string heapLeast(171, 'h');   // 3 * 171 + 2 = 515: the first on the heap
  const uint16_t loneSurrogate[] = {'/', 0xD800};
  Case cases[] = {
      {"null", PVRef<const PVString>(), 0, false, ""},
      {"empty", PVRef<const PVString>::Retain(PVStringGetEmpty()), 2, false, ""},
      {"file", Str("/f/a.ttf"), 26, false, "/f/a.ttf"},
      {"directory", Str("/f"), 8, false, "/f"},
      {"non-ASCII", Str("/f/\xC3\xA9"), 14, false, "/f/\xC3\xA9"},
      {"512", Str(inlineMost), 512, false, inlineMost},
      {"515", Str(heapLeast), 515, true, heapLeast},
      {"inner zero", Str(std::string("/f/a\0b", 6)), 0, false, ""},
      {"inner zero, long", Str(heapLeast + std::string(1, '\0')), 0, false, ""},
      {"lone surrogate", PVAdopt(PVStringCreateWithCharacters(loneSurrogate, 2)), 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A helper that failed to make its string would otherwise turn the case into a second test of
    // null.
    ASSERT_TRUE(c.string || std::string(c.name) == "null");
    const TUTF8Buffer buffer(c.string.get());
    EXPECT_EQ(buffer.GetCount(), c.count);
    EXPECT_EQ(buffer.UsesHeap(), c.heap);
    // Data() has to give a readable empty string even when the count is 0, as after a null or
    // unconvertible path.
    EXPECT_EQ(std::string(buffer.Data()), c.text);
    // For "/f/a.ttf" this covers bytes 8 to 25: the closing zero and 17 more, which go into a blob
    // along with the path.
    EXPECT_TRUE(AllZeroFrom(buffer, c.text.size()));
  }
}

TEST(UTF8Buffer, GrowsToTheHeapAndComesBackInline) {
  const std::string inlineMost(170, 'i');
  PVRef<const PVString> string = Str(inlineMost);
  TUTF8Buffer buffer(string.get());
  ASSERT_EQ(buffer.GetCount(), 512u);
  ASSERT_FALSE(buffer.UsesHeap());

  buffer.SetCount(513);  // one past the inline storage: the bytes move to the heap
  EXPECT_TRUE(buffer.UsesHeap());
  EXPECT_EQ(buffer.GetCount(), 513u);
  EXPECT_EQ(std::string(buffer.Data()), inlineMost);
  EXPECT_TRUE(AllZeroFrom(buffer, inlineMost.size()));

  // Shrinking has to carry the bytes back inline, although a count of 0 makes none of them visible
  // until the count is raised again.
  buffer.SetCount(0);
  EXPECT_FALSE(buffer.UsesHeap());
  EXPECT_EQ(buffer.GetCount(), 0u);
  buffer.SetCount(512);
  EXPECT_EQ(std::string(buffer.Data()), inlineMost);  // inline bytes were the heap's first ones
}

TEST(URLHolder, PathHelpers) {
  PVRef<const PVURL> base = URL("file:///usr/share/");
  struct Case {
    PVRef<const PVURL> url;
    const char* absolutePath;
    const char* parentPath;  // after DeleteLastPathComponent
  };
  // The root is its own parent, and a URL that is not a file has no path before or after the
  // deletion.
  const Case cases[] = {
      {URL("file:///f/a.ttf"), "/f/a.ttf", "/f"},
      {URL("file:///f/"), "/f", "/"},
      {URL("file:///"), "/", "/"},
      {URL("file:///f/My%20Font.otf"), "/f/My Font.otf", "/f"},
      {URL("fonts/a.ttf", base.get()), "/usr/share/fonts/a.ttf", "/usr/share/fonts"},
      {URL("https://example.org/a.ttf"), "(null)", "(null)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.url);
    // The holder gets a reference of its own, because deleting the component replaces its URL
    // while the case's URL is still used in the messages below.
    TPVURL held(PVRef<const PVURL>::Retain(c.url.get()));
    PVRef<const PVString> path = PVAdopt(held.CopyAbsoluteFilePath());
    EXPECT_EQ(Text(path.get()), c.absolutePath) << Text(PVURLGetString(c.url.get()));
    held.DeleteLastPathComponent();
    PVRef<const PVString> parent = PVAdopt(held.CopyAbsoluteFilePath());
    EXPECT_EQ(Text(parent.get()), c.parentPath) << Text(PVURLGetString(c.url.get()));
  }
}

TEST(URLHolder, AppendsAComponentAndOwnsExactlyOneReference) {
  PVRef<const PVURL> url = URL("file:///usr/share");
  // Later counts are compared with this one, so the test does not depend on how many references a
  // new URL starts with.
  const PVIndex before = PVGetRetainCount(url.get());
  PVRef<const PVString> fonts = Str("Fonts");
  {
    TPVURL held(PVRef<const PVURL>::Retain(url.get()));
    EXPECT_EQ(PVGetRetainCount(url.get()), before + 1);
    held.AppendPathComponent(fonts.get(), true);
    EXPECT_EQ(PVGetRetainCount(url.get()), before);  // the old URL was released
    EXPECT_EQ(Text(PVURLGetString(held.Get())), "file:///usr/share/Fonts/");
    held.AppendPathComponent(nullptr, false);  // no copy can be made: unchanged
    EXPECT_EQ(Text(PVURLGetString(held.Get())), "file:///usr/share/Fonts/");
    // The source must end up null; otherwise both holders would release the same URL when the
    // block ends.
    TPVURL moved(std::move(held));
    EXPECT_EQ(held.Get(), nullptr);
    EXPECT_EQ(Text(PVURLGetString(moved.Get())), "file:///usr/share/Fonts/");
  }
  EXPECT_EQ(PVGetRetainCount(url.get()), before);

  // A holder without a URL has to accept the same calls and stay empty.
  TPVURL empty;
  EXPECT_EQ(empty.CopyAbsoluteFilePath(), nullptr);
  empty.DeleteLastPathComponent();
  empty.AppendPathComponent(fonts.get(), true);
  EXPECT_EQ(empty.Get(), nullptr);
}

TEST(MutableSetHolder, ComparesPathsByValue) {
  TPVMutableSet set;
  PVRef<const PVString> first = Str("/f/a.ttf");
  PVRef<const PVString> equal = Str("/f/a.ttf");
  PVRef<const PVString> other = Str("/f");
  // Two separate objects are needed here, as comparing one with itself would succeed even by
  // address.
  ASSERT_NE(first.get(), equal.get());
  EXPECT_FALSE(set.Contains(first.get()));
  set.Add(first.get());
  EXPECT_TRUE(set.Contains(equal.get()));
  EXPECT_FALSE(set.Contains(other.get()));
  set.Add(equal.get());
  EXPECT_EQ(set.GetCount(), 1);
}

}  // namespace
