// The queries against the scripted worker: what each request carries, when a query answers
// null, the retrying overload, the grants of the registration reply, the locks and the domain
// list.
#include "client/glyphmill.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "client/glyphmill_internal.h"
#include "platform/base/no_randomness_testing.h"
#include "platform/base/scoped_environment_testing.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"
#include "platform/vm/vm.h"
#include "client/client_test_support.h"
#include "worker-transport/message_format.h"

namespace {

using EKind = TScriptedAnswer::EKind;

// The threads of this process: the scripted worker's, the test's own, and none of the library's.
size_t Threads() {
  // Each live thread has one directory entry under /proc/self/task, so the distance from the first
  // entry to the end is the thread count. With the error code passed in, a directory that cannot
  // be opened yields the end iterator, hence 0, rather than an exception.
  std::error_code error;
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task", error),
                    std::filesystem::directory_iterator()));
}

// The tests share one scripted worker, so nothing recorded or scripted by one test may reach the
// next. SetUp resets both and fixes the thread count to compare with; TearDown then measures
// against that count.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no query runs against a
    // worker that did not come up.
    ASSERT_TRUE(worker.Ready()) << worker.Failure();
    worker.Clear();
    // Replaces the script of the test before. Many scripts capture locals of their test by
    // reference, and those locals are gone by now. A test that sets no script of its own gets an
    // error reply for what it sends.
    worker.SetScript([](const TRecordedRequest&) { return TScriptedAnswer::Error(5); });
    (void)BaseThreads();
  }
  // Whatever a test asked, the library left no thread behind. A test joins its own threads, and
  // a thread joined is gone from the kernel's list a moment later.
  void TearDown() override {
    // Polls up to 1000 times with a pause of at least 1 ms, so a thread that is just ending gets
    // about a second to vanish from the list.
    for (int i = 0; i < 1000 && Threads() != BaseThreads(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Counts afresh after the loop, so running out of polls shows up as a failure with both
    // numbers printed.
    EXPECT_EQ(Threads(), BaseThreads());
  }

  // This thread and the scripted worker's, counted once the worker serves (the first test).
  static size_t BaseThreads() {
    // The static is initialised by the first call only, which SetUp makes before a test body can
    // start threads. Were the first call left to TearDown, a leaked thread would be counted into
    // the base and pass unnoticed.
    static const size_t base = Threads();
    return base;
  }

  TScriptedWorker& worker = TClientTestWorld::Get().Worker();
};

// The region size expected for n used bytes: with pages of 4096 bytes, 100 gives 4096 and 4097
// gives 8192.
uint32_t Rounded(size_t n) { return static_cast<uint32_t>(PVVMRoundToPage(n)); }

// The paths of a blob's records, each checked: its token must be one the platform accepts for
// that path, and the path field holds at least two zeros.
std::vector<std::string> BlobPaths(const std::string& blob) {
  std::vector<TBlobRecord> records;
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only be used in functions
  // that return void. After a failed decode, the records that were filled in are still checked.
  EXPECT_TRUE(DecodeBlob(blob, &records));
  std::vector<std::string> paths;
  for (const TBlobRecord& record : records) {
    // "/gm-client/fonts" has 16 bytes, so its path field must be at least 18 long.
    EXPECT_GE(record.pathLength, record.path.size() + 2) << record.path;
    // Consuming acts on the test process itself: a path checked here may be readable for the rest
    // of the run. A test of grants therefore needs a path of its own, as the temporary directory
    // gives.
    EXPECT_EQ(PVSandboxConsumeToken(record.path.c_str(), record.token.c_str()), 0) << record.path;
    // Keeps the order of the records, since callers compare the whole list and so pin down the
    // order too.
    paths.push_back(record.path);
  }
  return paths;
}

// ---- What each query sends ----

// One query as a test calls it: on an object, or through the table.
struct TRequestCase {
  const char* label;
  // The message id the worker must have recorded, which tells apart queries that share a name but
  // differ in their argument.
  uint32_t id;
  // Both callables return an owning reference, so the copy a query hands out is released once the
  // case is done.
  std::function<PVRef<const void>(const TCoreGlyphmill&)> onObject;
  // Makes the same query with the same arguments as onObject, so that one check serves both
  // routes.
  std::function<PVRef<const void>(const TGlyphmillVT&)> onTable;
  // Checks the recorded request; the answer the worker gave is expected back.
  std::function<void(const TRecordedRequest&)> check;
  // Scripted for the case's request; isAnswer must then recognise it in what the query returns.
  TScriptedAnswer answer;
  // Compares by content, because the client builds a new object from the reply and a pointer
  // comparison could not hold.
  std::function<bool(const void*)> isAnswer;
};

const char kFontA[] = "file:///gm-client/fonts/a.ttf";
// The escaped space tells the two forms of a URL apart: the flattened URL keeps %20, while the
// path in the blob reads "b b.otf".
const char kFontB[] = "file:///gm-client/fonts/b%20b.otf";
// Ends in a slash, which the request string keeps and the granted path "/gm-client/fonts" does
// not.
const char kDirectory[] = "file:///gm-client/fonts/";

// The value answer every resurrecting case gets back.
TScriptedAnswer ValueAnswer() {
  return TScriptedAnswer::Region(GMFlattenForTesting(MakeAnswer("yes").get()));
}
// Builds the expected value anew at each call and compares contents.
bool IsValueAnswer(const void* value) { return PVEqual(value, MakeAnswer("yes").get()); }

// Checks the shape shared by the queries that take one URL: the URL as the string, and a single
// region holding the blob that grants its paths.
void ExpectOneRegionRequest(const TRecordedRequest& request, const std::string& string,
                            const std::vector<std::string>& paths) {
  EXPECT_EQ(request.string, string);
  // Fatal, as the lines below index element 0. It leaves only this helper, so the calling test
  // goes on.
  ASSERT_EQ(request.regions.size(), 1u);
  // The count is the number of bytes in use, while the size is that count rounded to whole pages;
  // the two travel separately.
  EXPECT_EQ(request.regionCounts[0], request.regions[0].size());
  EXPECT_EQ(request.regionSizes[0], Rounded(request.regionCounts[0]));
  EXPECT_EQ(BlobPaths(request.regions[0]), paths);
}

// Leaves out the domain query, whose paths depend on the environment and which has its own test at
// the end.
std::vector<TRequestCase> RequestCases() {
  std::vector<TRequestCase> cases;
  // The grants name the directory first and then its parent.
  cases.push_back({"CopyDirectoryInfo", kGMGetDirectoryInfoRequestId,
                   [](const TCoreGlyphmill& g) {
                     return PVAdopt(g.CopyDirectoryInfo(MakeURL(kDirectory).get()));
                   },
                   [](const TGlyphmillVT& vt) {
                     return PVAdopt(vt.CopyDirectoryInfo(MakeURL(kDirectory).get()));
                   },
                   [](const TRecordedRequest& r) {
                     ExpectOneRegionRequest(r, kDirectory, {"/gm-client/fonts", "/gm-client"});
                   },
                   ValueAnswer(), IsValueAnswer});
  // For a font file the same pattern gives the file and then the folder that holds it.
  cases.push_back(
      {"CopyRegistrationInfo(url)", kGMGetRegistrationInfoForFontRequestId,
       [](const TCoreGlyphmill& g) {
         return PVAdopt(g.CopyRegistrationInfo(MakeURL(kFontA).get()));
       },
       [](const TGlyphmillVT& vt) {
         return PVAdopt(vt.CopyRegistrationInfo(MakeURL(kFontA).get()));
       },
       [](const TRecordedRequest& r) {
         ExpectOneRegionRequest(r, kFontA, {"/gm-client/fonts/a.ttf", "/gm-client/fonts"});
       },
       ValueAnswer(), IsValueAnswer});
  // Makes a new array at each call. The local references a and b end on return, so the array has
  // to keep its elements alive by itself.
  auto fonts = [] {
    auto a = MakeURL(kFontA);
    auto b = MakeURL(kFontB);
    return MakeArray({a.get(), b.get()});
  };
  cases.push_back(
      {"CopyRegistrationInfo(array)", kGMGetRegistrationInfoForFontsRequestId,
       [fonts](const TCoreGlyphmill& g) { return PVAdopt(g.CopyRegistrationInfo(fonts().get())); },
       [fonts](const TGlyphmillVT& vt) {
         return PVAdopt(vt.CopyRegistrationInfoForArray(fonts().get()));
       },
       [fonts](const TRecordedRequest& r) {
         // The array query has no single URL to put in the string. The URLs travel flattened in
         // region 0, and the blob with their grants in region 1.
         EXPECT_EQ(r.string, "");
         ASSERT_EQ(r.regions.size(), 2u);
         for (size_t i = 0; i < 2; ++i) EXPECT_EQ(r.regionSizes[i], Rounded(r.regionCounts[i]));
         EXPECT_TRUE(PVEqual(ResurrectBytes(r.regions[0]).get(), fonts().get()));
         // Both fonts lie in one folder, and that folder is granted once: three records, where two
         // files with a parent each would make four. It stands right after the first file that
         // needs it.
         EXPECT_EQ(BlobPaths(r.regions[1]),
                   (std::vector<std::string>{"/gm-client/fonts/a.ttf", "/gm-client/fonts",
                                             "/gm-client/fonts/b b.otf"}));
       },
       ValueAnswer(), IsValueAnswer});
  // Only the URL is set: this query takes its answer from the reply's string, and the region, if
  // there is one, carries grants instead of a value.
  TScriptedAnswer registered;
  registered.url = "file:///gm-client/registered.ttf";
  cases.push_back(
      {"CopyORVRegistrationInfo", kGMGetORVRegistrationInfoForFontRequestId,
       [](const TCoreGlyphmill& g) {
         // The option has its top bit set and four different bytes, so a value cut short,
         // sign-extended or swapped on the way would not match in the check.
         return PVAdopt<const void>(g.CopyORVRegistrationInfo(MakeURL(kFontA).get(), 0xDEADBEEF));
       },
       [](const TGlyphmillVT& vt) {
         return PVAdopt<const void>(vt.CopyORVRegistrationInfo(MakeURL(kFontA).get(), 0xDEADBEEF));
       },
       [](const TRecordedRequest& r) {
         EXPECT_EQ(r.option, 0xDEADBEEFu);
         ExpectOneRegionRequest(r, kFontA, {"/gm-client/fonts/a.ttf", "/gm-client/fonts"});
       },
       registered,
       [](const void* value) {
         return PVEqual(value, MakeURL("file:///gm-client/registered.ttf").get());
       }});
  auto bookmarks = [] {
    auto one = MakeData("bookmark one");
    // The explicit length of 9 counts "two", the zero byte and "bytes". Without it the string
    // would end at the zero, and the test could not show that bookmark data travels by length.
    auto two = MakeData(std::string("two\0bytes", 9));
    return MakeArray({one.get(), two.get()});
  };
  cases.push_back({"CopyResolvedURLs", kGMResolveBookmarksRequestId,
                   [bookmarks](const TCoreGlyphmill& g) {
                     return PVAdopt(g.CopyResolvedURLs(bookmarks().get()));
                   },
                   [bookmarks](const TGlyphmillVT& vt) {
                     return PVAdopt(vt.CopyResolvedURLs(bookmarks().get()));
                   },
                   [bookmarks](const TRecordedRequest& r) {
                     // One region only: bookmarks are opaque data to the client, so no paths are
                     // granted along with them.
                     ASSERT_EQ(r.regions.size(), 1u);
                     EXPECT_EQ(r.regionSizes[0], Rounded(r.regionCounts[0]));
                     EXPECT_TRUE(PVEqual(ResurrectBytes(r.regions[0]).get(), bookmarks().get()));
                   },
                   ValueAnswer(), IsValueAnswer});
  TScriptedAnswer resolved;
  resolved.url = "file:///gm-client/found.ttf";
  cases.push_back({"CopyResolvedURL", kGMResolveBookmarkRequestId,
                   [](const TCoreGlyphmill& g) {
                     return PVAdopt<const void>(g.CopyResolvedURL(MakeData("bookmark").get()));
                   },
                   [](const TGlyphmillVT& vt) {
                     return PVAdopt<const void>(vt.CopyResolvedURL(MakeData("bookmark").get()));
                   },
                   [](const TRecordedRequest& r) {
                     // The region holds the flattened bookmark itself, not an array with one
                     // element.
                     ASSERT_EQ(r.regions.size(), 1u);
                     EXPECT_TRUE(
                         PVEqual(ResurrectBytes(r.regions[0]).get(), MakeData("bookmark").get()));
                   },
                   resolved,
                   [](const void* value) {
                     return PVEqual(value, MakeURL("file:///gm-client/found.ttf").get());
                   }});
  return cases;
}

TEST_F(ClientTest, EachQuerySendsItsRequestAndReturnsTheAnswer) {
  for (const TRequestCase& c : RequestCases()) {
    // Each case runs by both routes, and the routes must differ in nothing but the service the
    // request reaches.
    for (const bool throughTable : {false, true}) {
      SCOPED_TRACE(std::string(c.label) +
                   (throughTable ? " through the table" : " on a TGlyphmill"));
      worker.Clear();
      worker.SetScript([&](const TRecordedRequest&) { return c.answer; });
      PVRef<const void> result;
      if (throughTable) {
        result = c.onTable(*GetGlyphmillVT());
      } else {
        const TGlyphmill glyphmill;
        result = c.onObject(glyphmill);
      }
      // Checked before the request, so a wrong answer is reported even if the fatal count check
      // below ends the test.
      EXPECT_TRUE(c.isAnswer(result.get()));
      const auto requests = worker.Requests();
      // Must be fatal, since requests[0] is read next. It also shows that a successful query asks
      // once.
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].id, c.id);
      // Requests made through the table arrive at the secondary service, those of a TGlyphmill at
      // the primary one.
      EXPECT_EQ(requests[0].secondary, throughTable);
      c.check(requests[0]);
    }
  }
}

TEST_F(ClientTest, QueriesSendTheAbsoluteFormOfARelativeURL) {
  PVRef<const PVURL> base = MakeURL("file:///gm-client/base/");
  // The URL's own string is just "sub/c.ttf", which would mean nothing to the worker without the
  // base.
  PVRef<const PVURL> relative = MakeURL("sub/c.ttf", base.get());
  worker.SetScript([](const TRecordedRequest&) { return ValueAnswer(); });
  {
    const TGlyphmill glyphmill;
    PVRef<const void> answer = PVAdopt(glyphmill.CopyRegistrationInfo(relative.get()));
    EXPECT_TRUE(IsValueAnswer(answer.get()));
    // In an array the URL is flattened, so here the absolute form is looked for in the blob's
    // paths.
    PVRef<const PVArray> urls = MakeArray({relative.get()});
    answer = PVAdopt(glyphmill.CopyRegistrationInfo(urls.get()));
  }
  const auto requests = worker.Requests();
  ASSERT_EQ(requests.size(), 2u);
  ExpectOneRegionRequest(requests[0], "file:///gm-client/base/sub/c.ttf",
                         {"/gm-client/base/sub/c.ttf", "/gm-client/base/sub"});
  ASSERT_EQ(requests[1].regions.size(), 2u);
  EXPECT_EQ(BlobPaths(requests[1].regions[1]),
            (std::vector<std::string>{"/gm-client/base/sub/c.ttf", "/gm-client/base/sub"}));
}

// ---- When a query answers null ----

TEST_F(ClientTest, URLQueriesSendNothingForAURLThatCannotTravelWhole) {
  using TURLQuery = std::function<const void*(const TCoreGlyphmill&, const PVURL*)>;
  const TURLQuery queries[] = {
      [](const TCoreGlyphmill& g, const PVURL* u) { return g.CopyDirectoryInfo(u); },
      [](const TCoreGlyphmill& g, const PVURL* u) { return g.CopyRegistrationInfo(u); },
      [](const TCoreGlyphmill& g, const PVURL* u) -> const void* {
        return g.CopyORVRegistrationInfo(u, 0);
      },
  };
  // The prefix has 8 bytes, so the 2047-byte case adds 2039 letters. With its closing zero that
  // URL fills the 2048 bytes of kGMURLBufferSize exactly, and one more letter makes it too long to
  // send.
  const std::string prefix = "file:///";
  struct {
    const char* label;
    PVRef<const PVURL> url;
    bool sent;
  } cases[] = {
      {"null", PVRef<const PVURL>(), false},
      {"empty byte form", MakeURL(""), false},
      {"2048 bytes", MakeURL(prefix + std::string(2048 - prefix.size(), 'a')), false},
      {"4000 bytes", MakeURL(prefix + std::string(4000 - prefix.size(), 'a')), false},
      {"2047 bytes", MakeURL(prefix + std::string(2047 - prefix.size(), 'a')), true},
      // Relative to a relative base: no absolute form to send.
      {"no absolute form", MakeURL("c.ttf", MakeURL("fonts/").get()), false},
  };
  // One script serves all three queries: the first two read the region as a value, and the
  // registration query reads the URL.
  worker.SetScript([](const TRecordedRequest&) {
    TScriptedAnswer answer = ValueAnswer();
    answer.url = kFontB;  // for the registration reply, whose region is a blob
    return answer;
  });
  for (const auto& c : cases) {
    if (std::string(c.label) != "null") {
      // Makes sure the URL could be built at all. Otherwise an over-long case would repeat the
      // null case and pass without testing the length.
      ASSERT_NE(c.url.get(), nullptr) << c.label;
    }
    for (const TURLQuery& query : queries) {
      SCOPED_TRACE(c.label);
      // Clear drops the recorded requests but leaves the script in place, so the script set before
      // the loops keeps answering.
      worker.Clear();
      TPVLogCapture log;  // the registration reply's region is no blob here
      {
        const TGlyphmill glyphmill;
        PVRef<const void> answer = PVAdopt(query(glyphmill, c.url.get()));
        EXPECT_EQ(answer.get() != nullptr, c.sent);
      }
      const auto requests = worker.Requests();
      ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
      if (c.sent) {
        // For the longest URL this shows that all 2047 bytes arrived, with none cut off to fit the
        // buffer.
        EXPECT_EQ(requests[0].string, PVStringGetCStringPtr(PVURLGetString(c.url.get())));
      }
    }
  }
}

// Every query, on an object, with the worker answering as a case says.
std::vector<std::pair<const char*, std::function<const void*(const TCoreGlyphmill&)>>>
AllQueries() {
  // Each callable returns a reference the caller owns and must adopt. The argument objects are
  // temporaries that live until the call is over. The retrying overload is left out, because the
  // tests that loop over this list expect at most one request per query.
  return {
      {"CopyDirectoryInfo",
       [](const TCoreGlyphmill& g) { return g.CopyDirectoryInfo(MakeURL(kDirectory).get()); }},
      {"CopyRegistrationInfo(url)",
       [](const TCoreGlyphmill& g) { return g.CopyRegistrationInfo(MakeURL(kFontA).get()); }},
      {"CopyRegistrationInfo(array)",
       [](const TCoreGlyphmill& g) {
         auto a = MakeURL(kFontA);
         return g.CopyRegistrationInfo(MakeArray({a.get()}).get());
       }},
      {"CopyDomainInfo",
       [](const TCoreGlyphmill& g) { return g.CopyDomainInfo(kPVUserDomainMask, true); }},
      {"CopyORVRegistrationInfo",
       [](const TCoreGlyphmill& g) -> const void* {
         return g.CopyORVRegistrationInfo(MakeURL(kFontA).get(), 1);
       }},
      {"CopyResolvedURLs",
       [](const TCoreGlyphmill& g) {
         auto d = MakeData("b");
         return g.CopyResolvedURLs(MakeArray({d.get()}).get());
       }},
      {"CopyResolvedURL",
       [](const TCoreGlyphmill& g) -> const void* {
         return g.CopyResolvedURL(MakeData("b").get());
       }},
  };
}

TScript Always(TScriptedAnswer answer) {
  // Captures a copy of the answer, so the script stays valid after the argument is gone.
  return [answer](const TRecordedRequest&) { return answer; };
}

TEST_F(ClientTest, EveryQueryAnswersNullForAFailedOrEmptyAnswer) {
  TScriptedAnswer dropped;
  // The worker takes the request and sends no reply, unlike an error reply, which does arrive.
  dropped.kind = EKind::kDrop;
  TScriptedAnswer emptyURL;  // status 0, an empty string, no region
  TScriptedAnswer corrupted =
      TScriptedAnswer::Region(std::string("\x00\x00\x00\x08\x00\x00\x00\x05", 8));
  struct {
    const char* label;
    TScript script;
  } cases[] = {
      {"error reply", Always(TScriptedAnswer::Error(5))},
      {"negative error reply", Always(TScriptedAnswer::Error(-1))},
      {"no answer", Always(dropped)},
      {"status 0, no region and no string", Always(emptyURL)},
      {"corrupted stream", Always(corrupted)},
      // The bookmark reply carries its own code; the others get an error reply.
      {"a URL under a non-zero code",
       [](const TRecordedRequest& r) {
         // The URL below is well formed, so a null answer from the bookmark query shows that a
         // non-zero code outweighs the string.
         if (r.id != kGMResolveBookmarkRequestId) return TScriptedAnswer::Error(5);
         TScriptedAnswer answer;
         answer.code = 5;
         answer.url = kFontB;
         return answer;
       }},
  };
  for (const auto& c : cases) {
    worker.SetScript(c.script);
    for (const auto& [label, query] : AllQueries()) {
      SCOPED_TRACE(std::string(c.label) + ": " + label);
      worker.Clear();
      TPVLogCapture log;
      {
        const TGlyphmill glyphmill;
        PVRef<const void> answer = PVAdopt(query(glyphmill));
        EXPECT_EQ(answer.get(), nullptr);
      }
      // Exactly one request: the query did reach the worker, so the null comes from the reply, and
      // a failure leads to no second attempt.
      EXPECT_EQ(worker.Requests().size(), 1u);
    }
  }
}

TEST_F(ClientTest, ACorruptedReplyStreamIsNoAnswerAndIsLoggedOnce) {
  // A dictionary that claims two pairs and holds one: the damage leaves a fallback value,
  // which must not pass for an answer.
  PVRef<const PVDictionary> one = MakeAnswer("yes");
  std::string stream = GMFlattenForTesting(one.get());
  // Guards the write to index 7 below.
  ASSERT_GE(stream.size(), 8u);
  // The dictionary has one pair, so a count of 2 makes the reader run out of data in the middle of
  // a stream that is otherwise well formed.
  stream[7] = 2;  // the pair count
  worker.SetScript([&](const TRecordedRequest&) { return TScriptedAnswer::Region(stream); });
  TPVLogCapture log;
  const TGlyphmill glyphmill;
  PVRef<const void> answer = PVAdopt(glyphmill.CopyRegistrationInfo(MakeURL(kFontA).get()));
  EXPECT_EQ(answer.get(), nullptr);
  EXPECT_EQ(log.SystemMessages().size(), 1u);
}

// In a process that may use no randomness of the kernel (the crypto library would abort it),
// every query, the retrying one included, answers null with one line in the platform log and
// sends nothing; the process goes on.
TEST_F(ClientTest, WithoutRandomnessEveryQueryFailsWithOneLogLineAndNothingAborts) {
  // The worker would answer with a value, so a null in the child cannot be put down to the reply.
  worker.SetScript([](const TRecordedRequest&) { return ValueAnswer(); });
  // The denial cannot be undone for the tests that follow, so it is confined to a child process.
  // The worker's threads stay in the parent, which is also where a request sent by the child would
  // be recorded.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Status 2 means that the denial could not be set up, as opposed to 1 for a query that went
    // wrong.
    if (!DenyRandomnessForTesting()) _exit(2);
    // Assertions that fail in the child would be recorded in the child's memory only. Failures are
    // counted here instead and reach the parent as the exit status.
    int wrong = 0;
    const TGlyphmill glyphmill;
    auto queries = AllQueries();
    // Two URLs, yet one log line is expected as for the others: going on URL by URL after the
    // failed whole request must not add lines.
    queries.push_back({"retrying CopyRegistrationInfo", [](const TCoreGlyphmill& g) {
                         auto a = MakeURL(kFontA);
                         auto b = MakeURL(kFontB);
                         return g.CopyRegistrationInfo(MakeArray({a.get(), b.get()}).get(),
                                                       retry_t());
                       }});
    for (const auto& [label, query] : queries) {
      // A new capture for each query, so the count of lines starts from nothing each time.
      TPVLogCapture log;
      PVRef<const void> answer = PVAdopt(query(glyphmill));
      const auto lines = log.PlatformMessages();
      const bool logged =
          lines.size() == 1 &&
          lines[0].find("no randomness for the crypto library") != std::string::npos;
      if (answer || !logged || !log.SystemMessages().empty()) {
        std::fprintf(stderr, "%s: %s, %zu log lines\n", label, answer ? "an answer" : "null",
                     lines.size());
        ++wrong;
      }
    }
    // Ends the child without returning into GoogleTest, which would run the remaining tests a
    // second time, and without the exit handlers inherited from the parent.
    _exit(wrong == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An abort ends the child by a signal, so WIFEXITED is false and the signal number is printed.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read in the parent, whose worker would have recorded anything the child sent.
  EXPECT_TRUE(worker.Requests().empty());
}

TEST_F(ClientTest, APlainCoreObjectSendsNothing) {
  const TCoreGlyphmill core;
  // The base class reports port 0, and with it the queries below return null without sending.
  EXPECT_EQ(core.GetServerPort(), 0u);
  for (const auto& [label, query] : AllQueries()) {
    SCOPED_TRACE(label);
    PVRef<const void> answer = PVAdopt(query(core));
    EXPECT_EQ(answer.get(), nullptr);
  }
  // The retry_t argument selects the retrying overload, which must not turn to single requests
  // here either.
  PVRef<const void> answer = PVAdopt(core.CopyRegistrationInfo(nullptr, retry_t()));
  EXPECT_EQ(answer.get(), nullptr);
  EXPECT_TRUE(worker.Requests().empty());
}

TEST_F(ClientTest, ANullArrayIsStillSent) {
  worker.SetScript([](const TRecordedRequest&) { return ValueAnswer(); });
  const TGlyphmill glyphmill;
  // The cast picks the array overload; a bare nullptr would fit the URL overload as well.
  PVRef<const void> answer =
      PVAdopt(glyphmill.CopyRegistrationInfo(static_cast<const PVArray*>(nullptr)));
  EXPECT_TRUE(IsValueAnswer(answer.get()));
  const auto requests = worker.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].id, kGMGetRegistrationInfoForFontsRequestId);
  ASSERT_EQ(requests[0].regions.size(), 2u);
  EXPECT_EQ(requests[0].regionCounts[1], 0u);  // no extension region
}

// ---- The retrying overload ----

// Fails the whole-array request and the single requests for the URLs in failing; answers each
// other single request with the URL's string and the number of the request.
TScript RetryScript(std::set<std::string> failing) {
  // Copying the script copies the shared pointer, so all copies advance one count. It is atomic
  // because the worker may serve requests on more than one thread.
  auto counter = std::make_shared<std::atomic<int>>(0);
  return [failing, counter](const TRecordedRequest& r) {
    // Numbers start at 1 and failed requests use one up too. The whole-array request takes 1, so
    // the first single request is answered with "#2".
    const int n = ++*counter;
    if (r.id == kGMGetRegistrationInfoForFontsRequestId || failing.count(r.string))
      return TScriptedAnswer::Error(7);
    return TScriptedAnswer::Region(
        GMFlattenForTesting(MakeAnswer(r.string + " #" + std::to_string(n)).get()));
  };
}

TEST_F(ClientTest, RetryingAsksURLByURLAfterTheWholeArrayFails) {
  auto a = MakeURL("file:///gm-client/r/1.ttf");
  auto b = MakeURL("file:///gm-client/r/2.ttf");
  auto c = MakeURL("file:///gm-client/r/3.ttf");
  worker.SetScript(RetryScript({"file:///gm-client/r/2.ttf"}));
  const TGlyphmill glyphmill;
  PVRef<const void> result = PVAdopt(
      glyphmill.CopyRegistrationInfo(MakeArray({a.get(), b.get(), c.get()}).get(), retry_t()));
  // Fatal, because the cast below is valid only for a dictionary.
  ASSERT_EQ(PVGetTypeID(result.get()), PVDictionaryGetTypeID());
  const auto* answers = static_cast<const PVDictionary*>(result.get());
  EXPECT_EQ(PVDictionaryGetCount(answers), 3);
  // The numbers trace the run: request 1 is the whole array and fails, 2 answers for 1.ttf, 3
  // fails for 2.ttf, and 4 answers for 3.ttf.
  EXPECT_TRUE(PVEqual(PVDictionaryGetValue(answers, a.get()),
                      MakeAnswer("file:///gm-client/r/1.ttf #2").get()));
  // A URL whose own request failed keeps its place in the result, with the marker string as its
  // value.
  EXPECT_TRUE(PVEqual(PVDictionaryGetValue(answers, b.get()), MakeString("Failure").get()));
  EXPECT_TRUE(PVEqual(PVDictionaryGetValue(answers, c.get()),
                      MakeAnswer("file:///gm-client/r/3.ttf #4").get()));
  const auto requests = worker.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].id, kGMGetRegistrationInfoForFontsRequestId);
  // The index serves as the file number as well, so this checks that the single requests follow
  // the order of the array.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(requests[i].id, kGMGetRegistrationInfoForFontRequestId);
    EXPECT_EQ(requests[i].string, "file:///gm-client/r/" + std::to_string(i) + ".ttf");
  }
}

TEST_F(ClientTest, RetryingKeepsTheFirstAnswerOfAURLListedTwice) {
  auto a = MakeURL("file:///gm-client/r/1.ttf");
  // A separate object with the same content, so the two entries meet as one key by equality, not
  // by identity.
  auto again = MakeURL("file:///gm-client/r/1.ttf");
  auto b = MakeURL("file:///gm-client/r/2.ttf");
  worker.SetScript(RetryScript({}));
  const TGlyphmill glyphmill;
  PVRef<const void> result = PVAdopt(
      glyphmill.CopyRegistrationInfo(MakeArray({a.get(), again.get(), b.get()}).get(), retry_t()));
  ASSERT_EQ(PVGetTypeID(result.get()), PVDictionaryGetTypeID());
  const auto* answers = static_cast<const PVDictionary*>(result.get());
  EXPECT_EQ(PVDictionaryGetCount(answers), 2);
  // The first entry was answered with "#2" and its repeat with "#3"; the later answer does not
  // replace the earlier one.
  EXPECT_TRUE(PVEqual(PVDictionaryGetValue(answers, a.get()),
                      MakeAnswer("file:///gm-client/r/1.ttf #2").get()));
  // The repeated URL is still asked for: one request for the array and three for its entries.
  EXPECT_EQ(worker.Requests().size(), 4u);
}

TEST_F(ClientTest, RetryingReturnsNullForAnEmptyArrayAndTheWholeAnswerWhenThereIsOne) {
  worker.SetScript(RetryScript({}));
  const TGlyphmill glyphmill;
  PVRef<const void> result =
      PVAdopt(glyphmill.CopyRegistrationInfo(MakeArray({}).get(), retry_t()));
  // With no URLs to ask for one by one, the result is null and not an empty dictionary.
  EXPECT_EQ(result.get(), nullptr);
  result = PVAdopt(glyphmill.CopyRegistrationInfo(nullptr, retry_t()));
  EXPECT_EQ(result.get(), nullptr);
  // One request for the empty array and one for the null one; both go out as whole-array requests
  // before the overload gives up.
  EXPECT_EQ(worker.Requests().size(), 2u);

  worker.Clear();
  worker.SetScript([](const TRecordedRequest&) { return ValueAnswer(); });
  auto a = MakeURL(kFontA);
  result = PVAdopt(glyphmill.CopyRegistrationInfo(MakeArray({a.get()}).get(), retry_t()));
  // A whole answer is handed back as it came, not wrapped in a dictionary keyed by URL.
  EXPECT_TRUE(IsValueAnswer(result.get()));
  EXPECT_EQ(worker.Requests().size(), 1u);
}

TEST_F(ClientTest, TheTableNeverRetries) {
  // Single requests would succeed under this script, so the null and the lone request show that
  // none was made.
  worker.SetScript(RetryScript({}));
  auto a = MakeURL(kFontA);
  PVRef<const void> result =
      PVAdopt(GetGlyphmillVT()->CopyRegistrationInfoForArray(MakeArray({a.get()}).get()));
  EXPECT_EQ(result.get(), nullptr);
  EXPECT_EQ(worker.Requests().size(), 1u);
}

// ---- The registration reply's grants ----

class TTemporaryDirectory {
 public:
  TTemporaryDirectory() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/gm-client-XXXXXX";
    // mkdtemp writes the chosen name over the X's in the buffer itself, so pattern holds the real
    // path afterwards. On failure fPath stays empty.
    if (mkdtemp(pattern.data())) fPath = pattern;
  }
  ~TTemporaryDirectory() {
    // The overload with an error code reports failure without throwing, as a destructor must not
    // let an exception out.
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
  }
  const std::string& Path() const { return fPath; }

 private:
  std::string fPath;
};

// Builds a blob with one record: the record count, the length of the path field, the length of the
// token field, then the two fields. For "/gm-client/never", with 16 bytes, the path field is 18
// long, counting its two zeros; the token field counts one.
std::string BlobFor(const std::string& path) {
  char* token = nullptr;
  EXPECT_EQ(PVSandboxIssueToken(kPVSandboxClassFileRead, path.c_str(), &token), 0);
  // A null token becomes an empty string, since building a std::string from a null pointer is
  // undefined. The token was allocated by the call above and is freed here once copied.
  const std::string tokenText = token ? token : "";
  free(token);
  std::string blob(4, '\0');
  const uint32_t count = 1;
  const uint32_t pathLength = static_cast<uint32_t>(path.size() + 2);
  const uint32_t tokenLength = static_cast<uint32_t>(tokenText.size() + 1);
  std::memcpy(blob.data(), &count, 4);
  blob.append(reinterpret_cast<const char*>(&pathLength), 4);
  blob.append(reinterpret_cast<const char*>(&tokenLength), 4);
  blob += path + std::string(2, '\0') + tokenText + std::string(1, '\0');
  return blob;
}

TEST_F(ClientTest, TheRegistrationReplysGrantsComeIntoEffect) {
  TTemporaryDirectory directory;
  const std::string file = directory.Path() + "/granted.ttf";
  { std::ofstream(file) << "font"; }
  // The file exists but cannot be opened yet, so the open that succeeds further down must owe it
  // to the grant in the reply.
  ASSERT_LT(PVSandboxOpenForReading(file.c_str()), 0);
  TScriptedAnswer answer = TScriptedAnswer::Region(BlobFor(file));
  answer.url = "file://" + file;
  worker.SetScript([&](const TRecordedRequest&) { return answer; });
  // The client runs in the test process, so a grant it consumes takes effect for the test's own
  // open below.
  PVRef<const PVURL> url =
      PVAdopt(GetGlyphmillVT()->CopyORVRegistrationInfo(MakeURL(kFontA).get(), 0));
  EXPECT_TRUE(PVEqual(url.get(), MakeURL(answer.url).get()));
  const int fd = PVSandboxOpenForReading(file.c_str());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(ClientTest, TheRegistrationURLStaysWhenItsBlobCannotBeConsumed) {
  std::string blob = BlobFor("/gm-client/never");
  // The last byte is the token's closing zero, so size() - 2 is its last character. Flipping one
  // bit there leaves all lengths intact: the blob still decodes, and only consuming it fails.
  blob[blob.size() - 2] ^= 1;  // the token no longer verifies
  TScriptedAnswer answer = TScriptedAnswer::Region(blob);
  answer.url = "file:///gm-client/registered.ttf";
  worker.SetScript([&](const TRecordedRequest&) { return answer; });
  TPVLogCapture log;
  PVRef<const PVURL> url =
      PVAdopt(GetGlyphmillVT()->CopyORVRegistrationInfo(MakeURL(kFontA).get(), 0));
  // The grants are an addition to the answer: failing to consume them is logged, and the URL is
  // returned all the same.
  EXPECT_TRUE(PVEqual(url.get(), MakeURL(answer.url).get()));
  const auto messages = log.PlatformMessages();
  ASSERT_FALSE(messages.empty());
  // Records are numbered from 0, so "0 of 1" is the only record of this blob.
  EXPECT_EQ(messages.back(), "failed consuming extension 0 of 1");
}

// ---- The locks ----

TEST_F(ClientTest, TableCallsRunOneAtATime) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> sequence{0};
  // The first call's answer is counted when the worker gives it, before the reply leaves: once
  // the call has returned and unlocked, the second request may arrive before the first thread
  // runs again, so a count taken there would race with it.
  std::atomic<int> firstAnswered{-1};
  // -1 stands for "has not happened". A correct run leaves 0 in firstAnswered and 1 here.
  std::atomic<int> secondArrived{-1};
  worker.SetScript([&](const TRecordedRequest& r) {
    if (r.string == kFontA) {
      // Keeps the first call waiting for its reply, and so inside the table's lock, until the test
      // sets the promise.
      released.wait();
      firstAnswered = sequence++;
    } else {
      secondArrived = sequence++;
    }
    return ValueAnswer();
  });
  std::thread first([&] {
    PVRef<const void> answer =
        PVAdopt(GetGlyphmillVT()->CopyRegistrationInfo(MakeURL(kFontA).get()));
  });
  // The second thread starts only after the first request has arrived, which makes certain which
  // of the two calls holds the lock.
  ASSERT_TRUE(worker.WaitForRequests(1, 10000));
  std::thread second([&] {
    PVRef<const void> answer =
        PVAdopt(GetGlyphmillVT()->CopyRegistrationInfo(MakeURL(kFontB).get()));
  });
  // Were the second call not held back, its request would reach the worker's other thread now.
  EXPECT_FALSE(worker.WaitForRequests(2, 300));
  // Comes after the check above: released earlier, the first call could finish and let the second
  // through in time to be counted.
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(worker.Requests().size(), 2u);
  EXPECT_LT(firstAnswered.load(), secondArrived.load());
}

TEST_F(ClientTest, ATableCallDoesNotWaitForATGlyphmill) {
  worker.SetScript([](const TRecordedRequest&) { return ValueAnswer(); });
  // Stays alive until the test ends, so the table call below runs entirely while this object
  // exists.
  const TGlyphmill held;
  // Shared with the thread, which is detached and may outlive this function; a promise on the
  // stack could be gone when it sets the value.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = done->get_future();
  std::thread([done] {
    PVRef<const void> answer =
        PVAdopt(GetGlyphmillVT()->CopyRegistrationInfo(MakeURL(kFontA).get()));
    done->set_value(IsValueAnswer(answer.get()));
  }).detach();  // should it hang, the test fails rather than waits for ever
  // The thread may still be ending when this returns. The polling in TearDown allows for that.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(answered.get());
}

// ---- The domain list ----

using pvbase::TScopedEnvironment;

TEST_F(ClientTest, TheDomainQueryGrantsEachDomainsFontsDirectory) {
  TTemporaryDirectory home;
  // Declared after the directory and so destroyed before it: the variable is restored while the
  // directory still exists. It makes the user domain a known path.
  TScopedEnvironment data("XDG_DATA_HOME", home.Path());
  worker.SetScript([](const TRecordedRequest&) { return ValueAnswer(); });
  // A mask is a sum of domains, and the paths are listed in the order user, local, system, each
  // Fonts folder before its parent. Nothing creates Fonts under the temporary home, so a folder is
  // granted whether it exists or not. The network domain and a mask of 0 yield no paths.
  struct {
    unsigned long mask;
    bool flag;
    std::vector<std::string> paths;
  } cases[] = {
      {kPVUserDomainMask, false, {home.Path() + "/Fonts", home.Path()}},
      {kPVUserDomainMask | kPVLocalDomainMask | kPVSystemDomainMask,
       true,
       {home.Path() + "/Fonts", home.Path(), "/usr/local/share/Fonts", "/usr/local/share",
        "/usr/share/Fonts", "/usr/share"}},
      {0x100000000ul | kPVLocalDomainMask, true, {"/usr/local/share/Fonts", "/usr/local/share"}},
      {kPVNetworkDomainMask, true, {}},
      {0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    worker.Clear();
    PVRef<const void> answer = PVAdopt(GetGlyphmillVT()->CopyDomainInfo(c.mask, c.flag));
    EXPECT_TRUE(IsValueAnswer(answer.get()));
    const auto requests = worker.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].id, kGMGetDomainInfoRequestId);
    // The request carries 32 bits of the mask: 0x100000000 plus the local bit arrives as the local
    // bit alone.
    EXPECT_EQ(requests[0].mask, static_cast<uint32_t>(c.mask));
    EXPECT_EQ(requests[0].flag, c.flag ? 1u : 0u);
    ASSERT_EQ(requests[0].regions.size(), 1u);
    // Without paths the region is still part of the request, but empty: its size is 0 and not one
    // page.
    if (c.paths.empty()) {
      EXPECT_EQ(requests[0].regionCounts[0], 0u);
      EXPECT_EQ(requests[0].regionSizes[0], 0u);
    } else {
      EXPECT_EQ(BlobPaths(requests[0].regions[0]), c.paths);
    }
  }
}

}  // namespace
