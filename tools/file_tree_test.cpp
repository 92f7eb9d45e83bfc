// The shares a walked tree is asked in: each one question, together every file once, in path
// order, a directory asked whole only where its name may be asked.
#include "tools/file_tree.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// One call of QNShareFileTree and the exact shares expected of it.
struct TShareCase {
  const char* label;
  std::string root;
  std::vector<std::string> files;  // sorted
  size_t most;
  // Full paths of directories for which canAsk answers false.
  std::set<std::string> unaskable;
  // Written in the field order of TTreeShare: directory, wholeDirectory, begin, end.
  std::vector<TTreeShare> shares;
};

class FileTreeShares : public testing::TestWithParam<TShareCase> {};

TEST_P(FileTreeShares, CoverEveryFileOnceInPathOrder) {
  const TShareCase& c = GetParam();
  const std::vector<TTreeShare> shares =
      QNShareFileTree(c.root, c.files, c.most,
                      [&](const std::string& path) { return !c.unaskable.contains(path); });
  // Must stop the test on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(shares.size(), c.shares.size()) << c.label;
  for (size_t i = 0; i < shares.size(); ++i) {
    EXPECT_EQ(shares[i].directory, c.shares[i].directory) << c.label << " share " << i;
    EXPECT_EQ(shares[i].wholeDirectory, c.shares[i].wholeDirectory) << c.label << " share " << i;
    EXPECT_EQ(shares[i].begin, c.shares[i].begin) << c.label << " share " << i;
    EXPECT_EQ(shares[i].end, c.shares[i].end) << c.label << " share " << i;
    // Each share starts where the one before ended, so no file is skipped or asked twice between
    // them.
    if (i > 0) {
      EXPECT_EQ(shares[i].begin, shares[i - 1].end) << c.label << " share " << i;
    }
  }
}

// In the first split case six files exceed 2, so /r is divided; /r/d holds just 2 and stays whole
// with its subdirectory e. In the case of names that begin alike, /r/c has 2 files against a limit
// of 1, so it is split again into single files. The unaskable name holds the lone byte E9, which
// is no UTF-8, and leaves /r whole with 4 files although most is 2. The root case checks that no
// second slash is put after "/".
INSTANTIATE_TEST_SUITE_P(
    Trees, FileTreeShares,
    testing::Values(
        TShareCase{"small", "/r", {"/r/a", "/r/b/c"}, 2, {}, {{"/r", true, 0, 2}}},
        TShareCase{"empty", "/r", {}, 2, {}, {{"/r", true, 0, 0}}},
        TShareCase{
            "own files between subdirectories",
            "/r",
            {"/r/a.ttf", "/r/b/x.ttf", "/r/b/y.ttf", "/r/c.ttf", "/r/d/e/f.ttf", "/r/d/g.ttf"},
            2,
            {},
            {{"/r", false, 0, 1}, {"/r/b", true, 1, 3}, {"/r", false, 3, 4}, {"/r/d", true, 4, 6}}},
        // "/r/c-1" and "/r/c.ttf" sort before "/r/c/": a subdirectory is found by its slash
        TShareCase{"names that begin alike",
                   "/r",
                   {"/r/c-1/x", "/r/c.ttf", "/r/c/x", "/r/c/y"},
                   1,
                   {},
                   {{"/r/c-1", true, 0, 1},
                    {"/r", false, 1, 2},
                    {"/r/c", false, 2, 3},
                    {"/r/c", false, 3, 4}}},
        TShareCase{"own files in pieces",
                   "/r",
                   {"/r/1", "/r/2", "/r/3", "/r/4", "/r/5"},
                   2,
                   {},
                   {{"/r", false, 0, 2}, {"/r", false, 2, 4}, {"/r", false, 4, 5}}},
        TShareCase{"a subdirectory that may not be asked keeps its parent whole",
                   "/r",
                   {"/r/a/x", "/r/a/y", "/r/n\xe9/x", "/r/n\xe9/y"},
                   2,
                   {"/r/n\xe9"},
                   {{"/r", true, 0, 4}}},
        TShareCase{"the root",
                   "/",
                   {"/a", "/b/c", "/b/d"},
                   2,
                   {},
                   {{"/", false, 0, 1}, {"/b", true, 1, 3}}}));

}  // namespace
