/*
 * Checks which library directories the search returns for a given environment, domain mask and
 * tilde setting. Each case sets XDG_DATA_HOME and HOME through scoped objects, then calls Search,
 * which checks what all results have in common and returns the URLs as text. The search reads the
 * environment on every call, so the variables must be set first and no other thread may change
 * them meanwhile. One test uses a real temporary directory and another falls back to the password
 * database.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/scoped_environment_testing.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_search_path.h"
#include "platform/value/pv_string.h"
#include "platform/value/pv_url.h"

namespace {

using Env = std::optional<std::string>;  // nullopt: unset

using pvbase::TScopedEnvironment;

// Asks for the byte count with a null buffer, then copies into a string of that size. The text is
// the URL as given, not resolved, so a relative "~/.local/share/" comes back unchanged.
std::string Bytes(const PVURL* url) {
  std::string out(static_cast<size_t>(PVURLGetBytes(url, nullptr, 0)), '\0');
  PVURLGetBytes(url, reinterpret_cast<uint8_t*>(out.data()), static_cast<PVIndex>(out.size()));
  return out;
}

std::vector<std::string> Search(PVSearchPathDirectory directory, PVSearchPathDomainMask mask,
                                bool expandTilde) {
  PVRef<const PVArray> array =
      PVAdopt(PVCopySearchPathForDirectoriesInDomains(directory, mask, expandTilde));
  // Finding no directories must give an empty array, not null.
  EXPECT_TRUE(array) << "never null";
  std::vector<std::string> out;
  for (PVIndex i = 0; i < PVArrayGetCount(array.get()); ++i) {
    // Borrowed from the array; Bytes copies the text, so the returned strings outlive it.
    const auto* url = static_cast<const PVURL*>(PVArrayGetValueAtIndex(array.get(), i));
    EXPECT_EQ(PVGetTypeID(url), PVURLGetTypeID());
    EXPECT_TRUE(PVURLHasDirectoryPath(url));
    out.push_back(Bytes(url));
  }
  return out;
}

TEST(SearchPathTest, LibraryDirectoriesByDomain) {
  struct Case {
    const char* label;
    // Unset and empty are separate cases, though both must fall back to the home directory.
    Env dataHome;
    Env home;
    PVSearchPathDomainMask mask;
    bool expandTilde;
    // Expected in the order user, local, system.
    std::vector<std::string> urls;
  };
  // Several rows guard the joining of slashes. "/x/data/" must not gain a second one, "/h/" loses
  // its own before "/.local/share" is added, and "/" is emptied first, since "//.local/share"
  // would result otherwise. The unexpanded tilde form has no scheme and stays a relative URL, but
  // an absolute XDG_DATA_HOME wins even when expandTilde is false.
  const Case kCases[] = {
      {"every domain, in order",
       "/x/data",
       "/h",
       kPVAllDomainsMask,
       true,
       {"file:///x/data/", "file:///usr/local/share/", "file:///usr/share/"}},
      {"user and system",
       "/x/data/",
       "/h",
       kPVUserDomainMask | kPVSystemDomainMask,
       true,
       {"file:///x/data/", "file:///usr/share/"}},
      {"local alone", "/x/data", "/h", kPVLocalDomainMask, true, {"file:///usr/local/share/"}},
      {"network has none", "/x/data", "/h", kPVNetworkDomainMask, true, {}},
      {"no domain", "/x/data", "/h", 0, true, {}},
      {"data home encoded", "/x/my data", "/h", kPVUserDomainMask, true, {"file:///x/my%20data/"}},
      {"relative data home ignored",
       "x/data",
       "/h",
       kPVUserDomainMask,
       true,
       {"file:///h/.local/share/"}},
      {"empty data home ignored", "", "/h/", kPVUserDomainMask, true, {"file:///h/.local/share/"}},
      {"unset data home",
       std::nullopt,
       "/h me",
       kPVUserDomainMask,
       true,
       {"file:///h%20me/.local/share/"}},
      {"home at the root", std::nullopt, "/", kPVUserDomainMask, true, {"file:///.local/share/"}},
      {"tilde kept", std::nullopt, "/h", kPVUserDomainMask, false, {"~/.local/share/"}},
      {"data home needs no tilde", "/x/data", "/h", kPVUserDomainMask, false, {"file:///x/data/"}},
  };
  for (const Case& c : kCases) {
    TScopedEnvironment dataHome("XDG_DATA_HOME", c.dataHome);
    TScopedEnvironment home("HOME", c.home);
    EXPECT_EQ(Search(kPVLibraryDirectory, c.mask, c.expandTilde), c.urls) << c.label;
  }
  // A directory kind other than the library gives nothing, even with every domain in the mask.
  EXPECT_EQ(Search(1, kPVAllDomainsMask, true), std::vector<std::string>{})
      << "another directory kind";
}

TEST(SearchPathTest, PrivateDataHomeNamesARealDirectory) {
  std::string pattern = (std::filesystem::temp_directory_path() / "search-path-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so from here on pattern is the real path of the
  // new directory.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  {
    TScopedEnvironment dataHome("XDG_DATA_HOME", pattern);
    PVRef<const PVArray> array = PVAdopt(
        PVCopySearchPathForDirectoriesInDomains(kPVLibraryDirectory, kPVUserDomainMask, true));
    ASSERT_EQ(PVArrayGetCount(array.get()), 1);
    const auto* url = static_cast<const PVURL*>(PVArrayGetValueAtIndex(array.get(), 0));
    PVRef<const PVString> path = PVAdopt(PVURLCopyFileSystemPath(url, kPVURLPOSIXPathStyle));
    char buffer[4096];
    ASSERT_TRUE(PVStringGetFileSystemRepresentation(path.get(), buffer, sizeof buffer));
    // The URL ends in a slash but the path copied from it does not, so it matches pattern exactly.
    EXPECT_EQ(std::string(buffer), pattern);
    EXPECT_TRUE(std::filesystem::is_directory(buffer));
  }
  // Removes the directory only if it is empty, which it is as nothing was written into it.
  std::filesystem::remove(pattern);
}

// XDG_DATA_HOME is unset because it would otherwise win before any home directory is looked up. An
// unset HOME and a relative one must both lead to the account's entry.
TEST(SearchPathTest, HomeFromThePasswordDatabaseWhenTheEnvironmentHasNone) {
  TScopedEnvironment dataHome("XDG_DATA_HOME", std::nullopt);
  for (const Env& value : {Env(), Env("relative/home")}) {
    TScopedEnvironment home("HOME", value);
    const std::vector<std::string> urls = Search(kPVLibraryDirectory, kPVUserDomainMask, true);
    // Needs the account running the test to have a password entry with an absolute home directory.
    ASSERT_EQ(urls.size(), 1u) << "every account here has a home directory";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(urls[0].rfind("file:///", 0), 0u) << urls[0];
    EXPECT_NE(urls[0].find("/.local/share/"), std::string::npos) << urls[0];
    EXPECT_EQ(urls[0].find("relative"), std::string::npos) << urls[0];
  }
}

}  // namespace
