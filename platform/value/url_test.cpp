/*
 * These tests make URLs from bytes, strings and file-system paths, then compare what the library
 * hands back with tables of expected text. Results are compared as Text, where nullopt stands for
 * a null URL, string or path, so one comparison covers both success and refusal. Values made by
 * Create and Copy calls are given to a PVRef owner wherever one is expected, and borrowed results
 * such as the base URL are compared without adopting them. The tests share no state and may run in
 * any order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"
#include "platform/value/pv_url.h"
#include "platform/value/value_test_support.h"

namespace {

using pv_test::Str;
using pv_test::URL;

using Text = std::optional<std::string>;

Text UTF8(const PVString* string) { return pv_test::UTF8Text(string); }

// The URL's own bytes, through the byte form that the stream uses.
Text Bytes(const PVURL* url) { return pv_test::URLBytes(url); }

// The owner keeps the resolved copy alive while Bytes reads it into a string of its own. A URL
// that has no absolute form gives a null copy, which comes back as nullopt.
Text Absolute(const PVURL* url) {
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  return Bytes(absolute.get());
}

// A null path, the answer for a URL that names no file, comes back as nullopt, so a table can
// expect it like any other result.
Text Path(const PVURL* url) {
  PVRef<const PVString> path = PVAdopt(PVURLCopyFileSystemPath(url, kPVURLPOSIXPathStyle));
  return UTF8(path.get());
}

// Resolution drops the base path's last segment, then works off the dots. For "../../g" the base
// path /b/c/d;p becomes /b/c/, each ".." removes one segment, and /g is left. Further ".."
// segments have nothing to remove, so "../../../g" gives /g too. Dots inside a query or fragment
// are plain text.
TEST(URLTest, ResolvesTheReferenceExamplesAgainstOneBase) {
  struct Case {
    const char* reference;
    const char* absolute;
  };
  static const Case kCases[] = {
      // normal examples
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // abnormal examples
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // a strict parser
  };
  // The base has both a parameter and a query so that the rows show what survives: "?y" keeps d;p
  // but replaces the query, "#s" keeps both, and "g" drops both.
  PVRef<const PVURL> base = URL("http://a/b/c/d;p?q");
  // Without a base the references would still be made as plain relative URLs, and the rows would
  // fail for a misleading reason, so the test ends here.
  ASSERT_TRUE(base);
  for (const Case& c : kCases) {
    PVRef<const PVURL> url = URL(c.reference, base.get());
    ASSERT_TRUE(url) << c.reference;
    EXPECT_EQ(Bytes(url.get()), c.reference) << "the URL's own bytes stay unresolved";
    EXPECT_EQ(Absolute(url.get()), c.absolute) << c.reference;
  }
}

TEST(URLTest, KeepsTheBaseOnlyForReferencesWithoutAScheme) {
  PVRef<const PVURL> base = URL("file:///f/");
  // The count is only compared with itself later, so the test does not depend on how many
  // references a new URL starts with.
  const PVIndex before = PVGetRetainCount(base.get());
  {
    // A relative URL holds one reference to its base, and PVURLGetBaseURL returns that same
    // object, not a copy.
    PVRef<const PVURL> relative = URL("a.ttf", base.get());
    EXPECT_EQ(PVURLGetBaseURL(relative.get()), base.get());
    EXPECT_EQ(PVGetRetainCount(base.get()), before + 1);
    PVRef<const PVURL> absolute = URL("file:///g/a.ttf", base.get());
    EXPECT_EQ(PVURLGetBaseURL(absolute.get()), nullptr);
    // The copy is the same object here, so the owner gives back the reference that the Copy call
    // added, not a second URL.
    PVRef<const PVURL> copy = PVAdopt(PVURLCopyAbsoluteURL(absolute.get()));
    EXPECT_EQ(copy.get(), absolute.get()) << "a URL without a base is its own absolute form";
  }
  // Both URLs went at the closing brace, so an unchanged count shows that the reference to the
  // base was given back.
  EXPECT_EQ(PVGetRetainCount(base.get()), before);

  // A relative URL is accepted as a base, but with no scheme anywhere in the chain there is
  // nothing to resolve against, so the absolute form is null.
  PVRef<const PVURL> relativeBase = URL("f/");
  PVRef<const PVURL> onRelative = URL("a.ttf", relativeBase.get());
  ASSERT_TRUE(onRelative);
  EXPECT_EQ(Absolute(onRelative.get()), std::nullopt);
  // The base argument is checked for its type at run time: a string object passed as a URL makes
  // creation fail.
  PVRef<const PVString> notAURL = Str("file:///");
  EXPECT_FALSE(URL("a", reinterpret_cast<const PVURL*>(notAURL.get())));
}

TEST(URLTest, EncodesWhatCannotStandInAURLAndRefusesWhatIsMalformed) {
  struct Case {
    // A std::string rather than a C string, because one row holds a NUL in the middle and its
    // length of 3 has to reach the library.
    std::string bytes;
    Text stored;  // nullopt: no URL
  };
  // A percent sign counts as the start of an escape: "%25" is kept as it stands, never encoded
  // twice, while "%zz" and a trailing "%" give no URL. Bytes outside ASCII must form valid UTF-8
  // before they are encoded, so C3 BC becomes %C3%BC but C3 alone is refused.
  const Case kCases[] = {
      {"file:///f/a b.ttf", "file:///f/a%20b.ttf"},
      {"file:///f/\xC3\xBC.ttf", "file:///f/%C3%BC.ttf"},  // U+00FC as UTF-8
      {"file:///f/\xF0\x9F\x98\x80", "file:///f/%F0%9F%98%80"},  // a supplementary character
      {"http://a/{x}|\"<>\\^`", "http://a/%7Bx%7D%7C%22%3C%3E%5C%5E%60"},
      {"file:///f/100%25", "file:///f/100%25"},  // already encoded: left alone
      {"a\tb\x7F", "a%09b%7F"},
      {"", ""},  // the empty relative URL
      {"%zz", std::nullopt},
      {"100%", std::nullopt},
      {"http://[::1", std::nullopt},
      {"a[b", std::nullopt},
      {"a#b#c", std::nullopt},
      {"http://a:8x/", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"file:///\xC3", std::nullopt},          // truncated sequence
      {"file:///\xC0\xAF", std::nullopt},      // overlong "/"
      {"file:///\xED\xA0\x80", std::nullopt},  // an encoded surrogate
      {"file:///\xFF", std::nullopt},
  };
  for (const Case& c : kCases) {
    PVRef<const PVURL> url = URL(c.bytes);
    EXPECT_EQ(Bytes(url.get()), c.stored) << c.bytes;
    // A refused row is finished by the comparison above, where a null URL reads as nullopt. For
    // the others the string form must agree with the byte form.
    if (url) {
      EXPECT_EQ(UTF8(PVURLGetString(url.get())), c.stored);
    }
  }
  // The same bytes are accepted as UTF-8 in the table, so it is the declared encoding that rules
  // them out here.
  EXPECT_FALSE(URL("file:///\xC3\xBC", nullptr, kPVStringEncodingASCII));
  EXPECT_FALSE(URL("file:///", nullptr, 0x0100));  // an encoding the library does not read
  EXPECT_FALSE(PVURLCreateWithBytes(nullptr, 3, kPVStringEncodingUTF8, nullptr));
  EXPECT_FALSE(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>("a"), -1,
                                    kPVStringEncodingUTF8, nullptr));

  // The temporary string lives until the end of the full expression, so the pointer from get()
  // stays valid through the call.
  PVRef<const PVURL> fromString = PVAdopt(PVURLCreateWithString(Str("file:///a b").get(), nullptr));
  EXPECT_EQ(Bytes(fromString.get()), "file:///a%20b");
  // A UTF-16 string can hold half of a surrogate pair, but such a half has no UTF-8 form, so there
  // are no bytes to make a URL from.
  const uint16_t loneSurrogate[] = {'a', 0xD800};
  PVRef<const PVString> unconvertible = PVAdopt(PVStringCreateWithCharacters(loneSurrogate, 2));
  EXPECT_FALSE(PVAdopt(PVURLCreateWithString(unconvertible.get(), nullptr)));
}

// In a path, "%", "?" and "#" are ordinary file-name characters, so each is encoded:
// "/f/a?b#c.ttf" becomes a%3Fb%23c.ttf and decodes to the same name. This differs from URL text,
// where they have a meaning. A directory is marked by a trailing slash in the URL, which the path
// back leaves out, except for the root.
TEST(URLTest, FileSystemPathsBecomeFileURLsAndBack) {
  struct Case {
    const char* path;
    bool isDirectory;
    const char* url;
    const char* pathBack;
  };
  static const Case kCases[] = {
      {"/f/a.ttf", false, "file:///f/a.ttf", "/f/a.ttf"},
      {"/f/My Fonts", true, "file:///f/My%20Fonts/", "/f/My Fonts"},
      {"/f/My Fonts/", true, "file:///f/My%20Fonts/", "/f/My Fonts"},
      {"/f/100%.ttf", false, "file:///f/100%25.ttf", "/f/100%.ttf"},
      {"/f/\xC3\xBC.ttf", false, "file:///f/%C3%BC.ttf", "/f/\xC3\xBC.ttf"},
      {"/f/a?b#c.ttf", false, "file:///f/a%3Fb%23c.ttf", "/f/a?b#c.ttf"},
      {"/", true, "file:///", "/"},
      {"/", false, "file:///", "/"},
  };
  for (const Case& c : kCases) {
    PVRef<const PVURL> url =
        PVAdopt(PVURLCreateWithFileSystemPath(Str(c.path).get(), c.isDirectory));
    EXPECT_EQ(Bytes(url.get()), c.url) << c.path;
    EXPECT_EQ(Path(url.get()), c.pathBack) << c.path;
    // The root counts as a directory even when the flag is false, hence the second condition. It
    // reads the last character, so a path in this table must not be empty.
    EXPECT_EQ(PVURLHasDirectoryPath(url.get()),
              c.isDirectory || c.path[std::strlen(c.path) - 1] == '/')
        << c.path;
    EXPECT_TRUE(PVURLIsFileURL(url.get()));
  }

  // With a null buffer getcwd allocates one of the needed size, which has to be freed after the
  // copy into here.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const std::string here = cwd;
  std::free(cwd);
  PVRef<const PVURL> relative =
      PVAdopt(PVURLCreateWithFileSystemPath(Str("sub dir/a.ttf").get(), false));
  // A relative path is completed with the working directory. When that is the root, its own slash
  // is left out so that "//sub dir/a.ttf" is not expected.
  EXPECT_EQ(Path(relative.get()), (here == "/" ? "" : here) + "/sub dir/a.ttf");

  EXPECT_FALSE(PVAdopt(PVURLCreateWithFileSystemPath(Str("").get(), false)));
  // The explicit length of 4 carries the NUL and the "b" behind it into the string. A path cannot
  // contain a NUL, so no URL is made.
  EXPECT_FALSE(PVAdopt(PVURLCreateWithFileSystemPath(Str(std::string("/a\0b", 4)).get(), false)));
  EXPECT_FALSE(PVAdopt(PVURLCreateWithFileSystemPath(nullptr, false)));
}

TEST(URLTest, FileSystemPathOfAURL) {
  struct Case {
    const char* url;
    Text path;
  };
  // The host may be absent or localhost in any case; another host, a user or a port gives no path.
  // Escapes are decoded before the result is judged, so %00 and sequences that are not valid UTF-8
  // fail here although the URL itself can be made.
  const Case kCases[] = {
      {"file:///f/a%2Fb", "/f/a/b"},  // an encoded slash decodes into the path
      {"file:///f/%41%c3%bc", "/f/A\xC3\xBC"},
      {"file:///f/sub/", "/f/sub"},
      {"file:///f/sub//", "/f/sub"},
      {"file:///f/a.ttf?q#s", "/f/a.ttf"},
      {"file://localhost/f/a", "/f/a"},
      {"file://LocalHost/f/a", "/f/a"},
      {"FILE:///f/a", "/f/a"},
      {"file:/f/a", "/f/a"},
      {"file://localhost", "/"},
      {"f/a.ttf", "f/a.ttf"},  // relative: its relative path
      {"f/", "f"},
      {"file:///f/a%00b", std::nullopt},
      {"file:///f/%FF", std::nullopt},
      {"file:///f/%C0%AF", std::nullopt},
      {"file://host/f/a", std::nullopt},
      {"file://user@localhost/f", std::nullopt},
      {"file://localhost:1/f", std::nullopt},
      {"http://a/f", std::nullopt},
      {"file:", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    PVRef<const PVURL> url = URL(c.url);
    // Each URL must exist, so that an expected nullopt can only come from the conversion to a
    // path.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(Path(url.get()), c.path) << c.url;
  }
  PVRef<const PVURL> base = URL("http://a/");
  // "f" alone would give the path "f", as "f/a.ttf" does above; the http scheme taken from the
  // base is what rules it out.
  EXPECT_EQ(Path(URL("f", base.get()).get()), std::nullopt)
      << "relative to a URL of another scheme";
  EXPECT_EQ(PVURLCopyFileSystemPath(URL("file:///f").get(), 1), nullptr) << "an unknown path style";
}

TEST(URLTest, SchemeAndDirectoryPath) {
  struct Case {
    const char* url;
    const char* base;
    Text scheme;
    bool isFile;
    bool hasDirectoryPath;
  };
  const Case kCases[] = {
      {"file:///f/", nullptr, "file", true, true},
      {"FiLe:///f", nullptr, "file", true, false},
      {"HTTP://a", nullptr, "http", false, false},
      {"http://a/", nullptr, "http", false, true},
      {"/", nullptr, std::nullopt, false, true},
      {"a.ttf", nullptr, std::nullopt, false, false},
      {"a.ttf", "file:///f/", "file", true, false},
      {"d/", "http://a/", "http", false, true},
      {"", nullptr, std::nullopt, false, false},
  };
  for (const Case& c : kCases) {
    PVRef<const PVURL> base = c.base ? URL(c.base) : PVRef<const PVURL>();
    PVRef<const PVURL> url = URL(c.url, base.get());
    ASSERT_TRUE(url) << c.url;
    PVRef<const PVString> scheme = PVAdopt(PVURLCopyScheme(url.get()));
    EXPECT_EQ(UTF8(scheme.get()), c.scheme) << c.url;
    EXPECT_EQ(PVURLIsFileURL(url.get()), c.isFile) << c.url;
    EXPECT_EQ(PVURLHasDirectoryPath(url.get()), c.hasDirectoryPath) << c.url;
  }
}

TEST(URLTest, AppendsAndDeletesPathComponents) {
  struct AppendCase {
    const char* url;
    const char* component;
    bool isDirectory;
    Text result;
  };
  // The component is one name, not a path or URL text, so its slash and percent sign are both
  // encoded. A slash is put in where the URL lacks one, and a query or fragment is dropped. An
  // empty component gives no URL.
  const AppendCase kAppend[] = {
      {"file:///f/", "a.ttf", false, "file:///f/a.ttf"},
      {"file:///f", "My Fonts", true, "file:///f/My%20Fonts/"},
      {"file:///f/", "x/y", false, "file:///f/x%2Fy"},  // one component, its slash encoded
      {"file:///f/", "\xC3\xBC%", false, "file:///f/%C3%BC%25"},
      {"file:///", "Fonts", true, "file:///Fonts/"},
      {"http://a", "b", false, "http://a/b"},
      {"file:///f/?q#s", "a", false, "file:///f/a"},
      {"file:///f/", "", false, std::nullopt},
      {"f/", "a", false, std::nullopt},  // relative, no base: no absolute form to extend
  };
  for (const AppendCase& c : kAppend) {
    PVRef<const PVURL> url = URL(c.url);
    PVRef<const PVURL> copy = PVAdopt(
        PVURLCreateCopyAppendingPathComponent(url.get(), Str(c.component).get(), c.isDirectory));
    EXPECT_EQ(Bytes(copy.get()), c.result) << c.url << " + " << c.component;
  }
  PVRef<const PVURL> base = URL("file:///f/");
  PVRef<const PVURL> appended = PVAdopt(
      PVURLCreateCopyAppendingPathComponent(URL("d/", base.get()).get(), Str("x").get(), false));
  EXPECT_EQ(Bytes(appended.get()), "file:///f/d/x");
  EXPECT_EQ(PVURLGetBaseURL(appended.get()), nullptr);
  EXPECT_EQ(PVURLCreateCopyAppendingPathComponent(nullptr, Str("x").get(), false), nullptr);
  EXPECT_EQ(PVURLCreateCopyAppendingPathComponent(base.get(), nullptr, false), nullptr);

  struct DeleteCase {
    const char* url;
    Text result;
  };
  const DeleteCase kDelete[] = {
      {"file:///f/a.ttf", "file:///f/"},
      {"file:///f/", "file:///"},
      {"file:///", "file:///"},  // the root stays the root
      {"file:///f/g/..", "file:///"},
      {"file:///f/a.ttf?q#s", "file:///f/"},
      {"http://a/b/c", "http://a/b/"},
      {"http://a", "http://a/"},
      {"f/a.ttf", std::nullopt},
  };
  for (const DeleteCase& c : kDelete) {
    PVRef<const PVURL> copy = PVAdopt(PVURLCreateCopyDeletingLastPathComponent(URL(c.url).get()));
    EXPECT_EQ(Bytes(copy.get()), c.result) << c.url;
  }
  EXPECT_EQ(PVURLCreateCopyDeletingLastPathComponent(nullptr), nullptr);
}

// A null buffer asks for the length. With a buffer it is all or nothing: 4 bytes of room for 5
// gives 0 and leaves the buffer untouched.
TEST(URLTest, GetBytesCopiesOnlyWhatFits) {
  PVRef<const PVURL> base = URL("file:///f/");
  PVRef<const PVURL> url = URL("a b", base.get());  // stored as "a%20b", 5 bytes, unresolved
  struct Case {
    bool withBuffer;
    PVIndex bufferLength;
    PVIndex result;
    const char* buffer;  // afterwards
  };
  static const Case kCases[] = {
      {false, 0, 5, "#######"}, {true, 7, 5, "a%20b##"}, {true, 5, 5, "a%20b##"},
      {true, 4, 0, "#######"},  {true, 0, 0, "#######"}, {true, -1, 0, "#######"},
  };
  for (const Case& c : kCases) {
    // Seven marks and the terminating NUL fill the array. No case offers more than 7 bytes, so the
    // NUL stays and the buffer can be compared as a C string. The marks left after "a%20b" show
    // that no terminator is written.
    uint8_t buffer[8] = "#######";
    EXPECT_EQ(PVURLGetBytes(url.get(), c.withBuffer ? buffer : nullptr, c.bufferLength), c.result)
        << c.bufferLength;
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer), c.buffer) << c.bufferLength;
  }
  // An empty URL has length 0, so a result of 0 does not by itself mean failure.
  EXPECT_EQ(PVURLGetBytes(URL("").get(), nullptr, 0), 0);
  EXPECT_EQ(PVURLGetBytes(nullptr, nullptr, 0), 0);
}

TEST(URLTest, EqualityHashAndDescription) {
  PVRef<const PVURL> base = URL("file:///f/");
  PVRef<const PVURL> otherBase = URL("file:///g/");
  PVRef<const PVURL> a = URL("a.ttf", base.get());
  // This base is a different object with the same text, so equality has to compare bases by value.
  // The URL keeps its own reference, so the temporary owner may go.
  PVRef<const PVURL> sameText = URL("a.ttf", URL("file:///f/").get());
  EXPECT_TRUE(PVEqual(a.get(), sameText.get()));
  EXPECT_EQ(PVHash(a.get()), PVHash(sameText.get()));
  EXPECT_FALSE(PVEqual(a.get(), URL("a.ttf", otherBase.get()).get()));
  EXPECT_FALSE(PVEqual(a.get(), URL("a.ttf").get()));
  EXPECT_FALSE(PVEqual(a.get(), URL("file:///f/a.ttf").get()))
      << "the resolved form is another URL";
  // Equality compares the text as stored, so the case of the scheme matters here although
  // PVURLCopyScheme reports both as "file".
  EXPECT_FALSE(PVEqual(URL("file:///a").get(), URL("FILE:///a").get()));
  EXPECT_EQ(PVGetTypeID(a.get()), PVURLGetTypeID());

  // The description shows the resolved form, unlike the URL's own bytes, which would be "a.ttf".
  PVRef<const PVString> description = PVAdopt(PVCopyDescription(a.get()));
  EXPECT_EQ(UTF8(description.get()), "file:///f/a.ttf");
}

}  // namespace
