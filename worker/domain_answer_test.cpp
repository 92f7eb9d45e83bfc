/*
 * Checks how library directories are sorted into domains, how granted paths are read from a byte
 * blob, and how font files are listed into an answer. The first tests run plain functions over
 * tables and hand-built bytes. The rest share a fixture that builds a real directory tree and
 * consumes sandbox tokens into a grant set; the listing, the answer dictionary and the stream are
 * then all made from that set. The list of granted paths is a separate argument: it chooses the
 * library directories, while the grant set decides what may be opened.
 */
#include "worker/domain_answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/byte_order.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/sandbox.h"
#include "stream/flatten_context.h"
#include "worker/file_urls.h"

namespace {

namespace fs = std::filesystem;

// The match is on the whole path once repeated and trailing slashes are dropped, so a parent
// (/usr/local) or a child (/usr/share/fonts) of a known directory falls to the user domain, as
// does the root.
TEST(DomainOfLibraryDirectory, FollowsTheDocumentedRule) {
  const struct {
    const char* path;
    PVSearchPathDomainMask domain;
  } cases[] = {
      {"/usr/local/share", kPVLocalDomainMask}, {"/usr/local/share/", kPVLocalDomainMask},
      {"//usr//local/share", kPVLocalDomainMask}, {"/usr/share", kPVSystemDomainMask},
      {"/usr/share///", kPVSystemDomainMask},    {"/home/u/.local/share", kPVUserDomainMask},
      {"/usr/share/fonts", kPVUserDomainMask},   {"/usr/local", kPVUserDomainMask},
      {"/", kPVUserDomainMask},
  };
  for (const auto& c : cases) EXPECT_EQ(QNDomainOfLibraryDirectory(c.path), c.domain) << c.path;
  EXPECT_STREQ(QNDomainName(kPVUserDomainMask), "user");
  EXPECT_STREQ(QNDomainName(kPVSystemDomainMask), "system");
  // A number that names no domain gives null, not an empty string, so a caller has to test the
  // pointer before using it as text.
  EXPECT_EQ(QNDomainName(3), nullptr);
}

// The result keeps the order of the library directories in the grants, wherever their Fonts
// folders stand, and spells them without a trailing slash: "/usr/share/" comes back as
// "/usr/share".
TEST(LibraryDirectoriesOfGrants, AreThoseWhoseFontsFolderIsGrantedToo) {
  const struct {
    std::vector<std::string> granted;
    std::vector<std::string> expected;
  } cases[] = {
      {{"/h/.local/share/Fonts", "/h/.local/share", "/usr/share/Fonts", "/usr/share"},
       {"/h/.local/share", "/usr/share"}},
      {{"/usr/share/", "/usr/share/Fonts/"}, {"/usr/share"}},  // slashes do not count
      {{"/usr/share"}, {}},                                    // no Fonts folder granted with it
      {{"/usr/share/Fonts"}, {}},
      {{"/a", "/a/Fonts", "/a", "/a/Fonts/"}, {"/a"}},  // each once
      {{"relative", "relative/Fonts"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(QNLibraryDirectoriesOfGrants(c.granted), c.expected);
}

// Builds a count, then for each record two lengths, the path with three zero bytes, and a
// four-byte token, numbers in host order. The count and the last token's length are written as
// given, so a test can make them disagree with the bytes. With honest values {"/a/b", "/c"} takes
// 4 + (8 + 7 + 4) + (8 + 5 + 4) = 40 bytes.
std::vector<uint8_t> Blob(const std::vector<std::string>& paths, uint32_t count,
                          uint32_t lastTokenLength = 4) {
  std::vector<uint8_t> bytes(4);
  pvbase::StoreHost<uint32_t>(bytes.data(), count);
  for (size_t i = 0; i < paths.size(); ++i) {
    // The length counts the zeros too: "/c" is stored as 5 bytes. A reader must end the path at
    // its first zero, or the result would not equal "/c".
    const uint32_t pathLength = static_cast<uint32_t>(paths[i].size() + 3);  // zero and fill
    // Only the stated length changes; four token bytes are still written, so a length of 1000
    // points far beyond the blob.
    const uint32_t tokenLength = i + 1 == paths.size() ? lastTokenLength : 4;
    uint8_t lengths[8];
    pvbase::StoreHost<uint32_t>(lengths, pathLength);
    pvbase::StoreHost<uint32_t>(lengths + 4, tokenLength);
    bytes.insert(bytes.end(), lengths, lengths + 8);
    bytes.insert(bytes.end(), paths[i].begin(), paths[i].end());
    bytes.insert(bytes.end(), 3, 0);
    bytes.insert(bytes.end(), {'t', 'o', 'k', 0});
  }
  return bytes;
}

TEST(ExtensionBlobPaths, ReadsEachRecordThatFits) {
  std::vector<uint8_t> blob = Blob({"/a/b", "/c"}, 2);
  EXPECT_EQ(QNExtensionBlobPaths(blob.data(), static_cast<uint32_t>(blob.size())),
            (std::vector<std::string>{"/a/b", "/c"}));
  blob = Blob({"/a/b", "/c"}, 2, 1000);  // the second record's token runs past the end
  EXPECT_EQ(QNExtensionBlobPaths(blob.data(), static_cast<uint32_t>(blob.size())),
            (std::vector<std::string>{"/a/b"}));
  blob = Blob({"/a/b", "/c"}, 7);  // a count beyond the records
  EXPECT_EQ(QNExtensionBlobPaths(blob.data(), static_cast<uint32_t>(blob.size())).size(), 2u);
  // The count bounds the reading as well: a whole record follows, but a count of 0 gives no paths.
  blob = Blob({"/a/b"}, 0);
  EXPECT_TRUE(QNExtensionBlobPaths(blob.data(), static_cast<uint32_t>(blob.size())).empty());
  // Three bytes cannot hold even the four-byte count.
  EXPECT_TRUE(QNExtensionBlobPaths(blob.data(), 3).empty());
  // A null pointer gives no paths whatever size is stated with it.
  EXPECT_TRUE(QNExtensionBlobPaths(nullptr, 100).empty());
}

// A library directory with both font folders, granted the way the client grants it.
class DomainListing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fRuntime.Path().empty());
    fLibrary = fRuntime.Path() + "/share";
    fs::create_directories(fLibrary + "/fonts/sub/deeper");
    fs::create_directories(fLibrary + "/Fonts");
    // The two index files, fonts.dir and .uuid, must be left out, while .hidden.ttf must be
    // listed: a leading dot alone does not exclude a file.
    for (const char* name : {"fonts/a.ttf", "fonts/.hidden.ttf", "fonts/fonts.dir", "fonts/.uuid",
                             "fonts/sub/b.otf", "fonts/sub/deeper/c.ttc", "Fonts/d.ttf"}) {
      std::ofstream(fLibrary + "/" + name) << name;
    }
    std::ofstream(fRuntime.Path() + "/outside.ttf") << "outside";
    // One link for each case: to a file under the grant (listed under the link's own path), to a
    // directory (not descended, or b.otf would appear twice), and to a file beside the library,
    // which no grant covers.
    fs::create_symlink(fLibrary + "/fonts/a.ttf", fLibrary + "/fonts/link-to-file");
    fs::create_symlink(fLibrary + "/fonts/sub", fLibrary + "/fonts/link-to-directory");
    fs::create_symlink(fRuntime.Path() + "/outside.ttf", fLibrary + "/fonts/link-outside");
    for (const std::string& path : {fLibrary, fLibrary + "/Fonts"}) Grant(path);
  }

  // Issues a read token for path and consumes it into fGrants. The token is the caller's to free
  // once it is consumed.
  void Grant(const std::string& path) {
    char* token = nullptr;
    ASSERT_EQ(PVSandboxIssueToken(kPVSandboxClassFileRead, path.c_str(), &token), 0);
    ASSERT_EQ(fGrants.ConsumeToken(path.c_str(), token), 0);
    std::free(token);
  }

  // Anything but an array gives an empty list, so a missing dictionary entry shows up as a failed
  // comparison and not as a crash. The elements are taken to be URLs without a check.
  static std::vector<std::string> Paths(const void* urls) {
    std::vector<std::string> paths;
    if (!urls || PVGetTypeID(urls) != PVArrayGetTypeID()) return paths;
    for (PVIndex i = 0; i < PVArrayGetCount(static_cast<const PVArray*>(urls)); ++i) {
      paths.push_back(QNCopyFilePathOfURL(
          static_cast<const PVURL*>(PVArrayGetValueAtIndex(static_cast<const PVArray*>(urls), i))));
    }
    return paths;
  }

  // Null for anything but a dictionary, so look-ups can be chained. The value is not retained: it
  // may be used only while the dictionary that holds it lives.
  static const void* Get(const void* dictionary, const void* key) {
    if (!dictionary || PVGetTypeID(dictionary) != PVDictionaryGetTypeID()) return nullptr;
    return PVDictionaryGetValue(static_cast<const PVDictionary*>(dictionary), key);
  }
  static const void* Get(const void* dictionary, const char* key) {
    // Held until the look-up returns; the entry is found by equal text, not by the same object.
    PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(key));
    return Get(dictionary, name.get());
  }

  TPrivateRuntimeDirectory fRuntime;
  std::string fLibrary;
  TPVSandboxGrantSet fGrants;
};

TEST_F(DomainListing, ListsFilesAndGrantedLinksSortedWithoutIndexFiles) {
  std::vector<std::string> files;
  const std::string fonts = fLibrary + "/fonts";
  // The descriptor gives access to the directory, and the path beside it supplies the start of
  // each listed name. Nothing here closes the descriptor after the call.
  QNListFontFiles(fGrants, open(fonts.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), fonts, &files);
  EXPECT_EQ(files, (std::vector<std::string>{fonts + "/.hidden.ttf", fonts + "/a.ttf",
                                             fonts + "/link-to-file", fonts + "/sub/b.otf",
                                             fonts + "/sub/deeper/c.ttc"}));
}

// Many subdirectories of the top directory are listed on several threads: the order stays that
// of one thread (files first, then each subdirectory in name order, depth first).
TEST_F(DomainListing, ListsManySubdirectoriesInOrder) {
  const std::string top = fLibrary + "/Fonts";
  std::vector<std::string> expected = {top + "/d.ttf"};
  for (int i = 0; i < 12; ++i) {
    // Twelve folders, a to l, each with two files and a subfolder.
    const std::string folder = top + "/" + std::string(1, static_cast<char>('a' + i));
    fs::create_directories(folder + "/inner");
    for (const std::string& name :
         {folder + "/x.ttf", folder + "/y.ttf", folder + "/inner/z.ttf"}) {
      std::ofstream(name) << name;
    }
    // By name alone "inner" would come before "x.ttf"; it is expected last because a folder's
    // files precede its subfolders.
    expected.insert(expected.end(),
                    {folder + "/x.ttf", folder + "/y.ttf", folder + "/inner/z.ttf"});
  }
  // Sorts between "e" and "f" and must add nothing, nor disturb the order of its neighbours.
  fs::create_directories(top + "/empty");
  // The listing appends: an entry already in the vector stays in front, which makes 1 + 1 + 12 * 3
  // = 38 in all.
  std::vector<std::string> files = {"already there"};
  QNListFontFiles(fGrants, open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), top, &files);
  expected.insert(expected.begin(), "already there");
  EXPECT_EQ(files, expected);
}

TEST_F(DomainListing, AnswersTheUserDomainForAnyOtherLibraryDirectory) {
  // The runtime directory is named without a Fonts folder of its own, so it must not count as a
  // library directory.
  const std::vector<std::string> granted = {fLibrary, fLibrary + "/Fonts", fRuntime.Path()};
  PVRef<const PVDictionary> answer =
      QNCopyDomainAnswer(nullptr, fGrants, granted, kPVAllDomainsMask, false);
  ASSERT_TRUE(answer);
  // A domain without library directories gets no key at all, even when the mask asks for it.
  EXPECT_EQ(PVDictionaryGetCount(answer.get()), 1);
  const void* user = Get(answer.get(), "user");
  ASSERT_TRUE(user);
  EXPECT_EQ(PVDictionaryGetCount(static_cast<const PVDictionary*>(user)), 2);
  // The keys are directory URLs, hence the true; a URL made afresh from the same path finds the
  // entry.
  EXPECT_EQ(Paths(Get(user, QNCreateFileURL(fLibrary + "/Fonts", true).get())),
            (std::vector<std::string>{fLibrary + "/Fonts/d.ttf"}));
  EXPECT_EQ(Paths(Get(user, QNCreateFileURL(fLibrary + "/fonts", true).get())).size(), 5u);

  // Outside the mask, or not granted as a pair: nothing.
  answer = QNCopyDomainAnswer(nullptr, fGrants, granted, kPVLocalDomainMask | kPVSystemDomainMask,
                              false);
  EXPECT_EQ(PVDictionaryGetCount(answer.get()), 0);
  answer = QNCopyDomainAnswer(nullptr, fGrants, {fLibrary}, kPVAllDomainsMask, false);
  EXPECT_EQ(PVDictionaryGetCount(answer.get()), 0);
}

TEST_F(DomainListing, ADirectoryTheGrantsDoNotCoverIsLeftOut) {
  // Beside the library, so neither token of the fixture covers it. The font file below makes sure
  // that an empty result comes from the grants and not from an empty folder.
  const std::string other = fRuntime.Path() + "/other";
  fs::create_directories(other + "/fonts");
  std::ofstream(other + "/fonts/e.ttf") << "e";
  // Named as granted, but no token was consumed for it: the domain is there, empty.
  PVRef<const PVDictionary> answer =
      QNCopyDomainAnswer(nullptr, fGrants, {other, other + "/Fonts"}, kPVUserDomainMask, false);
  const void* user = Get(answer.get(), "user");
  ASSERT_TRUE(user);
  EXPECT_EQ(PVDictionaryGetCount(static_cast<const PVDictionary*>(user)), 0);
}

// The flag 0 stream is, byte for byte, the flattened answer of URL objects: over names that
// need escapes, names beyond ASCII, a name that is no UTF-8 (no URL: left out), a directory
// whose own name is beyond ASCII, and enough subdirectories to be listed on several threads.
TEST_F(DomainListing, TheFileURLStreamIsTheFlattenedAnswer) {
  const std::string fonts = fLibrary + "/fonts";
  for (const char* name : {"a b.ttf", "50%.ttf", "x#y?.ttf", "~[]@!.otf", "caf\xC3\xA9.ttf",
                           "\xFF\xFE.ttf", "caf\xC3\xA9/inner.ttf", "caf\xC3\xA9/deep er/z.ttf"}) {
    // For a plain name the parent is the fonts folder itself, which exists already; only the names
    // with a slash create folders.
    fs::create_directories(fs::path(fonts + "/" + name).parent_path());
    std::ofstream(fonts + "/" + name) << name;
  }
  // Folder i holds i files, so folder 0 is empty and the nine together hold 36.
  for (int i = 0; i < 9; ++i) {
    const std::string folder = fLibrary + "/Fonts/" + std::to_string(i);
    fs::create_directories(folder);
    for (int j = 0; j < i; ++j) std::ofstream(folder + "/" + std::to_string(j) + ".ttf") << j;
  }
  const std::vector<std::string> granted = {fLibrary, fLibrary + "/Fonts"};
  // The library lies in the user domain, so the system mask compares the two forms of an answer
  // without any domain.
  for (const uint32_t mask : {kPVAllDomainsMask, kPVUserDomainMask, kPVSystemDomainMask}) {
    PVRef<const PVDictionary> answer = QNCopyDomainAnswer(nullptr, fGrants, granted, mask, false);
    TPVFlattenContext flattened(PVDataCreateMutable(0), true);
    flattened.Flatten(answer.get());
    PVRef<PVData> stream = QNCopyDomainFileURLStream(fGrants, granted, mask);
    ASSERT_TRUE(stream);
    // Built with an explicit length, since the stream is binary and a zero byte must not end the
    // comparison early.
    const std::string expected(reinterpret_cast<const char*>(flattened.GetBytePtr()),
                               static_cast<size_t>(flattened.GetLength()));
    const std::string made(reinterpret_cast<const char*>(PVDataGetBytePtr(stream.get())),
                           static_cast<size_t>(PVDataGetLength(stream.get())));
    EXPECT_EQ(made, expected) << "mask " << mask;
  }
  PVRef<const PVDictionary> answer =
      QNCopyDomainAnswer(nullptr, fGrants, granted, kPVUserDomainMask, false);
  const void* user = Get(answer.get(), "user");
  // 5, and the 8 above: the name that is no UTF-8 too, by the URL of its bytes
  EXPECT_EQ(Paths(Get(user, QNCreateFileURL(fonts, true).get())).size(), 13u);
}

}  // namespace
