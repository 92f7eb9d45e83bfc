/*
 * Checks grant sets against a small real tree built anew for each test, with tokens issued by the
 * test process itself. FileError turns an open into an errno, so the tables of cases can tell a
 * path that no grant covers (EACCES) from a covered one that failed for its kind or for being
 * absent. The process-wide grant table outlives a single test, so it is emptied before and after
 * each one.
 */
#include "platform/sandbox/grant_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/grant_testing.h"
#include "platform/sandbox/open_for_reading_internal.h"
#include "platform/sandbox/sandbox.h"

namespace {

// The token is copied into a string and the malloc buffer freed. A failed issue gives an empty
// string, which ConsumeToken refuses with EINVAL, so the caller's assertion shows it.
std::string Issue(const std::string& path) {
  char* token = nullptr;
  if (PVSandboxIssueToken(kPVSandboxClassFileRead, path.c_str(), &token) != 0) return {};
  std::string text(token);
  std::free(token);
  return text;
}

// 0 when the file opens through set, else errno.
int FileError(const TPVSandboxGrantSet& set, const std::string& path) {
  // Cleared first, so an open that fails without setting errno is reported as -1 and not as some
  // older error.
  errno = 0;
  const int fd = set.OpenFileForReading(path.c_str());
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  return errno == 0 ? -1 : errno;
}

// A tree: t/granted/font  t/granted/sibling  t/other  t/granted/out -> ../other
//   t/granted/dir/inner
class GrantSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fRuntime.Path().empty());
    PVSandboxRevokeAllGrants();
    fT = fRuntime.Path() + "/t";
    // Parents come before children, since mkdir makes one level only; the empty name makes t
    // itself.
    for (const char* dir : {"", "/granted", "/granted/dir"})
      ASSERT_EQ(mkdir((fT + dir).c_str(), 0700), 0);
    for (const char* file : {"/granted/font", "/granted/sibling", "/other", "/granted/dir/inner"})
      Touch(fT + file);
    // A relative target is resolved from the link's own directory: t/granted/../other is t/other,
    // outside the granted directory.
    ASSERT_EQ(symlink("../other", (fT + "/granted/out").c_str()), 0);
  }
  void TearDown() override { PVSandboxRevokeAllGrants(); }

  TPrivateRuntimeDirectory fRuntime;
  std::string fT;
};

TEST_F(GrantSetTest, AFileGrantOpensThatFileOnly) {
  TPVSandboxGrantSet set;
  const std::string font = fT + "/granted/font";
  ASSERT_EQ(set.ConsumeToken(font.c_str(), Issue(font).c_str()), 0);
  EXPECT_EQ(set.GetCount(), 1u);
  // With only the font granted, each refused path already fails the comparison as text. For
  // example granted/font/../../other loses "font", then "granted", and becomes t/other, although
  // on disk the font is a file and has no "..".
  struct {
    std::string path;
    int error;
  } const cases[] = {
      {font, 0},
      {fT + "/granted/sibling", EACCES},
      {fT + "/granted/out", EACCES},           // a link out of the tree
      {fT + "/granted/font/../../other", EACCES},  // taken as text: beneath no grant
      {fT + "/granted/../other", EACCES},
      {fT + "/other", EACCES},
  };
  for (const auto& c : cases) EXPECT_EQ(FileError(set, c.path), c.error) << c.path;
  // The set's grant is not the process's.
  errno = 0;
  EXPECT_LT(PVSandboxOpenFileForReading(font.c_str()), 0);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(GrantSetTest, ADirectoryGrantCoversItsTreeAndNoLinkOut) {
  TPVSandboxGrantSet set;
  const std::string granted = fT + "/granted";
  ASSERT_EQ(set.ConsumeToken(granted.c_str(), Issue(granted).c_str()), 0);
  EXPECT_EQ(FileError(set, granted + "/dir/inner"), 0);
  EXPECT_EQ(FileError(set, granted + "/sibling"), 0);
  // As text this lies beneath the grant, so it passes the first comparison; it is refused once the
  // link has led to t/other, which fGrants does not cover.
  EXPECT_EQ(FileError(set, granted + "/out"), EACCES);
  EXPECT_EQ(FileError(set, granted + "/../other"), EACCES);
  // The directory is covered, so the error tells of its kind and not of a missing grant. The
  // listing of the font below fails the same way round.
  EXPECT_EQ(FileError(set, granted + "/dir"), EISDIR);
  const int dir = set.OpenDirectoryForListing((granted + "/dir").c_str());
  EXPECT_GE(dir, 0);
  if (dir >= 0) close(dir);
  errno = 0;
  EXPECT_LT(set.OpenDirectoryForListing((granted + "/font").c_str()), 0);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(GrantSetTest, RefusedTokensGrantNothing) {
  const std::string font = fT + "/granted/font";
  const std::string sibling = fT + "/granted/sibling";
  std::string altered = Issue(font);
  // back() on an empty string is undefined, so a failed issue must stop the test here.
  ASSERT_FALSE(altered.empty());
  // Puts in a character that surely differs: '0' becomes '1', anything else becomes '0'.
  altered.back() = altered.back() == '0' ? '1' : '0';
  struct {
    std::string path, token;
    int error;
  } const cases[] = {
      {font, altered, EPERM},
      {sibling, Issue(font), EPERM},  // issued for another path
      {font, "1;file-read;00;00", EINVAL},
      {font, "", EINVAL},
  };
  // A new set for each case, so the count of 0 speaks of this token alone.
  for (const auto& c : cases) {
    TPVSandboxGrantSet set;
    errno = 0;
    EXPECT_EQ(set.ConsumeToken(c.path.c_str(), c.token.c_str()), -1) << c.token;
    EXPECT_EQ(errno, c.error) << c.token;
    EXPECT_EQ(set.GetCount(), 0u);
    EXPECT_EQ(FileError(set, c.path), EACCES);
  }
}

// A token for a file the set opened names only a path beneath the set's grants that still leads
// to that file without a link.
TEST_F(GrantSetTest, ATokenForAnOpenFileNamesOnlyWhatTheGrantsCover) {
  const std::string granted = fT + "/granted";
  const std::string font = granted + "/font";
  ASSERT_EQ(mkdir((fT + "/away").c_str(), 0700), 0);
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas convert to because they capture nothing; the
    // tree's root comes in as t. It returns void because ASSERT_EQ needs that.
    void (*change)(const std::string& t);  // after the open
    std::string path;                     // the path the token is asked for
    int error;
  };
  // Each error comes from a different step: EINVAL from the text check, EACCES from the grants for
  // a path outside the tree or from comparing inodes when another file took the name, ENOENT and
  // ELOOP from the walk that follows no link.
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, font, 0},
      {"renamed out of the tree, asked where it went",
       [](const std::string& t) {
         ASSERT_EQ(rename((t + "/granted/font").c_str(), (t + "/away/font").c_str()), 0);
       },
       fT + "/away/font", EACCES},
      {"renamed out of the tree, asked where it was",
       [](const std::string& t) {
         ASSERT_EQ(rename((t + "/granted/font").c_str(), (t + "/away/font").c_str()), 0);
       },
       font, ENOENT},
      {"another file renamed into its place",
       [](const std::string& t) {
         ASSERT_EQ(rename((t + "/granted/sibling").c_str(), (t + "/granted/font").c_str()), 0);
       },
       font, EACCES},
      {"moved beneath a link inside the tree",
       [](const std::string& t) {
         ASSERT_EQ(rename((t + "/granted/font").c_str(), (t + "/granted/dir/font").c_str()), 0);
         ASSERT_EQ(symlink("dir", (t + "/granted/link").c_str()), 0);
       },
       granted + "/link/font", ELOOP},
      {"asked by a path that is not canonical", [](const std::string&) {}, granted + "/./font",
       EINVAL},
      {"asked by a relative path", [](const std::string&) {}, "granted/font", EINVAL},
  };
  // Each case runs with openat2 and again with the walk by components, which must give the same
  // errors.
  for (const bool withoutOpenat2 : {false, true}) for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (withoutOpenat2 ? ", without openat2" : ""));
    pvsandbox::ForceOpenWithoutOpenat2(withoutOpenat2);
    // The changes move files and add a link, so the tree is rebuilt for every round; mkdir would
    // fail with EEXIST on a directory left over.
    std::filesystem::remove_all(granted);
    std::filesystem::remove_all(fT + "/away/font");
    ASSERT_EQ(mkdir(granted.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((granted + "/dir").c_str(), 0700), 0);
    Touch(font);
    Touch(granted + "/sibling");
    TPVSandboxGrantSet set;
    ASSERT_EQ(set.ConsumeToken(granted.c_str(), Issue(granted).c_str()), 0);
    // Opened before the change, so fd stays on the original font wherever its name goes
    // afterwards.
    const int fd = set.OpenFileForReading(font.c_str());
    ASSERT_GE(fd, 0);
    c.change(fT);
    char* token = nullptr;
    errno = 0;
    const int result = set.IssueTokenForOpenFile(fd, c.path, &token);
    close(fd);
    EXPECT_EQ(result == 0 ? 0 : errno, c.error);
    EXPECT_EQ(token == nullptr, result != 0);
    if (!token) continue;
    // It grants that file, and nothing beside it.
    TPVSandboxGrantSet client;
    // The issuing set held the whole directory, but the new token carries only the font's path, so
    // the sibling must be refused here.
    EXPECT_EQ(client.ConsumeToken(c.path.c_str(), token), 0);
    EXPECT_EQ(FileError(client, c.path), 0);
    EXPECT_EQ(FileError(client, granted + "/sibling"), EACCES);
    std::free(token);
  }
  // The switch is shared by the process and would otherwise still hold for later tests.
  pvsandbox::ForceOpenWithoutOpenat2(false);
}

TEST_F(GrantSetTest, SetsAreIndependentAndEndWithTheirOwner) {
  const std::string font = fT + "/granted/font";
  const std::string token = Issue(font);
  {
    TPVSandboxGrantSet first;
    ASSERT_EQ(first.ConsumeToken(font.c_str(), token.c_str()), 0);
    TPVSandboxGrantSet second;
    EXPECT_EQ(FileError(second, font), EACCES);
    // The move hands over both tables, so the grant answers through the new set without consuming
    // the token again.
    TPVSandboxGrantSet moved(std::move(first));
    EXPECT_EQ(FileError(moved, font), 0);
  }
  TPVSandboxGrantSet later;
  EXPECT_EQ(FileError(later, font), EACCES);
}

// Beneath no grant as text, a path is refused alike whatever the file system would have said
// of it: missing, a loop of links, a component that is no directory, a way out by "..". Through
// a link the client named in its token, the named path is still compared as text first.
TEST_F(GrantSetTest, AnUngrantedPathIsRefusedAlikeWhatever) {
  // The link names itself, so resolving anything through it would fail with ELOOP.
  ASSERT_EQ(symlink("loop", (fT + "/loop").c_str()), 0);
  ASSERT_EQ(mkdir((fT + "/shut").c_str(), 0), 0);
  TPVSandboxGrantSet set;
  const std::string granted = fT + "/granted/dir";
  ASSERT_EQ(set.ConsumeToken(granted.c_str(), Issue(granted).c_str()), 0);
  const std::string link = fT + "/granted/via";
  ASSERT_EQ(symlink("dir", link.c_str()), 0);
  // Leads to the directory granted already, so fGrants gains nothing; what is new is the link's
  // own path in fNamed, which lets the "via" cases below pass the comparison as text.
  ASSERT_EQ(set.ConsumeToken(link.c_str(), Issue(link).c_str()), 0);
  struct {
    std::string path;
    int error;
  } const cases[] = {
      {fT + "/other", EACCES},
      {fT + "/missing", EACCES},
      {fT + "/missing/deeper/still", EACCES},
      {fT + "/loop/x", EACCES},
      {fT + "/other/x", EACCES},
      {fT + "/shut/x", EACCES},
      {granted + "/../font", EACCES},
      {granted + "/../../other", EACCES},
      {"relative/path", EACCES},
      {granted + "/inner", 0},
      {granted + "//./inner", 0},
      {granted + "/missing", ENOENT},  // granted: the file system's answer
      {link + "/inner", 0},            // the path the token named
      {fT + "/granted/./via/inner", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FileError(set, c.path), c.error) << c.path;
  // The refused paths again, now asked for as directories: the kind wanted must make no difference
  // when no grant covers the path.
  for (const auto& c : cases) {
    if (c.error != EACCES) continue;
    errno = 0;
    EXPECT_LT(set.OpenDirectoryForListing(c.path.c_str()), 0) << c.path;
    EXPECT_EQ(errno, EACCES) << c.path;
  }
  // Removed by hand: rmdir needs rights on the parent only, while a recursive removal would have
  // to open the directory, which mode 0 denies an ordinary user.
  rmdir((fT + "/shut").c_str());
}

}  // namespace
