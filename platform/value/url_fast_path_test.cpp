// The URL fast paths make exactly the URL that the general way (uriparser) makes, and read
// exactly what it reads: the same equality, hash, bytes, base, description, absolute form, path,
// scheme and directory, or null for both.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"
#include "platform/value/pv_url.h"
#include "platform/value/url_testing.h"
#include "platform/value/value_test_support.h"

namespace {

// Absent bytes turn into the text "(null)", so a missing base or absolute form still compares and
// prints as an ordinary string.
std::string Bytes(const PVURL* url) { return pv_test::URLBytes(url).value_or("(null)"); }

std::string Text(const PVString* string) { return pv_test::UTF8Text(string).value_or("(null)"); }

// What a caller can observe of a URL, in one string.
std::string Observed(const PVURL* url) {
  if (!url) return "(null)";
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  PVRef<const PVString> path = PVAdopt(PVURLCopyFileSystemPath(url, kPVURLPOSIXPathStyle));
  PVRef<const PVString> scheme = PVAdopt(PVURLCopyScheme(url));
  return "bytes " + Bytes(url) + " | string " + Text(PVURLGetString(url)) + " | base " +
         Bytes(PVURLGetBaseURL(url)) + " | absolute " + Bytes(absolute.get()) + " | path " +
         Text(path.get()) + " | scheme " + Text(scheme.get()) + " | description " +
         pv_test::Describe(url) + " | directory " + (PVURLHasDirectoryPath(url) ? "yes" : "no") +
         " | file " + (PVURLIsFileURL(url) ? "yes" : "no");
}

template <typename Make>
void ExpectBothWaysAgree(Make make, const std::string& label) {
  // Each URL is read back the way it was made, so that the readers' fast paths are compared too.
  pv::SetURLFastPathsForTesting(false);
  PVRef<const PVURL> general = PVAdopt(make());
  const std::string generalObserved = Observed(general.get());
  pv::SetURLFastPathsForTesting(true);
  PVRef<const PVURL> fast = PVAdopt(make());
  ASSERT_EQ(Observed(fast.get()), generalObserved) << label;
  // And the URL made the fast way, read back the general way.
  pv::SetURLFastPathsForTesting(false);
  const std::string fastReadTheGeneralWay = Observed(fast.get());
  pv::SetURLFastPathsForTesting(true);
  ASSERT_EQ(fastReadTheGeneralWay, generalObserved) << label;
  if (fast) {
    EXPECT_TRUE(PVEqual(fast.get(), general.get())) << label;
    EXPECT_EQ(PVHash(fast.get()), PVHash(general.get())) << label;
  }
}

void ExpectBytesAgree(std::string_view bytes, const PVURL* base) {
  ExpectBothWaysAgree(
      [&] {
        return PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                    static_cast<PVIndex>(bytes.size()), kPVStringEncodingUTF8,
                                    base);
      },
      "bytes \"" + std::string(bytes) + "\" base " + Bytes(base));
}

void ExpectPathAgrees(std::string_view path, bool isDirectory) {
  const std::string label = "path \"" + std::string(path) + (isDirectory ? "\" directory" : "\"");
  ExpectBothWaysAgree(
      [&] {
        return PVURLCreateWithFileSystemRepresentation(
            path.data(), static_cast<PVIndex>(path.size()), isDirectory);
      },
      label);
  // The string call and the bytes call name the same URL.
  PVRef<const PVString> string = pv_test::Str(path);
  PVRef<const PVURL> fromString =
      PVAdopt(string ? PVURLCreateWithFileSystemPath(string.get(), isDirectory) : nullptr);
  PVRef<const PVURL> fromBytes = PVAdopt(PVURLCreateWithFileSystemRepresentation(
      path.data(), static_cast<PVIndex>(path.size()), isDirectory));
  EXPECT_EQ(Observed(fromBytes.get()), Observed(fromString.get())) << label;
}

constexpr const char* kTexts[] = {
    "file:///",
    "file:///a.ttf",
    "file:///home/u/.local/share/fonts/Example-Regular.ttf",
    "file:///a%20b.ttf",
    "file:///a%2fb",
    "file:///a%2Fb",
    "file:///%C3%A9.otf",
    "file:///a%",
    "file:///a%2",
    "file:///a%zz",
    "file:///a%2g",
    "file:///a b.ttf",
    "file:///\xC3\xA9.ttf",
    "file:///\xFF",
    "file:///a?q",
    "file:///a#f",
    "file:///a[1]",
    "file:///a/../b",
    "file:///./a",
    "file:///a//b/",
    "file:///!$&'()*+,;=:@-._~",
    "file://",
    "file:/a",
    "file:a",
    "file://host/a",
    "file:////a",
    "FILE:///a",
    "File:///a",
    "http:///a",
    "file:///a\\b",
    "file:///a^b",
    "file:///a|b",
    "file:///a{b}",
    "file:///%00",
    "file:///a%7E",
    // Read back as paths: escapes of '/', '%', dots, zero and bytes that are not UTF-8, slashes.
    "file:///%2F",
    "file:///a%2F",
    "file:///a%2F%2F",
    "file:///a%00b",
    "file:///a%25b",
    "file:///%c3%a9",
    "file:///%C3",
    "file:///%FF%FE",
    "file:///%ED%A0%80",
    "file:///%2e%2e/a",
    "file:///a/..",
    "file:///a/./",
    "file:///a///",
    "file:////",
    "file://localhost/a",
    "file://LOCALHOST/a/",
    "file://u@localhost/a",
    "file://localhost:1/a",
    "file:///a?q#f",
    "file:///a/?q",
    "file:///a%3Fb%23c",
    "",
    "a.ttf",
    "/a.ttf",
    "../a",
    "?q",
    "#f",
    "%41",
    ":",
    "file",
    "file:",
};

TEST(URLFastPaths, MakeTheSameURLAsTheGeneralWayFromATable) {
  PVRef<const PVURL> fileBase = pv_test::URL("file:///f/g/");
  PVRef<const PVURL> httpBase = pv_test::URL("http://a/b/c/d;p?q");
  for (const char* text : kTexts) {
    for (const PVURL* base : {static_cast<const PVURL*>(nullptr), fileBase.get(), httpBase.get()}) {
      ExpectBytesAgree(text, base);
    }
  }
  const std::string_view kPaths[] = {
      "/",
      "/a.ttf",
      "/home/u/.local/share/fonts/Example-Regular.ttf",
      "/a b/c%d.ttf",
      "/a//b/",
      "/a/./b/../c",
      "/!$&'()*+,;=:@[]?#",
      "/\xC3\xA9/\xE2\x82\xAC.otf",
      "/\xFF\xFE",
      "/a\x01\x7F",
      "relative/a.ttf",
      "a",
      "",
      std::string_view("/a\0b", 4),
  };
  for (std::string_view path : kPaths) {
    ExpectPathAgrees(path, false);
    ExpectPathAgrees(path, true);
  }
}

// Random texts and paths over the bytes where the two ways could part: the delimiters, '%' and
// hex digits, bytes that must be encoded, and the beginnings of the plain file prefix.
TEST(URLFastPaths, MakeTheSameURLAsTheGeneralWayOnRandomInput) {
  constexpr std::string_view kPieces[] = {
      "file:///", "file://", "file:", "/", "//", "%",    "%2",   "%41",      "%zz",
      "a",        "Z",       "9",     "-", ".",  "..",   "_",    "~",        "!",
      "'",        "*",       ":",     "@", ";",  "=",    "?",    "#",        "[",
      "]",        " ",       "\\",    "^", "|",  "\x01", "\x7F", "\xC3\xA9", "\xFF",
  };
  PVRef<const PVURL> base = pv_test::URL("file:///f/g/");
  std::mt19937 random(12);
  for (int round = 0; round < 4000; ++round) {
    std::string input = round % 2 == 0 ? "file:///" : "/";
    const int pieces = static_cast<int>(random() % 8);
    for (int i = 0; i < pieces; ++i) input += kPieces[random() % std::size(kPieces)];
    if (round % 2 == 0) {
      ExpectBytesAgree(input, round % 4 == 0 ? nullptr : base.get());
    } else {
      ExpectPathAgrees(input, round % 3 == 0);
    }
    if (HasFatalFailure()) return;
  }
}

// Long paths are tested a block of bytes at a time: each byte value, and each cut or whole
// escape, at every place of a path of several blocks, and at its end.
TEST(URLFastPaths, MakeTheSameURLAsTheGeneralWayWithAnyByteAnywhereInALongPath) {
  constexpr size_t kLength = 40;
  for (size_t at = 0; at <= kLength; ++at) {
    for (int byte = 1; byte < 256; ++byte) {
      std::string text = "file:///" + std::string(at, 'a') + static_cast<char>(byte) +
                         std::string(kLength - at, 'b');
      ExpectBytesAgree(text, nullptr);
      if (HasFatalFailure()) return;
    }
    for (std::string_view piece : {"%", "%4", "%41", "%4g", "%%41"}) {
      ExpectBytesAgree(
          "file:///" + std::string(at, 'a') + std::string(piece) + std::string(kLength - at, 'b'),
          nullptr);
      ExpectBytesAgree("file:///" + std::string(at, 'a') + std::string(piece), nullptr);
      if (HasFatalFailure()) return;
    }
  }
}

// "file://" and the encoded pieces of an absolute path, cut anywhere, are the bytes of the URL
// made from the whole path; a path with a byte beyond ASCII or a zero is refused, out untouched.
TEST(URLFastPaths, EncodedPathPiecesMakeTheBytesOfThePathsURL) {
  constexpr std::string_view kPieces[] = {"/", "a", "Z", "9",   "-",  ".", "_", "~",    "!",
                                          "'", "*", ":", "@",   ";",  "=", "?", "#",    "[",
                                          "]", " ", "%", "%41", "\\", "^", "|", "\x01", "\x7F"};
  std::mt19937 random(31);
  for (int round = 0; round < 4000; ++round) {
    std::string path = "/";
    const int pieces = static_cast<int>(random() % 10);
    for (int i = 0; i < pieces; ++i) path += kPieces[random() % std::size(kPieces)];
    const size_t cut = random() % (path.size() + 1);
    std::string bytes = "file://";
    ASSERT_TRUE(PVURLAppendEncodedFileSystemPath(path.data(), static_cast<PVIndex>(cut), &bytes));
    ASSERT_TRUE(PVURLAppendEncodedFileSystemPath(path.data() + cut,
                                                 static_cast<PVIndex>(path.size() - cut), &bytes));
    PVRef<const PVURL> url = PVAdopt(PVURLCreateWithFileSystemRepresentation(
        path.data(), static_cast<PVIndex>(path.size()), false));
    EXPECT_EQ(bytes, Bytes(url.get())) << path;
  }
  for (const std::string_view refused :
       {std::string_view("/\xC3\xA9"), std::string_view("/a\0b", 4), std::string_view("\xFF")}) {
    std::string out = "kept";
    EXPECT_FALSE(PVURLAppendEncodedFileSystemPath(refused.data(),
                                                  static_cast<PVIndex>(refused.size()), &out));
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
