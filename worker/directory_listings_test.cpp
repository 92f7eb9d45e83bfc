/*
 * Runs the listing cache against a real directory and compares each checked result with a fresh
 * read that bypasses the cache, along with the flag saying whether a kept listing was handed out.
 * The fixture builds a small folder and opens it anew for every read, so no read starts from
 * another's offset. Each test makes its own cache, so nothing carries over between them. Timing
 * drives the outcomes: a 100 ms sleep takes the folder past the 50 ms settle time, while a look
 * right after a change falls within it.
 */
#include "worker/directory_listings.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "platform/names/private_runtime_directory_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Settled after 50 ms, so that the tests wait a little only: far above any file clock's tick.
constexpr TDirectoryListingRules kQuickRules{50ms, 100};

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// The slash marks the entry type, so a folder replaced by a file of the same name still shows as a
// difference: "sub/" becomes "sub".
std::vector<std::string> Names(const std::vector<TDirectoryEntry>& entries) {
  std::vector<std::string> names;
  for (const TDirectoryEntry& entry : entries)
    names.push_back(entry.name + (entry.type == DT_DIR ? "/" : ""));
  return names;
}

class DirectoryListings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fRuntime.Path().empty());
    fDirectory = fRuntime.Path() + "/fonts";
    fs::create_directories(fDirectory + "/sub");
    Touch(fDirectory + "/a.ttf");
    Touch(fDirectory + "/b.ttf");
  }

  // The listing of the directory through listings, and whether it was the kept one.
  std::vector<std::string> List(TDirectoryListings& listings, bool* kept) {
    pvbase::TUniqueFd fd(open(fDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return Names(listings.List(fd.Get(), kept));
  }
  std::vector<std::string> Now() {
    pvbase::TUniqueFd fd(open(fDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return Names(QNReadSortedDirectoryEntries(fd.Get()));
  }
  // Whether a second look may be served from the cache depends on the file system the tests run
  // on, so the expectation is asked for here.
  bool Keeps() {
    pvbase::TUniqueFd fd(open(fDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return TDirectoryListings::KeepsDirectoryTimes(fd.Get());
  }

  TPrivateRuntimeDirectory fRuntime;
  std::string fDirectory;
};

// Every change of a directory's entries is listed at the next look, the kept listing of before
// it notwithstanding; once the directory has settled again, its new listing is kept.
TEST_F(DirectoryListings, AChangedDirectoryIsListedAgain) {
  // The changes build on one another, so their order matters: e.ttf, made by the rename, later
  // replaces the c.ttf added first, which is then hard-linked as f.ttf.
  const struct {
    const char* label;
    std::function<void(const std::string&)> change;
  } changes[] = {
      {"a file added", [](const std::string& d) { Touch(d + "/c.ttf"); }},
      {"a file removed", [](const std::string& d) { fs::remove(d + "/a.ttf"); }},
      {"a file renamed", [](const std::string& d) { fs::rename(d + "/b.ttf", d + "/e.ttf"); }},
      {"a file renamed over another",
       [](const std::string& d) { fs::rename(d + "/e.ttf", d + "/c.ttf"); }},
      {"a hard link added",
       [](const std::string& d) { fs::create_hard_link(d + "/c.ttf", d + "/f.ttf"); }},
      {"a folder replaced by a file of its name",
       [](const std::string& d) {
         fs::remove(d + "/sub");
         Touch(d + "/sub");
       }},
      {"a folder added", [](const std::string& d) { fs::create_directories(d + "/g"); }},
      {"a file moved in from elsewhere",
       [](const std::string& d) {
         // Created in the parent, so that the rename alone changes the listed directory.
         Touch(d + "/../h.ttf");
         fs::rename(d + "/../h.ttf", d + "/h.ttf");
       }},
  };
  TDirectoryListings listings(kQuickRules);
  const bool keeps = Keeps();
  for (const auto& c : changes) {
    std::this_thread::sleep_for(100ms);
    // Starts true, so the false expected below must come from List.
    bool kept = true;
    EXPECT_EQ(List(listings, &kept), Now()) << c.label;
    EXPECT_FALSE(kept) << c.label;
    EXPECT_EQ(List(listings, &kept), Now()) << c.label;
    EXPECT_EQ(kept, keeps) << c.label
                           << ": a settled listing is kept where the file system keeps times";
    c.change(fDirectory);
    EXPECT_EQ(List(listings, &kept), Now()) << c.label;
    EXPECT_FALSE(kept) << c.label;
  }
}

TEST_F(DirectoryListings, ADirectoryChangedLatelyOrTooLargeIsNotKept) {
  bool kept = true;
  TDirectoryListings listings(kQuickRules);
  List(listings, &kept);
  EXPECT_FALSE(kept);
  EXPECT_EQ(List(listings, &kept), Now());
  EXPECT_FALSE(kept) << "listed within the settle time of its last change";

  std::this_thread::sleep_for(100ms);
  // The directory has settled by now, so the bound alone must refuse it: a.ttf, b.ttf and sub make
  // 3 entries, over 2.
  TDirectoryListings small(TDirectoryListingRules{50ms, 2});
  List(small, &kept);
  EXPECT_EQ(List(small, &kept), Now());
  EXPECT_FALSE(kept) << "three entries, two at most kept";
}

}  // namespace
