// The glyphmill tool end to end: the built tool, the real worker it starts on demand, a private
// runtime directory and data directory per test. Every worker a test started is found by the
// runtime directory on its command line and ended by its process id.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/value/value.h"
#include "tools/tool_test_support.h"
#include "worker/worker_test_support.h"

namespace {

using namespace gmtooltest;
using TJSON = nlohmann::json;
namespace fs = std::filesystem;

const char kDejaVuSans[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// fontconfig's text for a property of the tool's JSON, as QueryWithFontconfig gives it.
std::string FontconfigText(const std::string& property, const TJSON& value) {
  char text[64];
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number()) {
    std::snprintf(text, sizeof text, "%g", value.get<double>());
    return text;
  }
  std::string joined;
  if (property == "charset") {
    for (const TJSON& range : value) {
      const auto first = range[0].get<uint32_t>(), last = range[1].get<uint32_t>();
      if (first == last) {
        std::snprintf(text, sizeof text, "%x", first);
      } else {
        std::snprintf(text, sizeof text, "%x-%x", first, last);
      }
      joined += (joined.empty() ? "" : " ") + std::string(text);
    }
    return joined;
  }
  if (property == "lang") {
    for (const TJSON& tag : value) joined += (joined.empty() ? "" : "|") + tag.get<std::string>();
    return joined;
  }
  if (value.size() == 2 && value[0].is_number()) {
    return "[" + FontconfigText("", value[0]) + " " + FontconfigText("", value[1]) + "]";
  }
  for (const TJSON& element : value) joined += (joined.empty() ? "" : ",") + FontconfigText(property, element);
  return joined;
}

// Compares the faces of one file's JSON answer with fc-query's, property by property.
void ExpectAgreesWithFontconfig(const std::string& path, const TJSON& faces) {
  const std::vector<TFaceText> expected = QueryWithFontconfig(path);
  ASSERT_FALSE(expected.empty()) << "fc-query found no face in " << path;
  ASSERT_TRUE(faces.is_array()) << path << ": " << faces.dump();
  ASSERT_EQ(faces.size(), expected.size()) << path;
  for (size_t i = 0; i < expected.size(); ++i) {
    for (const std::string& property : kComparedProperties) {
      const TJSON value = faces[i].contains(property) ? faces[i][property] : TJSON();
      EXPECT_EQ(FontconfigText(property, value), expected[i].at(property)) << path << " face " << i << " " << property;
    }
  }
}

class ToolWorker : public testing::Test {
 protected:
  void SetUp() override {
    std::string base = (fs::temp_directory_path() / "gm-tool-XXXXXX").string();
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    fBase = base;
    fRuntime = fBase + "/run";
    fData = fBase + "/data";
    ASSERT_EQ(mkdir(fRuntime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(fData.c_str(), 0700), 0);
    setenv("GLYPHMILL_RUNTIME_DIR", fRuntime.c_str(), 1);
    setenv("XDG_DATA_HOME", fData.c_str(), 1);
    setenv("XDG_CACHE_HOME", (fBase + "/cache").c_str(), 1);
    unsetenv("QN_SERVICE_NAME_SUFFIX");
  }

  void TearDown() override {
    for (const pid_t pid : Workers()) kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Workers().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const pid_t pid : Workers()) kill(pid, SIGKILL);
    std::error_code ignored;
    fs::remove_all(fBase, ignored);
  }

  // The live (not yet ended) processes whose command line serves this test's runtime directory.
  // A parser that a worker is spawning shows the worker's command line until it has run its own
  // program: a process whose parent is one of them is not counted.
  std::vector<pid_t> Workers() const {
    std::map<pid_t, pid_t> parents;  // live matching processes and their parents
    const std::string needle = std::string("--runtime-dir") + '\0' + fRuntime + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const std::string commandLine = worker_test::ReadFile(entry.path() / "cmdline");
      if (commandLine.find(needle) == std::string::npos) continue;
      const std::string stat = worker_test::ReadFile(entry.path() / "stat");
      const size_t state = stat.rfind(')');
      if (state == std::string::npos || state + 2 >= stat.size()) continue;
      if (stat[state + 2] == 'Z' || stat[state + 2] == 'X') continue;  // ended, waiting to be reaped
      // After the state: the parent's pid.
      const pid_t parent = static_cast<pid_t>(std::strtol(stat.c_str() + state + 3, nullptr, 10));
      parents[static_cast<pid_t>(std::stol(name))] = parent;
    }
    std::vector<pid_t> pids;
    for (const auto& [pid, parent] : parents) {
      if (!parents.contains(parent)) pids.push_back(pid);
    }
    return pids;
  }

  std::string fBase, fRuntime, fData;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ToolWorker, InfoOnADejaVuFaceAgreesWithFontconfig) {
  if (access(kDejaVuSans, R_OK) != 0) GTEST_SKIP() << kDejaVuSans << " is not installed (fonts-dejavu-core)";
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  ASSERT_TRUE(Workers().empty());
  const TRun json = RunTool({"info", "--json", kDejaVuSans}, "");
  ASSERT_EQ(json.stages[0].status, 0) << json.stages[0].err;
  EXPECT_EQ(json.stages[0].err, "");
  EXPECT_EQ(Workers().size(), 1u) << "the first question starts one worker";
  const TJSON answer = TJSON::parse(json.out);
  ASSERT_TRUE(answer.contains(kDejaVuSans)) << json.out.substr(0, 200);
  ExpectAgreesWithFontconfig(kDejaVuSans, answer[kDejaVuSans]);
  EXPECT_EQ(answer[kDejaVuSans][0]["file"], std::string("file://") + kDejaVuSans);
  EXPECT_EQ(answer[kDejaVuSans][0]["contentid"].get<std::string>().size(), 36u);

  const TRun text = RunTool({"info", kDejaVuSans}, "");
  ASSERT_EQ(text.stages[0].status, 0) << text.stages[0].err;
  for (const char* line : {": 1 face\n", "  face 0: DejaVu Sans Book\n", "    family          DejaVu Sans (en)\n",
                           "    weight          80 (regular)\n", "    charset         ", " 20-7e a0-"}) {
    EXPECT_TRUE(Contains(text.out, line)) << line;
  }
  EXPECT_EQ(Workers().size(), 1u) << "the second question goes to the same worker";
}

TEST_F(ToolWorker, SeveralFilesGoAsOneQuestionAndEachAnswerStaysWithItsName) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string fixtures = WorkerFixtureDirectory();
  const fs::path home = fs::current_path();
  ASSERT_EQ(chdir(fixtures.c_str()), 0);  // relative names, as a user types them
  const TRun run = RunTool({"info", "--json", "sans.ttf", "./collection.ttc", "not-a-font.ttf", "missing.ttf",
                            fixtures + "/variable.ttf"},
                           "");
  EXPECT_EQ(run.stages[0].status, 1);
  EXPECT_TRUE(Contains(run.stages[0].err, "glyphmill info: not-a-font.ttf: not a font\n")) << run.stages[0].err;
  EXPECT_TRUE(Contains(run.stages[0].err, "glyphmill info: missing.ttf: No such file or directory\n"));
  const TJSON answer = TJSON::parse(run.out);
  ASSERT_EQ(answer.size(), 5u) << run.out.substr(0, 300);
  ExpectAgreesWithFontconfig(fixtures + "/sans.ttf", answer["sans.ttf"]);
  ExpectAgreesWithFontconfig(fixtures + "/collection.ttc", answer["./collection.ttc"]);
  ExpectAgreesWithFontconfig(fixtures + "/variable.ttf", answer[fixtures + "/variable.ttf"]);
  EXPECT_EQ(answer["not-a-font.ttf"]["error"]["code"], 1);
  EXPECT_EQ(answer["not-a-font.ttf"]["error"]["domain"], "GlyphmillWorkerErrorDomain");
  EXPECT_EQ(answer["missing.ttf"]["error"]["message"], "No such file or directory");

  const TRun one = RunTool({"info", "not-a-font.ttf"}, "");
  fs::current_path(home);
  EXPECT_EQ(one.stages[0].status, 1);
  EXPECT_EQ(one.out, "");
  EXPECT_EQ(one.stages[0].err, "glyphmill info: not-a-font.ttf: not a font\n");
}

TEST_F(ToolWorker, DirDescribesEveryFontOfAFolderOfFixtures) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string folder = fBase + "/fixtures";
  fs::create_directories(folder + "/sub");
  for (const char* name : {"sans.ttf", "collection.ttc", "serif-bold.otf", "variable.ttf"}) {
    fs::copy_file(WorkerFixture(name), folder + "/" + name);
  }
  fs::copy_file(WorkerFixture("sans.woff"), folder + "/sub/.hidden.woff");
  const TRun json = RunTool({"dir", "--json", folder}, "");
  ASSERT_EQ(json.stages[0].status, 0) << json.stages[0].err;
  const TJSON answer = TJSON::parse(json.out);
  EXPECT_EQ(answer.size(), 5u) << json.out.substr(0, 300);
  for (const char* name : {"sans.ttf", "collection.ttc", "serif-bold.otf", "variable.ttf", "sub/.hidden.woff"}) {
    const std::string path = folder + "/" + name;
    ASSERT_TRUE(answer.contains("file://" + path)) << name;
    ExpectAgreesWithFontconfig(path, answer["file://" + path]);
  }
  const TRun text = RunTool({"dir", folder}, "");
  ASSERT_EQ(text.stages[0].status, 0) << text.stages[0].err;
  EXPECT_TRUE(Contains(text.out, folder + "/collection.ttc: 3 faces\n")) << text.out.substr(0, 300);
  EXPECT_LT(text.out.find("/collection.ttc: "), text.out.find("/sans.ttf: ")) << "in path order";
}

TEST_F(ToolWorker, DomainsAndListReadThePrivateDataDirectory) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string fonts = fData + "/fonts";
  fs::create_directories(fonts);
  fs::copy_file(WorkerFixture("sans.ttf"), fonts + "/sans.ttf");
  fs::copy_file(WorkerFixture("collection.ttc"), fonts + "/collection.ttc");
  const TRun domains = RunTool({"domains", "user"}, "");
  ASSERT_EQ(domains.stages[0].status, 0) << domains.stages[0].err;
  EXPECT_TRUE(Contains(domains.out, "user: 2 font files")) << domains.out;
  const TRun listed = RunTool({"domains", "--list", "user"}, "");
  EXPECT_TRUE(Contains(listed.out, "  " + fonts + "/collection.ttc\n")) << listed.out;

  const TRun italic = RunTool({"list", "--family", "millsans", "--style", "ITALIC", "user"}, "");
  ASSERT_EQ(italic.stages[0].status, 0) << italic.stages[0].err;
  EXPECT_EQ(italic.out, fonts + "/collection.ttc:1: Mill Sans, Italic\n");
  const TRun alpha = RunTool({"list", "--char", "U+3B1", "--lang", "de", "user"}, "");
  EXPECT_EQ(std::count(alpha.out.begin(), alpha.out.end(), '\n'), 4) << alpha.out;
  const TRun none = RunTool({"list", "--char", "\xe4\xb8\xad", "user"}, "");  // no CJK in the fixtures
  EXPECT_EQ(none.stages[0].status, 0);
  EXPECT_EQ(none.out, "");
}

TEST_F(ToolWorker, ABookmarkFindsARenamedFile) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string before = fBase + "/before.ttf", after = fBase + "/after.ttf";
  fs::copy_file(WorkerFixture("sans.ttf"), before);
  const TRun bookmark = RunTool({"bookmark", before}, "");
  ASSERT_EQ(bookmark.stages[0].status, 0) << bookmark.stages[0].err;
  ASSERT_EQ(std::count(bookmark.out.begin(), bookmark.out.end(), '\n'), 1);
  const std::string data = bookmark.out.substr(0, bookmark.out.size() - 1);
  EXPECT_TRUE(Workers().empty()) << "making bookmark data needs no worker";
  fs::rename(before, after);
  const TRun resolve = RunTool({"resolve", data}, "");
  ASSERT_EQ(resolve.stages[0].status, 0) << resolve.stages[0].err;
  EXPECT_EQ(resolve.out, "file://" + after + "\n");
}

TEST_F(ToolWorker, RegisterPrintsTheURLTheWorkerAnswers) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string font = fBase + "/sans.ttf";
  fs::copy_file(WorkerFixture("sans.ttf"), font);
  const TRun run = RunTool({"register", font}, "");
  ASSERT_EQ(run.stages[0].status, 0) << run.stages[0].err;
  EXPECT_EQ(run.out, "file://" + font + "\n");
}

TEST_F(ToolWorker, NoSpawnWithoutAWorkerIsAClearError) {
  const TRun run = RunTool({"info", "--no-spawn", kDejaVuSans}, "");
  EXPECT_EQ(run.stages[0].status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(Contains(run.stages[0].err, "glyphmill info: no worker is running (nobody serves org.glyphmill.Glyphmill"))
      << run.stages[0].err;
  EXPECT_TRUE(Contains(run.stages[0].err, "--no-spawn")) << run.stages[0].err;
  EXPECT_EQ(std::count(run.stages[0].err.begin(), run.stages[0].err.end(), '\n'), 1) << "one line";
  EXPECT_TRUE(Workers().empty());
}

TEST_F(ToolWorker, ToolsStartedTogetherStartOneWorkerBetweenThem) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string folder = fBase + "/fonts";
  fs::create_directories(folder);
  fs::copy_file(WorkerFixture("sans.ttf"), folder + "/sans.ttf");
  // The stages of a pipeline start at once; these read no input, so none waits for another,
  // and each writes less than a pipe holds.
  const std::vector<std::string> directory{"dir", folder};
  const std::vector<std::string> several{"info", folder + "/sans.ttf", WorkerFixture("sans.ttf")};
  // Every worker that lives for a moment is seen, even one that finds the service taken and
  // gives up at once.
  std::set<pid_t> seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      for (const pid_t pid : Workers()) seen.insert(pid);
    }
  });
  const TRun run = RunPipeline({directory, several, directory, several, directory, several}, "");
  done = true;
  watcher.join();
  for (const TStage& stage : run.stages) EXPECT_EQ(stage.status, 0) << stage.err;
  EXPECT_EQ(Workers().size(), 1u);
  EXPECT_EQ(seen.size(), 1u) << "workers started";
  EXPECT_TRUE(Contains(run.out, ": 1 face\n")) << run.out;
}

TEST_F(ToolWorker, WorkerRunsTheWorkerInTheForeground) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  // With an idle exit of a second the foreground worker ends by itself, so the run returns.
  const auto start = std::chrono::steady_clock::now();
  std::thread ask([&] {
    // Asked until it serves: on a loaded machine the worker may take a while to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    TRun info;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      info = RunTool({"info", "--no-spawn", "--json", WorkerFixture("sans.ttf")}, "");
    } while (info.stages[0].status != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(info.stages[0].status, 0) << "the foreground worker answers: " << info.stages[0].err;
  });
  const TRun run = RunTool({"worker", "--idle-exit", "1"}, "");
  ask.join();
  EXPECT_EQ(run.stages[0].status, 0) << run.stages[0].err;
  EXPECT_EQ(run.out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A runtime directory that is not this user's alone is refused by the tool and by the worker
// alike, in one line that names it and says what to do; neither uses it nor moves elsewhere.
TEST_F(ToolWorker, ASquattedRuntimeDirectoryIsNamedWithItsRemedy) {
  struct Case {
    const char* name;
    bool (*squat)(const std::string& runtime, const std::string& base);
    const char* problem;
  };
  const Case cases[] = {
      {"another owner", [](const std::string& r, const std::string&) { return chown(r.c_str(), 4242, 4242) == 0; },
       " is owned by uid 4242"},
      {"loose mode", [](const std::string& r, const std::string&) { return chmod(r.c_str(), 0777) == 0; },
       " has mode 0777"},
      {"a symbolic link",
       [](const std::string& r, const std::string& b) {
         return rmdir(r.c_str()) == 0 && mkdir((b + "/elsewhere").c_str(), 0700) == 0 &&
                symlink((b + "/elsewhere").c_str(), r.c_str()) == 0;
       },
       " is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another owner" && geteuid() != 0) continue;  // giving it away needs root
    ASSERT_TRUE(c.squat(fRuntime, fBase));
    const TRun info = RunTool({"info", kDejaVuSans}, "");
    const TRun worker = RunTool({"worker", "--idle-exit", "1"}, "");
    for (const TRun* run : {&info, &worker}) {
      const std::string& err = run->stages[0].err;
      EXPECT_EQ(run->stages[0].status, 1) << err;
      EXPECT_TRUE(Contains(err, "runtime directory " + fRuntime + c.problem)) << err;
      EXPECT_TRUE(Contains(err, "have it removed") || Contains(err, "run 'chmod 700 " + fRuntime + "'")) << err;
      EXPECT_TRUE(Contains(err, "GLYPHMILL_RUNTIME_DIR")) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    }
    EXPECT_TRUE(Workers().empty());
    EXPECT_FALSE(fs::exists(fBase + "/elsewhere/token.key")) << "nothing is made through the link";
    // Back to a directory of our own for the next case.
    std::error_code ignored;
    fs::remove_all(fRuntime, ignored);
    fs::remove_all(fBase + "/elsewhere", ignored);
    ASSERT_EQ(mkdir(fRuntime.c_str(), 0700), 0);
  }
}

// The worker the tool starts keeps its answers in $XDG_CACHE_HOME/glyphmill, and the tool's
// worker command empties that.
TEST_F(ToolWorker, WorkerClearCacheEmptiesTheAnswersKeptOnDisk) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string kept = fBase + "/cache/glyphmill/answers";
  const TRun info = RunTool({"info", WorkerFixture("sans.ttf")}, "");
  ASSERT_EQ(info.stages[0].status, 0) << info.stages[0].err;
  // Written once the worker's answers stop coming.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(kept) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(kept));
  const TRun clear = RunTool({"worker", "--clear-cache"}, "");
  EXPECT_EQ(clear.stages[0].status, 0) << clear.stages[0].err;
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
