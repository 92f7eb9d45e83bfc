#include "platform/sandbox/canonical_path_internal.h"
#include "platform/sandbox/grant_table_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/grant_testing.h"
#include "platform/sandbox/open_for_reading_internal.h"
#include "platform/sandbox/sandbox.h"

namespace {

// 0 when path opens (the descriptor is closed again), else errno.
int OpenError(const std::string& path) {
  errno = 0;
  const int fd = PVSandboxOpenForReading(path.c_str());
  if (fd >= 0) {
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << path;
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY) << path;
    close(fd);
    return 0;
  }
  return errno == 0 ? -1 : errno;
}

// A tree of its own beside the runtime directory:
//   a/dir/file  a/dir/sub/file  a/dir2/file  a/outside
//   a/dir/in -> file  a/dir/out -> ../outside  a/dir/etc -> /etc  a/dir/fifo  a/alias -> dir
//   a/dir/away -> ../dir2  a/dir/loop -> loop  a/dir/dangling -> ../nowhere/deeper
class GrantTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fRuntime.Path().empty());
    PVSandboxRevokeAllGrants();
    fA = fRuntime.Path() + "/a";
    for (const char* dir : {"", "/dir", "/dir/sub", "/dir2"})
      ASSERT_EQ(mkdir((fA + dir).c_str(), 0700), 0);
    for (const char* file : {"/dir/file", "/dir/sub/file", "/dir2/file", "/outside"})
      Touch(fA + file);
    ASSERT_EQ(symlink("file", (fA + "/dir/in").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (fA + "/dir/out").c_str()), 0);
    ASSERT_EQ(symlink("/etc", (fA + "/dir/etc").c_str()), 0);
    ASSERT_EQ(symlink("dir", (fA + "/alias").c_str()), 0);
    ASSERT_EQ(symlink("../dir2", (fA + "/dir/away").c_str()), 0);
    ASSERT_EQ(symlink("loop", (fA + "/dir/loop").c_str()), 0);
    ASSERT_EQ(symlink("../nowhere/deeper", (fA + "/dir/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((fA + "/dir/fifo").c_str(), 0600), 0);
  }
  void TearDown() override { PVSandboxRevokeAllGrants(); }

  TPrivateRuntimeDirectory fRuntime;
  std::string fA;
};

// Every open both ways: with openat2, and as on a kernel without it.
class GrantTableOpenTest : public GrantTableTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    GrantTableTest::SetUp();
    pvsandbox::ForceOpenWithoutOpenat2(GetParam());
  }
  void TearDown() override {
    pvsandbox::ForceOpenWithoutOpenat2(false);
    GrantTableTest::TearDown();
  }
};
INSTANTIATE_TEST_SUITE_P(Ways, GrantTableOpenTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& way) {
                           return way.param ? "WithoutOpenat2" : "Openat2";
                         });

struct OpenCase {
  std::string path;
  int error;  // 0: opens
};

TEST_P(GrantTableOpenTest, ADirectoryGrantCoversItsTreeAndNothingElse) {
  ASSERT_TRUE(Grant(fA + "/dir"));
  const OpenCase cases[] = {
      {fA + "/dir", 0},
      {fA + "/dir/file", 0},
      {fA + "/dir/sub/file", 0},
      {fA + "/dir/sub/../file", 0},
      {fA + "/dir/in", 0},            // a link that stays inside
      {fA + "/alias/file", 0},        // a link to the tree from outside it
      {fA + "/dir2/file", EACCES},    // beside: "dir2" starts with "dir"
      {fA + "/dir/../dir2/file", EACCES},
      {fA + "/dir/../outside", EACCES},
      {fA + "/dir/out", EACCES},      // a link that leaves
      {fA + "/dir/etc/passwd", EACCES},
      {"/etc/passwd", EACCES},
      {fA + "/dir/fifo", EACCES},     // neither file nor directory; must not block
      {fA + "/dir/missing", ENOENT},
      {fA, EACCES},
  };
  for (const OpenCase& c : cases) EXPECT_EQ(OpenError(c.path), c.error) << c.path;
}

// errno of each open of path: as a file or directory, as a file, as a directory (0: opens).
struct KindCase {
  std::string path;
  int any, file, directory;
};

TEST_P(GrantTableOpenTest, EachOpenHandsOutOnlyTheKindItIsFor) {
  ASSERT_TRUE(Grant(fA + "/dir"));
  const KindCase cases[] = {
      {fA + "/dir/file", 0, 0, ENOTDIR},
      {fA + "/dir/sub", 0, EISDIR, 0},
      {fA + "/dir", 0, EISDIR, 0},                      // the granted directory itself
      {fA + "/alias", 0, EISDIR, 0},                    // reached through a link the check saw
      {fA + "/dir/fifo", EACCES, EACCES, ENOTDIR},      // never opened for long, never blocks
      {fA + "/dir2", EACCES, EACCES, EACCES},
  };
  const auto error = [](int fd) {
    const int result = fd >= 0 ? 0 : errno;
    if (fd >= 0) close(fd);
    return result;
  };
  for (const KindCase& c : cases) {
    EXPECT_EQ(error(PVSandboxOpenForReading(c.path.c_str())), c.any) << c.path;
    EXPECT_EQ(error(PVSandboxOpenFileForReading(c.path.c_str())), c.file) << c.path;
    EXPECT_EQ(error(PVSandboxOpenDirectoryForListing(c.path.c_str())), c.directory) << c.path;
  }
  // A directory opened for listing lists, and neither kind is handed out non-blocking.
  const int fileFd = PVSandboxOpenFileForReading((fA + "/dir/file").c_str());
  ASSERT_GE(fileFd, 0);
  EXPECT_EQ(fcntl(fileFd, F_GETFL) & O_NONBLOCK, 0);
  close(fileFd);
  const int fd = PVSandboxOpenDirectoryForListing((fA + "/dir/sub").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  DIR* listing = fdopendir(fd);
  ASSERT_NE(listing, nullptr);
  std::string names;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') names += entry->d_name;
  }
  closedir(listing);
  EXPECT_EQ(names, "file");
}

TEST_P(GrantTableOpenTest, AFileGrantCoversThatFileOnly) {
  ASSERT_TRUE(Grant(fA + "/dir/sub/../file"));  // kept in canonical form
  const OpenCase cases[] = {
      {fA + "/dir/file", 0},       {fA + "/dir/in", 0},          {fA + "/alias/file", 0},
      {fA + "/dir", EACCES},       {fA + "/dir/sub/file", EACCES}, {fA + "/dir2/file", EACCES},
  };
  for (const OpenCase& c : cases) EXPECT_EQ(OpenError(c.path), c.error) << c.path;
}

TEST_P(GrantTableOpenTest, GrantsOfOtherClassesAndRevokedGrantsOpenNothing) {
  char* token = nullptr;
  const std::string dir = fA + "/dir";
  ASSERT_EQ(PVSandboxIssueToken("file-write", dir.c_str(), &token), 0);
  EXPECT_EQ(PVSandboxConsumeToken(dir.c_str(), token), 0);
  std::free(token);
  EXPECT_EQ(OpenError(dir + "/file"), EACCES);

  ASSERT_TRUE(Grant(dir));
  EXPECT_EQ(OpenError(dir + "/file"), 0);
  PVSandboxRevokeAllGrants();
  EXPECT_EQ(OpenError(dir + "/file"), EACCES);
}

TEST_P(GrantTableOpenTest, AGrantForAPathThatDoesNotExistYetHoldsOnceItIsMade) {
  ASSERT_TRUE(Grant(fA + "/alias/later/./font.ttf"));
  ASSERT_EQ(mkdir((fA + "/dir/later").c_str(), 0700), 0);
  Touch(fA + "/dir/later/font.ttf");
  EXPECT_EQ(OpenError(fA + "/dir/later/font.ttf"), 0);
  EXPECT_EQ(OpenError(fA + "/dir/later"), EACCES);
}

TEST_F(GrantTableTest, CanonicalPathResolvesWhatExistsAndNormalisesTheRest) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(fA.c_str()), 0);
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {fA + "/dir/in", fA + "/dir/file"},
      {fA + "/alias/sub/./file", fA + "/dir/sub/file"},
      {fA + "//dir///sub/", fA + "/dir/sub"},
      {fA + "/alias/missing/./x//y", fA + "/dir/missing/x/y"},
      {fA + "/dir/etc/no-such-file", "/etc/no-such-file"},
      {"dir/sub", fA + "/dir/sub"},  // relative: from the current directory
      {"alias/new", fA + "/dir/new"},
      {"/no-such-root-xyz/a/./b", "/no-such-root-xyz/a/b"},
      {fA + "/dir/away/../x", fA + "/x"},  // ".." where the file system takes it
      {"/../..", "/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pvsandbox::CanonicalPath(c.path.c_str()), c.expected) << c.path;
  ASSERT_EQ(chdir(saved), 0);
  errno = 0;
  EXPECT_EQ(pvsandbox::CanonicalPath(""), "");
  EXPECT_EQ(errno, EINVAL);
}

// Paths that text alone resolves wrongly: a ".." after a link or after a component that does
// not exist, or a component that cannot be resolved for another reason than missing.
TEST_F(GrantTableTest, WhatDoesNotResolveIsNotGuessedFromTheText) {
  const std::string locked = fA + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((locked + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  struct Case {
    std::string path;
    std::string expected;  // empty: refused with error
    int error;
  };
  const std::string tooLong(300, 'n');
  const Case cases[] = {
      {fA + "/dir/away/newfile/../x", "", ENOENT},
      {fA + "/dir/missing/../newfile", "", ENOENT},
      {fA + "/dir/dangling/../newfile", "", ENOENT},  // the link exists, where it leads does not
      {fA + "/dir/missing/sub/../../newfile", "", ENOENT},
      {"/no-such-root-xyz/a/../b", "", ENOENT},
      {fA + "/dir/loop/../newfile", "", ELOOP},
      {fA + "/dir/loop/newfile", "", ELOOP},
      {fA + "/dir/" + tooLong + "/../newfile", "", ENAMETOOLONG},
      {fA + "/dir/file/../newfile", "", ENOTDIR},
      {fA + "/dir/file/newfile", "", ENOTDIR},
      {locked + "/sub/../newfile", "", EACCES},  // needs a caller without CAP_DAC_OVERRIDE
      {fA + "/dir/away/../newfile", fA + "/newfile", 0},
  };
  const bool privileged = access((locked + "/sub").c_str(), F_OK) == 0;
  for (const Case& c : cases) {
    if (c.error == EACCES && privileged) continue;
    errno = 0;
    EXPECT_EQ(pvsandbox::CanonicalPath(c.path.c_str()), c.expected) << c.path;
    if (c.expected.empty()) {
      EXPECT_EQ(errno, c.error) << c.path;
    }
  }
  ASSERT_EQ(chmod(locked.c_str(), 0700), 0);

  // End to end: the token for "dir/away/../newfile" grants the "newfile" that the file system
  // finds, beside dir2, and not one in dir.
  ASSERT_TRUE(Grant(fA + "/dir/away/../newfile"));
  Touch(fA + "/dir/newfile");
  Touch(fA + "/newfile");
  EXPECT_EQ(OpenError(fA + "/dir/newfile"), EACCES);
  EXPECT_EQ(OpenError(fA + "/newfile"), 0);
  EXPECT_FALSE(Grant(fA + "/dir/missing/../newfile"));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(GrantTableTest, TheTableHasALimit) {
  for (size_t i = 0; i < kPVSandboxMaxGrants; ++i) {
    ASSERT_EQ(pvsandbox::AddGrant(kPVSandboxClassFileRead, "/granted/" + std::to_string(i)), 0);
  }
  EXPECT_EQ(pvsandbox::AddGrant(kPVSandboxClassFileRead, "/granted/0"), 0);  // already there
  errno = 0;
  EXPECT_EQ(pvsandbox::AddGrant(kPVSandboxClassFileRead, "/granted/new"), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(pvsandbox::IsGranted(kPVSandboxClassFileRead, "/granted/65535/x"));
  EXPECT_FALSE(pvsandbox::IsGranted(kPVSandboxClassFileRead, "/granted/new"));
}

TEST_P(GrantTableOpenTest, OpenRefusesBadArguments) {
  ASSERT_TRUE(Grant("/"));
  errno = 0;
  EXPECT_EQ(PVSandboxOpenForReading(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(OpenError(""), EINVAL);
  EXPECT_EQ(OpenError(std::string(kPVSandboxMaxPathLength + 1, 'p')), ENAMETOOLONG);
  EXPECT_EQ(OpenError(fA + "/outside"), 0);  // the root covers everything
}

}  // namespace
