#include "worker/directory_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "worker/parsing/worker_limits.h"

namespace {

namespace fs = std::filesystem;
using TKind = TDirectoryEntryKind;

constexpr unsigned char kAsListed = 0xFF;  // the d_type the kernel listed for the entry

// Every walk takes its entries through the classifier: what each kind of entry is, whether the
// file system filled its type or not, and where the depth bound cuts a tree.
TEST(DirectoryEntries, EachEntryIsClassifiedByTheWalksRules) {
  TPrivateRuntimeDirectory runtime;
  ASSERT_FALSE(runtime.Path().empty());
  const std::string top = runtime.Path() + "/fonts";
  fs::create_directories(top + "/sub");
  std::ofstream(top + "/file.ttf") << "x";
  fs::create_symlink("file.ttf", top + "/to-file");
  fs::create_symlink("sub", top + "/to-sub");
  fs::create_symlink("missing.ttf", top + "/dangling");
  ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0600), 0);
  const pvbase::TUniqueFd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  int error = -1;
  const std::vector<TDirectoryEntry> listed = QNReadSortedDirectoryEntries(fd.Get(), &error);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(listed.size(), 6u);
  const auto typeOf = [&](const std::string& name) {
    for (const TDirectoryEntry& entry : listed) {
      if (entry.name == name) return entry.type;
    }
    return static_cast<unsigned char>(DT_UNKNOWN);
  };

  constexpr int kLast = kGMMaxDirectoryDepth - 1;  // the depth whose subdirectories are cut
  const struct {
    const char* name;
    unsigned char type;  // kAsListed, or the type a file system gave (DT_UNKNOWN: none)
    int depth;
    bool stateFiles;
    TKind kind;
    bool stated;
    int error;
  } cases[] = {
      {"file.ttf", kAsListed, 0, false, TKind::kFile, false, 0},
      {"file.ttf", kAsListed, 0, true, TKind::kFile, true, 0},
      {"file.ttf", DT_UNKNOWN, 0, false, TKind::kFile, true, 0},
      {"sub", kAsListed, 0, false, TKind::kDirectory, false, 0},
      {"sub", DT_UNKNOWN, 0, false, TKind::kDirectory, true, 0},
      {"sub", kAsListed, kLast - 1, false, TKind::kDirectory, false, 0},
      {"sub", kAsListed, kLast, false, TKind::kNone, false, 0},
      {"sub", DT_UNKNOWN, kLast, true, TKind::kNone, true, 0},
      // Listed as a file, a directory by the time it is stated: what the status says.
      {"sub", DT_REG, 0, true, TKind::kDirectory, true, 0},
      {"to-file", kAsListed, 0, true, TKind::kLink, false, 0},
      {"to-file", DT_UNKNOWN, 0, false, TKind::kLink, true, 0},
      // A link to a directory is followed as a file or not at all: never descended.
      {"to-sub", kAsListed, 0, false, TKind::kLink, false, 0},
      {"to-sub", DT_UNKNOWN, kLast, false, TKind::kLink, true, 0},
      {"dangling", kAsListed, 0, false, TKind::kNone, false, 0},
      {"dangling", DT_UNKNOWN, 0, true, TKind::kNone, true, 0},
      {"fifo", kAsListed, 0, true, TKind::kNone, false, 0},
      {"fifo", DT_UNKNOWN, 0, false, TKind::kNone, true, 0},
      // Gone since it was listed: a type to state fails, a file not to state is taken as one.
      {"gone.ttf", DT_UNKNOWN, 0, false, TKind::kUnstated, false, ENOENT},
      {"gone.ttf", DT_REG, 0, true, TKind::kUnstated, false, ENOENT},
      {"gone.ttf", DT_REG, 0, false, TKind::kFile, false, 0},
  };
  for (const auto& c : cases) {
    const TDirectoryEntry entry{c.name, c.type == kAsListed ? typeOf(c.name) : c.type};
    const std::string label = std::string(c.name) + " type " + std::to_string(entry.type) +
                              " depth " + std::to_string(c.depth) +
                              (c.stateFiles ? " stating files" : "");
    const TDirectoryEntryClass classified =
        QNClassifyDirectoryEntry(fd.Get(), entry, c.depth, c.stateFiles);
    EXPECT_EQ(classified.kind, c.kind) << label;
    EXPECT_EQ(classified.stated, c.stated) << label;
    EXPECT_EQ(classified.error, c.error) << label;
    if (classified.stated) {
      // The entry's own status: a link's, not its target's.
      struct stat own;
      ASSERT_EQ(fstatat(fd.Get(), c.name, &own, AT_SYMLINK_NOFOLLOW), 0) << label;
      EXPECT_EQ(classified.info.st_ino, own.st_ino) << label;
    }
  }
}

TEST(DirectoryEntries, AWalkIsFullAtTheFileBound) {
  EXPECT_FALSE(QNDirectoryWalkIsFull(0));
  EXPECT_FALSE(QNDirectoryWalkIsFull(kGMMaxDirectoryFiles - 1));
  EXPECT_TRUE(QNDirectoryWalkIsFull(kGMMaxDirectoryFiles));
  EXPECT_TRUE(QNDirectoryWalkIsFull(kGMMaxDirectoryFiles + 1));
}

}  // namespace
