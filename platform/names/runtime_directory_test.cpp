/*
 * Checks how the runtime directory is chosen from the environment and which directories are
 * accepted. The path tests call only the function that computes a path, apart from one refusal
 * that happens before the file system is touched. The others build a directory, link or file under
 * a fresh root, point a variable at it and compare the result, errno, the out-parameters and the
 * reason text. Variables are set through scoped objects, which have to outlive the call they are
 * meant for.
 */
#include "platform/names/runtime_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/scoped_environment_testing.h"

namespace {

using pvbase::TScopedEnvironment;

// A fresh root per test, made by mkdtemp with mode 0700, so that a case fails only for the defect
// it sets up. Cleanup passes an error code, so a failed removal does not throw out of TearDown.
class RuntimeDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "gm-rtdir-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fRoot = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(fRoot, ignored);
  }
  std::string fRoot;
};

TEST(RuntimeDirectoryPath, ChosenFromTheEnvironment) {
  // For effective uid 1000 this is /tmp/glyphmill-1000.
  const std::string fallback = "/tmp/glyphmill-" + std::to_string(geteuid());
  struct Case {
    const char* own;
    const char* xdg;
    const char* expected;  // null: the per-uid fallback
  };
  const Case cases[] = {
      {"/srv/gm", "/run/user/7", "/srv/gm"},        // our own variable wins
      {"/srv/gm//", nullptr, "/srv/gm"},            // trailing slashes go
      {nullptr, "/run/user/7", "/run/user/7/glyphmill"},
      {nullptr, "/run/user/7/", "/run/user/7/glyphmill"},
      {"", "/run/user/7", "/run/user/7/glyphmill"},  // empty counts as unset
      {nullptr, "run/user/7", nullptr},              // a relative XDG_RUNTIME_DIR is ignored
      {nullptr, "", nullptr},
      {nullptr, nullptr, nullptr},
  };
  // Only strings are compared: none of these directories has to exist, because computing the path
  // touches no files.
  for (const Case& c : cases) {
    TScopedEnvironment own("GLYPHMILL_RUNTIME_DIR", c.own);
    TScopedEnvironment xdg("XDG_RUNTIME_DIR", c.xdg);
    EXPECT_EQ(PVRuntimeDirectoryCopyPath(), c.expected ? c.expected : fallback)
        << "own=" << (c.own ? c.own : "(unset)") << " xdg=" << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(RuntimeDirectoryPath, RelativeOrOverlongOwnVariableIsRefused) {
  {
    TScopedEnvironment own("GLYPHMILL_RUNTIME_DIR", "relative/dir");
    // Cleared first, so that the value checked below can only come from the call and not from an
    // earlier failure.
    errno = 0;
    EXPECT_EQ(PVRuntimeDirectoryCopyPath(), "");
    EXPECT_EQ(errno, EINVAL);
    std::string path = "untouched", reason;
    EXPECT_EQ(PVRuntimeDirectoryPrepare(&path, nullptr, &reason), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(reason, "GLYPHMILL_RUNTIME_DIR is not an absolute path");
  }
  // The slash makes this one byte longer than the limit: 1 + 3072 = 3073. Exactly 3072 bytes would
  // still be accepted.
  const std::string overlong = "/" + std::string(kPVRuntimeDirectoryMaxPathLength, 'd');
  TScopedEnvironment own("GLYPHMILL_RUNTIME_DIR", overlong.c_str());
  errno = 0;
  EXPECT_EQ(PVRuntimeDirectoryCopyPath(), "");
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(RuntimeDirectoryTest, CreatesAMissingDirectoryPrivately) {
  const std::string dir = fRoot + "/run";
  TScopedEnvironment own("GLYPHMILL_RUNTIME_DIR", dir.c_str());
  // A umask can only take bits away. Under 077 even a mkdir with 0777 would end up as 0700 and
  // hide a wrong mode in the call.
  const mode_t oldMask = umask(0);  // mode 0700 must come from the call, not from the umask
  std::string path;
  int fd = -1;
  const int status = PVRuntimeDirectoryPrepare(&path, &fd, nullptr);
  // Put back before the first assertion, which could leave the test early and let the zero mask
  // leak into later tests.
  umask(oldMask);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(path, dir);
  struct stat byPath, byFd;
  ASSERT_EQ(lstat(dir.c_str(), &byPath), 0);
  ASSERT_EQ(fstat(fd, &byFd), 0);
  EXPECT_TRUE(S_ISDIR(byPath.st_mode));
  EXPECT_EQ(byPath.st_mode & 07777, 0700u);
  // The same inode shows that the descriptor refers to the directory at this path. It belongs to
  // the caller, hence the close below.
  EXPECT_EQ(byPath.st_ino, byFd.st_ino);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);

  // A second call accepts what the first made.
  EXPECT_EQ(PVRuntimeDirectoryPrepare(nullptr, nullptr, nullptr), 0);
}

TEST_F(RuntimeDirectoryTest, RefusesWhatCannotBeTrusted) {
  // The link's target is itself an acceptable directory, so the link case can be refused only for
  // being a link.
  const std::string good = fRoot + "/good";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& good);
    int error;
    const char* problem;
    // Null selects the chmod advice, which contains the path and so has to be put together in the
    // loop.
    const char* remedy;  // what the reason ends with
  };
  const char* const squatted =
      "; it may have been made to catch this user's requests: have it removed, or point "
      "GLYPHMILL_RUNTIME_DIR at a private directory of your own";
  const Case cases[] = {
      {"link",
       [](const std::string& p, const std::string& g) {
         ASSERT_EQ(symlink(g.c_str(), p.c_str()), 0);
       },
       ELOOP, " is a symbolic link", squatted},
      {"file",
       [](const std::string& p, const std::string&) {
         const int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
         ASSERT_GE(fd, 0);
         close(fd);
       },
       ENOTDIR, " is not a directory", squatted},
      {"group",
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0750), 0); },
       EPERM, " has mode 0750; it must give its group and others nothing", nullptr},
      {"other",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         // chmod sets the mode exactly, whereas mkdir's is filtered by the umask: under 077 a
         // requested 0701 would become 0700 and be accepted.
         ASSERT_EQ(chmod(p.c_str(), 0701), 0);
       },
       EPERM, " has mode 0701; it must give its group and others nothing", nullptr},
      {"missing/child", [](const std::string&, const std::string&) {}, ENOENT,
       ": No such file or directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For "missing/child" the parent does not exist either. Only the last level is ever created,
    // so mkdir fails with ENOENT, and that reason carries no remedy.
    const std::string path = fRoot + "/" + c.name;
    c.make(path, good);
    TScopedEnvironment own("GLYPHMILL_RUNTIME_DIR", path.c_str());
    std::string out = "untouched", reason;
    // Differs from -1, so a call that reset the descriptor on failure would be noticed as well.
    int fd = -7;
    errno = 0;
    EXPECT_EQ(PVRuntimeDirectoryPrepare(&out, &fd, &reason), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(fd, -7);
    EXPECT_NE(reason.find(path), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    // A directory that is too open is the user's to close; the others to be removed.
    const std::string remedy = c.remedy
                                   ? c.remedy
                                   : "; run 'chmod 700 " + path +
                                         "' if it is yours, or point GLYPHMILL_RUNTIME_DIR at a "
                                         "private directory of your own";
    // Matching the end of the reason pins down the problem and the advice together, with nothing
    // between or after them.
    EXPECT_TRUE(reason.ends_with(c.problem + remedy)) << reason;
  }
}

// The mode stays 0700 and only the owner is wrong, so the refusal must come from the owner check.
// Root could open the directory regardless, which means that permissions alone would not stop it.
TEST_F(RuntimeDirectoryTest, RefusesADirectoryOfAnotherOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  const std::string dir = fRoot + "/foreign";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0);
  TScopedEnvironment own("GLYPHMILL_RUNTIME_DIR", dir.c_str());
  std::string reason;
  errno = 0;
  EXPECT_EQ(PVRuntimeDirectoryPrepare(nullptr, nullptr, &reason), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(reason.ends_with(
      " is owned by uid 4242, not by uid 0; it may have been made to catch this user's "
      "requests: have it removed, or point GLYPHMILL_RUNTIME_DIR at a private "
      "directory of your own"))
      << reason;
  // Chosen without our own variable, the directory's remedy names both variables that move it.
  const std::string chosen = fRoot + "/glyphmill";
  ASSERT_EQ(mkdir(chosen.c_str(), 0700), 0);
  ASSERT_EQ(chown(chosen.c_str(), 4242, 4242), 0);
  // Has to be unset, since it would win over XDG_RUNTIME_DIR and also change the wording of the
  // advice.
  TScopedEnvironment unset("GLYPHMILL_RUNTIME_DIR", nullptr);
  TScopedEnvironment xdg("XDG_RUNTIME_DIR", fRoot.c_str());
  EXPECT_EQ(PVRuntimeDirectoryPrepare(nullptr, nullptr, &reason), -1);
  EXPECT_EQ(reason,
            "runtime directory " + chosen +
                " is owned by uid 4242, not by uid 0; it may have been "
                "made to catch this user's requests: have it removed, or set XDG_RUNTIME_DIR or "
                "GLYPHMILL_RUNTIME_DIR to a private directory of your own");
}

}  // namespace
