/*
 * Checks the issuing functions from three sides: the exact bytes of the blob, the paths handed to
 * the issuing call and their order, and the result with its out parameter. A TFakeSandbox stands
 * before each call that must not reach the platform, because the table of calls is looked up while
 * issuing. URL lists mostly go through IssueBytes, which turns the returned blob into a string and
 * releases it. The last test uses no fake: it makes real files, consumes the blob in this same
 * process and then tries to open them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/sandbox.h"
#include "sandbox/extensions.h"
#include "sandbox/extensions_test_support.h"

namespace {

using Strings = std::vector<std::string>;

// Issues for urls; the blob's bytes, or "(null)" when none came back.
std::string IssueBytes(const std::vector<std::string>& urls, bool parents, bool* result = nullptr,
                       int32_t pid = 0) {
  PVRef<const PVArray> array = URLArray(urls);
  PVData* blob = reinterpret_cast<PVData*>(0x1);  // must be overwritten either way
  const bool ok = QNIssueSandboxExtensionsForURLs(pid, array.get(), &blob, parents);
  if (result) *result = ok;
  // The marker cannot be mistaken for a blob: it has 6 bytes, while a blob with one record has at
  // least 12, its count and two lengths.
  if (!blob) return "(null)";
  EXPECT_NE(blob, reinterpret_cast<PVData*>(0x1));
  // The caller holds the only reference, so the release below ends the blob's life; the bytes are
  // copied out first.
  EXPECT_EQ(PVGetRetainCount(blob), 1);
  std::string bytes = BlobBytes(blob);
  PVRelease(blob);
  return bytes;
}

TEST(IssueExtensions, TwoFilesInOneDirectoryGiveFileDirectoryFile) {
  if (!HostIsLittleEndian()) GTEST_SKIP() << "the golden bytes are little-endian";
  TFakeSandbox sandbox;
  sandbox.tokens = {"token-1", "tk2", "third-token"};  // lengths with their zero: 8, 4, 12
  bool ok = false;
  const std::string blob = IssueBytes({"file:///f/a.ttf", "file:///f/b.ttf"}, true, &ok);
  EXPECT_TRUE(ok);
  // A path length is the converted buffer's count, not the length of the text: 26 for the 8
  // characters of "/f/a.ttf" and 8 for the 2 of "/f". The offsets follow from 8 + path length +
  // token length: 4 + 42 = 46, 46 + 20 = 66, 66 + 46 = 112.
  const std::string expected =
      Hex("03000000")                        // 0: record count 3
      + Hex("1a000000") + Hex("08000000")    // 4: path length 26, token length 8
      + Hex("2f662f612e747466") + Zeros(18)  // 12: "/f/a.ttf", its zero, 17 fill zeros
      + "token-1" + Zeros(1)                 // 38: token 1
      + Hex("08000000") + Hex("04000000")    // 46: path length 8, token length 4
      + Hex("2f66") + Zeros(6)               // 54: "/f", its zero, 5 fill zeros
      + "tk2" + Zeros(1)                     // 62: token 2
      + Hex("1a000000") + Hex("0c000000")    // 66: path length 26, token length 12
      + Hex("2f662f622e747466") + Zeros(18)  // 74: "/f/b.ttf" and fill
      + "third-token" + Zeros(1);            // 100: token 3; 112 bytes in all
  EXPECT_EQ(blob, expected);
  // Three calls for two URLs: the parent of b.ttf is "/f" again, which the first URL already put
  // into the handled set.
  EXPECT_EQ(sandbox.issued, (Strings{"/f/a.ttf", "/f", "/f/b.ttf"}));
  EXPECT_TRUE(sandbox.checked.empty());  // process id 0: no access check

  // Consumed back record by record, in order.
  TPVLogCapture log;
  QNConsumeSandboxExtensions(reinterpret_cast<const uint8_t*>(blob.data()),
                             static_cast<uint32_t>(blob.size()));
  using Consumed = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sandbox.consumed,
            (Consumed{{"/f/a.ttf", "token-1"}, {"/f", "tk2"}, {"/f/b.ttf", "third-token"}}));
  EXPECT_TRUE(log.PlatformMessages().empty());
}

TEST(IssueExtensions, EachDistinctPathGetsOneRecord) {
  struct Case {
    const char* name;
    Strings urls;
    bool parents;
    Strings issued;
  };
  const Case cases[] = {
      {"the same URL twice", {"file:///f/a.ttf", "file:///f/a.ttf"}, true, {"/f/a.ttf", "/f"}},
      {"no directories",
       {"file:///f/a.ttf", "file:///f/b.ttf", "file:///f/a.ttf"},
       false,
       {"/f/a.ttf", "/f/b.ttf"}},
      {"a directory and a file in it",
       {"file:///f/", "file:///f/a.ttf"},
       true,
       {"/f", "/", "/f/a.ttf"}},
      {"the root", {"file:///"}, true, {"/"}},
      {"spelled with a host", {"file:///f/a.ttf", "file://localhost/f/a.ttf"}, false, {"/f/a.ttf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeSandbox sandbox;
    bool ok = false;
    const std::string blob = IssueBytes(c.urls, c.parents, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sandbox.issued, c.issued);
    ASSERT_GE(blob.size(), 4u);
    // The count is written over its reserved 4 bytes after the last URL, so it must equal the
    // number of issuing calls that succeeded.
    EXPECT_EQ(blob.substr(0, 4), U32(static_cast<uint32_t>(c.issued.size())));
  }
}

TEST(IssueExtensions, AFailingPathFailsTheWholeCallAndEndsTheVisit) {
  struct Case {
    const char* name;
    Strings urls;
    Strings failIssue;
    Strings nullToken;
    Strings visited;  // paths handed to the issuing call, in order
  };
  // The fake notes a path before it fails, so a path refused by the issuing call still ends the
  // visited list. The path with a zero and the https URL are turned down earlier and do not
  // appear. In no case is a URL after the failing one reached.
  const Case cases[] = {
      {"the issuing call fails",
       {"file:///f/a.ttf", "file:///f/b.ttf", "file:///g/c.ttf"},
       {"/f/b.ttf"},
       {},
       {"/f/a.ttf", "/f", "/f/b.ttf"}},
      {"no token comes back",
       {"file:///f/a.ttf", "file:///f/b.ttf", "file:///g/c.ttf"},
       {},
       {"/f/b.ttf"},
       {"/f/a.ttf", "/f", "/f/b.ttf"}},
      {"the parent's call fails",
       {"file:///f/a.ttf", "file:///g/b.ttf", "file:///h/c.ttf"},
       {"/g"},
       {},
       {"/f/a.ttf", "/f", "/g/b.ttf", "/g"}},
      {"a path with a zero in it",
       {"file:///f/a.ttf", "file:///f/b%00.ttf", "file:///g/c.ttf"},
       {},
       {},
       {"/f/a.ttf", "/f"}},
      {"no file path at all",
       {"file:///f/a.ttf", "https://example.org/b.ttf", "file:///g/c.ttf"},
       {},
       {},
       {"/f/a.ttf", "/f"}},
      {"the first URL", {"file:///f/a.ttf", "file:///g/c.ttf"}, {"/f/a.ttf"}, {}, {"/f/a.ttf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeSandbox sandbox;
    sandbox.failIssueFor = {c.failIssue.begin(), c.failIssue.end()};
    sandbox.nullTokenFor = {c.nullToken.begin(), c.nullToken.end()};
    // Starts as true so that the false expected below can only come from the call.
    bool ok = true;
    // Except in the last case, records were already appended when the failure came; they must be
    // dropped, not handed out.
    EXPECT_EQ(IssueBytes(c.urls, true, &ok), "(null)");
    EXPECT_FALSE(ok);
    EXPECT_EQ(sandbox.issued, c.visited);
  }
}

TEST(IssueExtensions, NothingToIssueGivesNoBlob) {
  TFakeSandbox sandbox;
  // A non-null start value shows that the call itself writes the null.
  PVData* blob = reinterpret_cast<PVData*>(0x1);
  EXPECT_TRUE(QNIssueSandboxExtensionsForURLs(0, nullptr, &blob, true));
  EXPECT_EQ(blob, nullptr);
  bool ok = false;
  EXPECT_EQ(IssueBytes({}, true, &ok), "(null)");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(sandbox.issued.empty());
  EXPECT_FALSE(QNIssueSandboxExtensionsForURLs(0, nullptr, nullptr, true));
}

TEST(IssueExtensions, AProcessIDAsksTheAccessCheckForEachDistinctPath) {
  struct Case {
    const char* name;
    int checkResult;
    Strings denied;
    Strings issued;
  };
  // Only a positive answer of the check leads to a token. Both 0 and -1 count as readable, so the
  // first two cases succeed without any blob.
  const Case cases[] = {
      {"every path readable", 0, {}, {}},
      {"the check fails", -1, {}, {}},
      {"every path denied", 1, {}, {"/f/a.ttf", "/f", "/f/b.ttf"}},
      {"only the directory denied", 0, {"/f"}, {"/f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeSandbox sandbox;
    sandbox.checkResult = c.checkResult;
    sandbox.deniedTo = {c.denied.begin(), c.denied.end()};
    bool ok = false;
    const std::string blob = IssueBytes({"file:///f/a.ttf", "file:///f/b.ttf"}, true, &ok, 4321);
    EXPECT_TRUE(ok);
    // Three checks, not four: a path enters the handled set before it is checked, so "/f" is not
    // asked about again even when it needed no token.
    EXPECT_EQ(sandbox.checked, (Strings{"/f/a.ttf", "/f", "/f/b.ttf"}));
    EXPECT_EQ(sandbox.checkOperations, (Strings(3, "file-read-data")));
    EXPECT_EQ(sandbox.checkFilters,
              (std::vector<int>(3, kPVSandboxFilterPath | kPVSandboxCheckNoReport)));
    EXPECT_EQ(sandbox.checkPids, (std::vector<pid_t>(3, 4321)));
    EXPECT_EQ(sandbox.issued, c.issued);
    // The blob is made when the first token is needed, so no denied path means null rather than a
    // blob with count 0.
    if (c.issued.empty()) {
      EXPECT_EQ(blob, "(null)");
    } else {
      EXPECT_EQ(blob.substr(0, 4), U32(static_cast<uint32_t>(c.issued.size())));
    }
  }
}

TEST(IssueExtensions, ARecordIsAppendedOnlyWhenATokenCameBack) {
  TFakeSandbox sandbox;
  sandbox.tokens = {"t"};
  PVRef<PVData> blob = PVAdopt(PVDataCreateMutable(0));
  PVRef<const PVURL> url = FileURL("file:///f/a.ttf");
  ASSERT_TRUE(QNIssueSandboxExtension(url.get(), blob.get()));
  // This function appends a bare record with no count in front: path length 26 (8 characters and
  // 18 zeros), then token length 2 for "t" and its zero.
  EXPECT_EQ(BlobBytes(blob.get()), U32(26) + U32(2) + "/f/a.ttf" + Zeros(18) + "t" + Zeros(1));
  sandbox.failIssueFor = {"/f/a.ttf"};
  EXPECT_FALSE(QNIssueSandboxExtension(url.get(), blob.get()));
  // Still the 40 bytes of the first record: the token is obtained before anything is appended, so
  // a failure leaves the blob as it was.
  EXPECT_EQ(PVDataGetLength(blob.get()), 4 + 4 + 26 + 2);
  EXPECT_FALSE(QNIssueSandboxExtension(url.get(), nullptr));
}

TEST(IssueExtensions, URLsAreNotRetainedBeyondTheCall) {
  TFakeSandbox sandbox;
  PVRef<const PVURL> url = FileURL("file:///f/a.ttf");
  const void* values[] = {url.get(), url.get()};
  PVRef<const PVArray> array = PVAdopt(PVArrayCreate(values, 2, &kPVTypeArrayCallBacks));
  // Read once the array exists, so that references held by the array are already in the number.
  const PVIndex before = PVGetRetainCount(url.get());
  for (bool fail : {false, true}) {
    // Failing on the parent ends the call midway, with the file's record built and the holder
    // already moved on to the parent URL.
    if (fail) sandbox.failIssueFor = {"/f"};
    PVData* blob = nullptr;
    EXPECT_EQ(QNIssueSandboxExtensionsForURLs(0, array.get(), &blob, true), !fail);
    PVRelease(blob);
    EXPECT_EQ(PVGetRetainCount(url.get()), before);
  }
}

// With the platform itself: the blob's tokens, consumed, grant what was named and nothing else.
TEST(IssueExtensions, ABlobFromThePlatformGrantsItsFilesAndDirectories) {
  TPrivateRuntimeDirectory runtime;
  ASSERT_FALSE(runtime.Path().empty());
  // Consumed tokens become grants of the whole process, so earlier ones could make a path open
  // that this blob does not name.
  PVSandboxRevokeAllGrants();
  const std::string dir = runtime.Path() + "/fonts";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  for (const std::string& file : {dir + "/a.ttf", dir + "/sub/b.ttf", runtime.Path() + "/c.ttf"}) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Parent directories are left out in the call below, so the blob has two records, one for each
  // file.
  PVRef<const PVArray> array =
      URLArray({"file://" + dir + "/sub/b.ttf", "file://" + dir + "/a.ttf"});
  PVData* blob = nullptr;
  ASSERT_TRUE(QNIssueSandboxExtensionsForURLs(0, array.get(), &blob, false));
  ASSERT_NE(blob, nullptr);
  {
    TPVLogCapture log;
    QNConsumeSandboxExtensions(PVDataGetBytePtr(blob),
                               static_cast<uint32_t>(PVDataGetLength(blob)));
    EXPECT_TRUE(log.PlatformMessages().empty());
  }
  PVRelease(blob);
  struct Case {
    std::string path;
    bool opens;
  };
  // The directory "sub" must stay closed although a file in it is granted, and c.ttf lies outside
  // and was not named.
  const Case cases[] = {
      {dir + "/a.ttf", true},
      {dir + "/sub/b.ttf", true},
      {dir + "/sub", false},
      {runtime.Path() + "/c.ttf", false},
  };
  for (const Case& c : cases) {
    const int fd = PVSandboxOpenForReading(c.path.c_str());
    EXPECT_EQ(fd >= 0, c.opens) << c.path;
    if (fd >= 0) close(fd);
  }
  PVSandboxRevokeAllGrants();
}

}  // namespace
