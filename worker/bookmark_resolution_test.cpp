/*
 * Checks bookmark resolution against real files in a temporary home directory. The fixture builds
 * the tree; each test takes a bookmark while the file still stands, then moves, replaces or
 * removes files, and compares the answer with a path or an error value. The scenario table covers
 * what can happen to one file, and the separate tests cover arrays, searches that meet a directory
 * twice, links that loop, and the budget shared by one request.
 */
#include "worker/bookmark_resolution.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/value/pv_bookmark.h"
#include "worker/file_urls.h"
#include "worker/request_deadline.h"
#include "worker/parsing/worker_errors.h"

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A scenario: what happens to the bookmarked file (home/dir/a.ttf, with the font directory
// home/fonts), and where it is to be found afterwards ("" when it is not the same file any more).
struct TScenario {
  const char* label;
  void (*change)(const fs::path& home);
  const char* expected;  // relative to home
};

// Each row runs on a fresh tree. Only dir itself and fonts with what lies beneath are searched, so
// a file moved to elsewhere counts as not found although it still exists with the same identity.
const TScenario kScenarios[] = {
    {"left alone", [](const fs::path&) {}, "dir/a.ttf"},
    {"renamed within its directory",
     [](const fs::path& h) { fs::rename(h / "dir/a.ttf", h / "dir/z.ttf"); }, "dir/z.ttf"},
    {"moved into a font directory",
     [](const fs::path& h) { fs::rename(h / "dir/a.ttf", h / "fonts/deep/er/moved.ttf"); },
     "fonts/deep/er/moved.ttf"},
    {"moved where resolution does not look",
     [](const fs::path& h) { fs::rename(h / "dir/a.ttf", h / "elsewhere/a.ttf"); }, ""},
    {"replaced by another file of the same name",
     [](const fs::path& h) {
       // Same text as SetUp writes, so the size matches. Because a.ttf still exists while new.ttf
       // is created, the two must have different inodes, and the rename then puts the other inode
       // under the old name.
       Write(h / "dir/new.ttf", "the same bytes, another file");
       fs::rename(h / "dir/new.ttf", h / "dir/a.ttf");
     },
     ""},
    {"rewritten in place",
     [](const fs::path& h) {
       // Opening the stream truncates the file and keeps its inode. The text grows from 28 to 42
       // bytes, so the size tells the two apart even if the clock of the file system is too coarse
       // to change the modification time.
       Write(h / "dir/a.ttf", "longer bytes than before, in the same file");
     },
     ""},
    {"removed", [](const fs::path& h) { fs::remove(h / "dir/a.ttf"); }, ""},
};

class BookmarkResolution : public ::testing::TestWithParam<TScenario> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so pattern holds the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "gm-bookmarks-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fHome = pattern;
    for (const char* folder : {"dir", "fonts/deep/er", "elsewhere"})
      fs::create_directories(fHome / folder);
    Write(fHome / "dir/a.ttf", "the same bytes, another file");
    Write(fHome / "dir/b.ttf", "a neighbour");
    fFontDirectories = {(fHome / "fonts").string()};
  }
  void TearDown() override { fs::remove_all(fHome); }

  // Must be called before the test changes the file: the identity to be found again is the one the
  // file has now.
  PVRef<const PVData> Bookmark(const fs::path& path) {
    PVRef<const PVURL> url = QNCreateFileURL(path.string());
    return PVAdopt(PVURLCreateBookmarkData(url.get()));
  }

  fs::path fHome;
  std::vector<std::string> fFontDirectories;
};

// Gives an empty string for null or an error value, so a failed resolution shows up as a path
// mismatch and not as a wrong cast.
std::string PathOf(const void* answer) {
  if (!answer || PVGetTypeID(answer) != PVURLGetTypeID()) return {};
  return QNCopyFilePathOfURL(static_cast<const PVURL*>(answer));
}

TEST_P(BookmarkResolution, FindsTheSameFileOrNone) {
  const TScenario& scenario = GetParam();
  PVRef<const PVData> bookmark = Bookmark(fHome / "dir/a.ttf");
  ASSERT_TRUE(bookmark);
  scenario.change(fHome);
  PVRef<const void> answer = QNCopyResolvedBookmark(bookmark.get(), fFontDirectories);
  ASSERT_TRUE(answer);
  if (*scenario.expected) {
    EXPECT_EQ(PathOf(answer.get()), (fHome / scenario.expected).string());
  } else {
    EXPECT_TRUE(QNIsWorkerError(answer.get(), kGMErrorNotFound));
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BookmarkResolution, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<TScenario>& param) {
                           // Test names may hold only letters, digits and underscores: "left
                           // alone" becomes "left_alone". Labels must still differ from one
                           // another after this.
                           std::string name = param.param.label;
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_F(BookmarkResolution, AnArrayHoldsAnErrorValueInThePlaceOfEachThatDoesNotResolve) {
  PVRef<const PVData> kept = Bookmark(fHome / "dir/b.ttf");
  PVRef<const PVData> removed = Bookmark(fHome / "dir/a.ttf");
  fs::remove(fHome / "dir/a.ttf");
  // Real PVData, so it passes the type check and has to be refused by PVBookmarkDataParse; the
  // string further down is refused by the type check itself.
  const uint8_t junk[] = {'G', 'M', 'B', 'K', 1, 0, 0, 0};
  PVRef<const PVData> truncated = PVAdopt(PVDataCreate(junk, sizeof junk));
  PVRef<const PVString> string = PVAdopt(PVStringCreateWithCString("not a bookmark"));
  const void* values[] = {kept.get(), removed.get(), truncated.get(), string.get()};
  PVRef<const PVArray> bookmarks = PVAdopt(PVArrayCreate(values, 4, &kPVTypeArrayCallBacks));

  PVRef<const PVArray> answer = QNCopyResolvedBookmarks(bookmarks.get(), fFontDirectories);
  ASSERT_TRUE(answer);
  ASSERT_EQ(PVArrayGetCount(answer.get()), 4);
  EXPECT_EQ(PathOf(PVArrayGetValueAtIndex(answer.get(), 0)), (fHome / "dir/b.ttf").string());
  EXPECT_TRUE(QNIsWorkerError(PVArrayGetValueAtIndex(answer.get(), 1), kGMErrorNotFound));
  EXPECT_TRUE(QNIsWorkerError(PVArrayGetValueAtIndex(answer.get(), 2), kGMErrorNotABookmark));
  EXPECT_TRUE(QNIsWorkerError(PVArrayGetValueAtIndex(answer.get(), 3), kGMErrorNotABookmark));

  // A value that is no array gives null as a whole, whereas the single form answers even null with
  // an error value.
  EXPECT_FALSE(QNCopyResolvedBookmarks(string.get(), fFontDirectories));
  EXPECT_FALSE(QNCopyResolvedBookmarks(nullptr, fFontDirectories));
  EXPECT_TRUE(QNIsWorkerError(QNCopyResolvedBookmark(nullptr, fFontDirectories).get(),
                              kGMErrorNotABookmark));
}

TEST_F(BookmarkResolution, AFontMovedDeeperIntoItsOwnFontDirectoryIsFound) {
  Write(fHome / "fonts/own.ttf", "a font in a font directory");
  PVRef<const PVData> bookmark = Bookmark(fHome / "fonts/own.ttf");
  // The parent here is the font directory itself: it is first listed alone, without its
  // subdirectories, and must then be searched again two levels down to reach er.
  fs::rename(fHome / "fonts/own.ttf", fHome / "fonts/deep/er/own.ttf");
  EXPECT_EQ(PathOf(QNCopyResolvedBookmark(bookmark.get(), fFontDirectories).get()),
            (fHome / "fonts/deep/er/own.ttf").string());
}

TEST_F(BookmarkResolution, AFontDirectoryLinkedIntoItselfEnds) {
  // The link is not entered: listed as a link it is not kept as a subdirectory, and listed without
  // a type it fails the O_NOFOLLOW open.
  fs::create_directory_symlink(fHome / "fonts", fHome / "fonts/deep/loop");
  PVRef<const PVData> bookmark = Bookmark(fHome / "dir/a.ttf");
  fs::remove(fHome / "dir/a.ttf");
  EXPECT_TRUE(QNIsWorkerError(QNCopyResolvedBookmark(bookmark.get(), fFontDirectories).get(),
                              kGMErrorNotFound));
}

// One request's bookmarks spend from one budget: once its entries or its time are gone, or its
// request is to stop, every bookmark not yet found is answered not found, even one that lies at
// its own path, so that a request's time tells nothing of a directory beyond the bound.
TEST_F(BookmarkResolution, OneRequestsBookmarksSpendOneBudget) {
  // More than the 256 entries between two looks at the clock, so a single listing of dir is sure
  // to reach one.
  constexpr int kNeighbours = 600;
  // Written before a.ttf is removed, so none of them can take over its inode number.
  for (int i = 0; i < kNeighbours; ++i) Write(fHome / "dir" / ("n" + std::to_string(i)), "");
  PVRef<const PVData> vanished = Bookmark(fHome / "dir/a.ttf");
  fs::remove(fHome / "dir/a.ttf");
  PVRef<const PVData> kept = Bookmark(fHome / "dir/b.ttf");
  // The vanished file comes twice to force two full searches. The kept one comes last and would
  // cost a single entry, so it fails only when nothing is left.
  const void* values[] = {vanished.get(), vanished.get(), kept.get()};
  PVRef<const PVArray> bookmarks = PVAdopt(PVArrayCreate(values, 3, &kPVTypeArrayCallBacks));
  const auto now = std::chrono::steady_clock::now();
  const auto later = now + std::chrono::minutes(1);
  // One vanished bookmark costs 1 for its path, 601 for dir (600 neighbours and b.ttf) and 2 for
  // deep and er: 604. Two cost 1208, so 1200 entries run out during the second search, while 6000
  // leave plenty for the kept file.
  struct {
    const char* label;
    size_t entries;
    std::chrono::steady_clock::time_point deadline, requestDeadline;
    bool keptFound;
  } const cases[] = {
      {"enough for all", 10 * kNeighbours, later, later, true},
      {"two searches spend it", 2 * kNeighbours, later, later, false},
      {"the time runs out in the first search", 10 * kNeighbours, now, later, false},
      {"the request is to stop", 10 * kNeighbours, later, now, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TRequestWatch watch(kPVPortNull, c.requestDeadline);
    // Made anew for each case, since the resolutions count it down.
    TBookmarkBudget budget{c.entries, c.deadline};
    PVRef<const PVArray> answer =
        QNCopyResolvedBookmarks(bookmarks.get(), fFontDirectories, &budget);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(QNIsWorkerError(PVArrayGetValueAtIndex(answer.get(), 0), kGMErrorNotFound));
    EXPECT_TRUE(QNIsWorkerError(PVArrayGetValueAtIndex(answer.get(), 1), kGMErrorNotFound));
    if (c.keptFound) {
      EXPECT_EQ(PathOf(PVArrayGetValueAtIndex(answer.get(), 2)), (fHome / "dir/b.ttf").string());
    } else {
      EXPECT_TRUE(QNIsWorkerError(PVArrayGetValueAtIndex(answer.get(), 2), kGMErrorNotFound));
    }
  }
}

}  // namespace
