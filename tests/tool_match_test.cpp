// glyphmill match and glyphmill list PATTERN against fontconfig's own fc-match and fc-list, run
// with the same private configuration over the same fonts (the installed ones, the fixtures in
// a <dir> of the configuration, and one in ~/.fonts). One worker serves the suite on a private
// runtime directory and is ended by its process id; the tool is run with --no-spawn.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/worker_process.h"
#include "tools/tool_test_support.h"
#include "worker/parsing/worker_test_support.h"

namespace {

namespace fs = std::filesystem;

// Standard output of a program found on PATH, run with this process's environment.
std::string RunProgram(std::vector<std::string> words) {
  // Close-on-exec keeps both pipe ends out of the child. The copy made on descriptor 1 below loses
  // that flag, so it is the one write end the program holds. If no pipe can be made the result is
  // empty text, as for a program that does not start.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not be changed between here and the
  // spawn. Taking it by value gives the writable characters argv needs.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own write end has to go before the read loop: while it is open, read never
  // reports the end and the loop would wait for ever.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // The output is read to its end before waitpid, because a program that writes more than the pipe
  // holds blocks until someone reads. When the spawn failed the loop is skipped and text stays
  // empty.
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, n);
  close(out[0]);
  // The child is reaped but its exit status is dropped, so callers can tell a failed program only
  // by its output.
  if (spawned == 0) waitpid(pid, nullptr, 0);
  return text;
}

// Runs one command of the tool and returns its standard output alone. Tests that look at the
// status or at standard error call RunPipeline themselves and pass --no-spawn where they need it.
std::string Tool(std::vector<std::string> arguments) {
  arguments.push_back("--no-spawn");
  return gmtooltest::RunPipeline({arguments}, "").out;
}

// The lines of text in byte order: fc-list's order is its hash table's.
std::string Sorted(const std::string& text) {
  // Duplicate lines are kept, so a face listed twice by one side still shows as a difference. Each
  // line gets a newline, even a last one that had none: "b\na" becomes "a\nb\n", and empty text
  // stays empty.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += line + "\n";
  return sorted;
}

// Splits at runs of white space: "family style file" gives three words and "" gives none, which is
// how the list test runs a pattern without elements.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The tests share one directory, one worker and this process's environment, all made once for the
// suite. An empty sBase means that the setup did not take place, and SetUp turns that into a skip.
class ToolMatch : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves sBase empty and sWorker null. SetUp, which runs before each test,
    // works out the reason and reports it.
    if (WorkerFixtureDirectory().empty() || access("/usr/bin/fc-match", X_OK) != 0 ||
        access("/usr/bin/fc-list", X_OK) != 0)
      return;
    std::string base = (fs::temp_directory_path() / "gm-match-XXXXXX").string();
    // mkdtemp replaces the X characters in place. sBase is assigned only after it succeeded, so
    // the teardown has no path to remove when no directory was made.
    if (!mkdtemp(base.data())) return;
    sBase = base;
    fs::create_directories(sBase + "/run");
    // create_directories leaves the mode to the umask, so it is set to the owner's bits here. The
    // tool and the worker refuse a runtime directory with a mode such as 0777.
    fs::permissions(sBase + "/run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(sBase + "/home/.fonts");
    fs::create_directories(sBase + "/configured");
    for (const char* name :
         {"sans.ttf", "collection.ttc", "variable.ttf", "serif-bold.otf", "sans.woff"}) {
      fs::copy_file(WorkerFixture(name), sBase + "/configured/" + name);
    }
    fs::copy_file(WorkerFixture("sans.ttf"), sBase + "/home/.fonts/home-sans.ttf");
    // The stream is a temporary that is closed at the end of this statement, so the configuration
    // is complete on disk before any program reads it.
    std::ofstream(sBase + "/fonts.conf")
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
        << "<fontconfig>\n"
        << "  <dir>/usr/share/fonts</dir>\n  <dir>/usr/local/share/fonts</dir>\n"
        << "  <dir prefix=\"xdg\">fonts</dir>\n  <dir>~/.fonts</dir>\n"
        << "  <dir>" << sBase << "/configured</dir>\n"
        << "  <cachedir>" << sBase << "/fontconfig-cache</cachedir>\n"
        << "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n"
        << "</fontconfig>\n";
    // These variables are set before the worker is created and before the first RunProgram, which
    // hands environ to fc-match and fc-list. With a different configuration on one side the lists
    // of fonts would differ and the comparisons would mean nothing.
    setenv("FONTCONFIG_FILE", (sBase + "/fonts.conf").c_str(), 1);
    setenv("HOME", (sBase + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (sBase + "/home/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (sBase + "/home/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (sBase + "/home/config").c_str(), 1);
    setenv("GLYPHMILL_RUNTIME_DIR", (sBase + "/run").c_str(), 1);
    sWorker =
        std::make_unique<worker_test::TWorkerProcess>(sBase + "/run", sBase + "/worker.stderr");
  }
  static void TearDownTestSuite() {
    // The worker goes first, since its runtime directory and its error log lie in the directory
    // removed next.
    sWorker.reset();
    std::error_code ignored;
    if (!sBase.empty()) fs::remove_all(sBase, ignored);
    sBase.clear();
  }
  void SetUp() override {
    if (WorkerFixtureDirectory().empty())
      GTEST_SKIP() << "python3 with fontTools is needed for the fixtures";
    if (sBase.empty()) GTEST_SKIP() << "fc-match is not installed (fontconfig)";
    // A fatal failure in SetUp keeps the test body from running, so a worker that did not come up
    // is reported with its own standard error and not as wrong matches.
    ASSERT_TRUE(sWorker && sWorker->Pid() > 0) << worker_test::ReadFile(sBase + "/worker.stderr");
  }

  static std::string sBase;
  static std::unique_ptr<worker_test::TWorkerProcess> sWorker;
};
std::string ToolMatch::sBase;
std::unique_ptr<worker_test::TWorkerProcess> ToolMatch::sWorker;

// Generic families, names that exist and one that does not, weights, slants, widths,
// languages, spacing, coverage, formats and variable fonts.
const char* const kMatchPatterns[] = {
    "sans-serif", "serif", "monospace", "sans", "mono", "cursive", "system-ui", "emoji",
    "DejaVu Sans", "DejaVu Serif:bold", "DejaVu Sans Mono:italic", "Mill Sans", "Mill Sans:bold",
    "Mill Sans:italic", "Mill Serif", "Mill Flex", "Mill Flex:weight=0", "Mill Flex:bold",
    "Mill Flex:width=75", "No Such Family", "No Such Family:bold", ":weight=200", ":weight=50",
    ":weight=light", ":slant=100", "sans-serif:weight=200:slant=100", "serif:slant=110",
    ":lang=ja", "monospace:lang=ja", ":lang=ar", ":lang=en-gb", "serif:lang=el", ":lang=ru",
    ":spacing=mono", ":spacing=proportional", ":charset=3c8", ":charset=6f22", ":width=75",
    "sans-serif:condensed", ":fontformat=CFF", ":variable=true", "Mill Sans:lang=fr",
};

// The plain match is required to be non-empty first: if fc-match printed nothing, an equally
// silent tool would count as agreeing.
TEST_F(ToolMatch, MatchAndItsFallbackListAgreeWithFcMatch) {
  for (const char* pattern : kMatchPatterns) {
    SCOPED_TRACE(pattern);
    const std::string expected = RunProgram({"fc-match", pattern});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Tool({"match", pattern}), expected);
    EXPECT_EQ(Tool({"match", "--sort", pattern}), RunProgram({"fc-match", "-s", pattern}));
  }
  // Every face in order, elements printed as a pattern, and a format of fontconfig's.
  for (const char* pattern : {"serif", "Mill Sans:bold", ":lang=ar"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(Tool({"match", "--all", pattern}), RunProgram({"fc-match", "-a", pattern}));
    EXPECT_EQ(Tool({"match", pattern, "family", "style", "weight"}),
              RunProgram({"fc-match", pattern, "family", "style", "weight"}));
    // The format ends in a real newline character, so each face gives one line such as "Mill
    // Sans|/path/file.ttf".
    EXPECT_EQ(Tool({"match", "-s", "-f", "%{family[0]}|%{file}\n", pattern}),
              RunProgram({"fc-match", "-s", "-f", "%{family[0]}|%{file}\n", pattern}));
  }
}

// Some of these may match nothing, "No Such Family" for one. Empty output on both sides therefore
// counts as agreement in the list test.
const char* const kListPatterns[] = {
    ":", ":lang=ar", ":lang=en", ":lang=en-gb", ":lang=ja", ":spacing=mono", ":spacing=100",
    ":weight=bold", ":weight=200:slant=0", ":slant=100", "family=Mill Sans:style=Bold",
    "Mill Sans", "DejaVu Sans", "Mill Flex", ":charset=3c8", ":variable=true", ":color=true",
    ":fontformat=CFF", ":fontformat=TrueType", ":outline=true", ":index=1", "No Such Family",
};

TEST_F(ToolMatch, PatternListsAgreeWithFcList) {
  for (const char* pattern : kListPatterns) {
    for (const std::string elements : {"", "family style file", "family", "file index weight"}) {
      SCOPED_TRACE(std::string(pattern) + " " + elements);
      // The two command lines grow in step, so both programs get the same pattern and the same
      // elements in the same order.
      std::vector<std::string> tool{"list", pattern}, peer{"fc-list", pattern};
      for (const std::string& element : Words(elements)) {
        tool.push_back(element);
        peer.push_back(element);
      }
      EXPECT_EQ(Sorted(Tool(tool)), Sorted(RunProgram(peer)));
    }
  }
  EXPECT_EQ(Sorted(Tool({"list", "-f", "%{family[0]}|%{file}\n", ":lang=en"})),
            Sorted(RunProgram({"fc-list", "-f", "%{family[0]}|%{file}\n", ":lang=en"})));
}

// The fonts of a <dir> of the configuration and of ~/.fonts are found.
TEST_F(ToolMatch, ListCoversTheConfiguredDirectoriesAndTheHomeFonts) {
  // The pattern ":" sets no condition, so every font found is listed and the two paths below must
  // be among them.
  const std::string files = Tool({"list", ":", "file"});
  EXPECT_NE(files.find(sBase + "/configured/serif-bold.otf"), std::string::npos) << files;
  EXPECT_NE(files.find(sBase + "/home/.fonts/home-sans.ttf"), std::string::npos) << files;
}

// The tool opens no font, nor fontconfig's cache of fonts: what it matches comes from the
// worker's answers alone.
TEST_F(ToolMatch, TheToolOpensNoFontFile) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = sBase + "/open.trace";
  // The tool is started by strace here, so --no-spawn is given by hand. With -f strace follows
  // child processes, and a worker started by the tool would add its own opens of font files to the
  // trace.
  RunProgram({"strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace, GLYPHMILL_TOOL,
              "match", "--no-spawn", "--sort", "Mill Sans:bold"});
  const std::string calls = worker_test::ReadFile(trace);
  if (calls.empty()) GTEST_SKIP() << "strace cannot trace processes here";
  // Proves that the trace caught the tool's opens at all. Without it a trace of something else
  // would pass the checks below, which look for what is absent.
  ASSERT_NE(calls.find("fonts.conf"), std::string::npos)
      << "the trace holds no open of the configuration";
  // strace prints a path in quotes, so the closing quote ties a suffix to the end of the name.
  // ".cache-" has no quote because a cache file's name goes on after it.
  for (const char* suffix : {".ttf\"", ".otf\"", ".ttc\"", ".woff\"", ".cache-"}) {
    EXPECT_EQ(calls.find(suffix), std::string::npos) << suffix << " opened:\n" << calls;
  }
}

TEST_F(ToolMatch, TextIsCoveredByTheFewestFacesInFallbackOrder) {
  // Latin and Greek in the first sans-serif face; a CJK ideograph in none of these fonts.
  const gmtooltest::TRun run =
      gmtooltest::RunPipeline({{"match", "--no-spawn", "--text", "aψ", "sans-serif"}}, "");
  EXPECT_EQ(run.stages[0].status, 0) << run.stages[0].err;
  EXPECT_EQ(run.out, RunProgram({"fc-match", "sans-serif"}));
  // The three bytes e6 bc a2 are U+6F22 in UTF-8. The uncovered character makes the status 1 and
  // gives an error line, while the face that covers "a" is still printed.
  const gmtooltest::TRun missing = gmtooltest::RunPipeline(
      {{"match", "--no-spawn", "--text", "a\xe6\xbc\xa2", "sans-serif"}}, "");
  EXPECT_EQ(missing.stages[0].status, 1);
  EXPECT_EQ(missing.stages[0].err, "glyphmill match: no font covers U+6F22\n");
  EXPECT_EQ(missing.out, RunProgram({"fc-match", "sans-serif"}));
}

// A usage error has status 2, apart from the status 1 of a question that was understood but could
// not be answered in full.
TEST_F(ToolMatch, BadPatternsAndOptionsAreUsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    std::string firstLine;
  } cases[] = {
      {{"match"}, "glyphmill match: which pattern?"},
      {{"match", "--sort", "--all", "serif"}, "glyphmill match: one of --sort, --all and --text"},
      {{"match", ":weight=heavy-ish"}, "glyphmill match: ':weight=heavy-ish' is no pattern"},
  };
  for (const Case& c : cases) {
    const gmtooltest::TRun run = gmtooltest::RunPipeline({c.arguments}, "");
    EXPECT_EQ(run.stages[0].status, 2);
    // One line, which says where help is.
    EXPECT_EQ(run.stages[0].err, c.firstLine + "; see 'glyphmill match --help'\n");
  }
}

}  // namespace

namespace {

// GM_VERSION is a string literal joined to its neighbours at compile time. The worker's line is
// checked by its start and one later part, since the versions of the libraries it names depend on
// the machine.
TEST(Versions, TheToolAndTheWorkerNameTheirVersions) {
  EXPECT_EQ(gmtooltest::RunPipeline({{"--version"}}, "").out, "glyphmill " GM_VERSION "\n");
  const std::string worker = RunProgram({GM_WORKER_BINARY, "--version"});
  EXPECT_TRUE(worker.starts_with("glyphmill-worker " GM_VERSION " (fontconfig ")) << worker;
  EXPECT_NE(worker.find(", FreeType "), std::string::npos) << worker;
}

}  // namespace
