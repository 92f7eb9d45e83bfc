// The glyphmill tool end to end: the built tool, the real worker it starts on demand, a private
// runtime directory and data directory per test. Every worker a test started is found by the
// runtime directory on its command line and ended by its process id.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/base/sanitizer_build.h"
#include "platform/value/value.h"
#include "tools/tool_test_support.h"
#include "worker/parsing/worker_test_support.h"

namespace {

using namespace gmtooltest;
using TJSON = nlohmann::json;
namespace fs = std::filesystem;

// The comparison with fontconfig skips when this file is absent. The tests of a refused start and
// of a refused runtime directory use the path without looking, as the error they expect concerns
// the worker or the directory and not the font.
const char kDejaVuSans[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// fontconfig's text for a property of the tool's JSON, as QueryWithFontconfig gives it.
std::string FontconfigText(const std::string& property, const TJSON& value) {
  // Scalars are settled first, then charset and lang, which have forms of their own, and then
  // arrays in general. A null becomes empty text, so a property that the tool leaves out equals
  // one for which fontconfig has nothing.
  char text[64];
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number()) {
    // %g drops trailing zeros, so 80.0 becomes "80" while 87.5 stays "87.5".
    std::snprintf(text, sizeof text, "%g", value.get<double>());
    return text;
  }
  std::string joined;
  // Ranges are written in hexadecimal with a blank between them, and a range of one character as a
  // single number: [[32,126],[160,160]] becomes "20-7e a0".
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
  // Two numbers are taken as a range, as variable fonts have: [100,900] becomes "[100 900]". The
  // test for a number keeps a list of two names out of this branch.
  if (value.size() == 2 && value[0].is_number()) {
    return "[" + FontconfigText("", value[0]) + " " + FontconfigText("", value[1]) + "]";
  }
  // Any other list is joined with commas, each element going through this function again:
  // ["A","B"] becomes "A,B".
  for (const TJSON& element : value)
    joined += (joined.empty() ? "" : ",") + FontconfigText(property, element);
  return joined;
}

// Compares the faces of one file's JSON answer with fc-query's, property by property.
void ExpectAgreesWithFontconfig(const std::string& path, const TJSON& faces) {
  // The fatal checks here leave this function but not the test that called it, which goes on with
  // its next line. Faces are compared by position, so the tool has to list them in fontconfig's
  // order.
  const std::vector<TFaceText> expected = QueryWithFontconfig(path);
  ASSERT_FALSE(expected.empty()) << "fc-query found no face in " << path;
  ASSERT_TRUE(faces.is_array()) << path << ": " << faces.dump();
  ASSERT_EQ(faces.size(), expected.size()) << path;
  for (size_t i = 0; i < expected.size(); ++i) {
    for (const std::string& property : kComparedProperties) {
      // faces is const, and operator[] of a const JSON object must not be given a key it does not
      // hold. contains is asked first, and a null stands in for an absent property.
      const TJSON value = faces[i].contains(property) ? faces[i][property] : TJSON();
      EXPECT_EQ(FontconfigText(property, value), expected[i].at(property))
          << path << " face " << i << " " << property;
    }
  }
}

// Each test gets its own directories and, through them, its own worker, so no answer or process
// carries over from one test to the next. The environment belongs to the whole test process; SetUp
// overwrites the same variables each time.
class ToolWorker : public testing::Test {
 protected:
  void SetUp() override {
    std::string base = (fs::temp_directory_path() / "gm-tool-XXXXXX").string();
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    fBase = base;
    fRuntime = fBase + "/run";
    fData = fBase + "/data";
    // Mode 0700 matters: a runtime directory that others can enter is refused by the tool and the
    // worker, as the test of the squatted directory shows. A umask can only take bits away from
    // it.
    ASSERT_EQ(mkdir(fRuntime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(fData.c_str(), 0700), 0);
    setenv("GLYPHMILL_RUNTIME_DIR", fRuntime.c_str(), 1);
    setenv("XDG_DATA_HOME", fData.c_str(), 1);
    setenv("XDG_CACHE_HOME", (fBase + "/cache").c_str(), 1);
    // A value inherited from whoever runs the tests would otherwise be passed on to the tool and
    // the worker.
    unsetenv("QN_SERVICE_NAME_SUFFIX");
  }

  void TearDown() override {
    for (const pid_t pid : Workers()) {
      kill(pid, SIGCONT);  // a test that stopped it may have failed before it let it go on
      kill(pid, SIGTERM);
    }
    // Workers get ten seconds to end by themselves. /proc is looked at again in each turn because
    // the set changes, and what is left afterwards is killed, so that the directory is removed
    // with no process still writing to it.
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
    // Matches are gathered with their parents before any is dropped, since /proc may list a child
    // ahead of its parent.
    std::map<pid_t, pid_t> parents;  // live matching processes and their parents
    // The arguments in cmdline are each ended by a NUL. With the NUL in the middle the option and
    // its value must be neighbours, and the last one stops a directory whose name merely begins
    // with this one's from matching.
    const std::string needle = std::string("--runtime-dir") + '\0' + fRuntime + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const std::string commandLine = worker_test::ReadFile(entry.path() / "cmdline");
      if (commandLine.find(needle) == std::string::npos) continue;
      const std::string stat = worker_test::ReadFile(entry.path() / "stat");
      // The second field of stat is the program's name in parentheses and may itself hold blanks
      // and parentheses, so the search runs from the end. In "42 (a) b) S 7" the last parenthesis
      // is followed by a blank and the state S, and strtol skips the next blank and reads the
      // parent 7.
      const size_t state = stat.rfind(')');
      if (state == std::string::npos || state + 2 >= stat.size()) continue;
      if (stat[state + 2] == 'Z' || stat[state + 2] == 'X')
        continue;  // ended, waiting to be reaped
      // After the state: the parent's pid.
      const pid_t parent = static_cast<pid_t>(std::strtol(stat.c_str() + state + 3, nullptr, 10));
      parents[static_cast<pid_t>(std::stol(name))] = parent;
    }
    std::vector<pid_t> pids;
    for (const auto& [pid, parent] : parents) {
      // A match whose parent matches too is a child still showing the worker's command line.
      // Counting it would make one worker look like two.
      if (!parents.contains(parent)) pids.push_back(pid);
    }
    return pids;
  }

  std::string fBase, fRuntime, fData;
};

// An empty part is held by any text. The table of names that are not UTF-8 relies on that for the
// rows that expect no particular error.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ToolWorker, InfoOnADejaVuFaceAgreesWithFontconfig) {
  if (access(kDejaVuSans, R_OK) != 0)
    GTEST_SKIP() << kDejaVuSans << " is not installed (fonts-dejavu-core)";
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  // The count must start at zero, or the one worker seen after the first question would not prove
  // that this question started it.
  ASSERT_TRUE(Workers().empty());
  const TRun json = RunTool({"info", "--json", kDejaVuSans}, "");
  ASSERT_EQ(json.stages[0].status, 0) << json.stages[0].err;
  EXPECT_EQ(json.stages[0].err, "");
  EXPECT_EQ(Workers().size(), 1u) << "the first question starts one worker";
  const TJSON answer = TJSON::parse(json.out);
  // answer is const, so the key has to be known to exist before the next lines use operator[] with
  // it.
  ASSERT_TRUE(answer.contains(kDejaVuSans)) << json.out.substr(0, 200);
  ExpectAgreesWithFontconfig(kDejaVuSans, answer[kDejaVuSans]);
  EXPECT_EQ(answer[kDejaVuSans][0]["file"], std::string("file://") + kDejaVuSans);
  EXPECT_EQ(answer[kDejaVuSans][0]["contentid"].get<std::string>().size(), 36u);

  const TRun text = RunTool({"info", kDejaVuSans}, "");
  ASSERT_EQ(text.stages[0].status, 0) << text.stages[0].err;
  // These are pieces of the text form, with the column widths included, so a change of layout
  // shows here. The two charset pieces are apart because the ranges between them are not part of
  // the check.
  for (const char* line :
       {": 1 face\n", "  face 0: DejaVu Sans Book\n", "    family          DejaVu Sans (en)\n",
        "    weight          80 (regular)\n", "    charset         ", " 20-7e a0-"}) {
    EXPECT_TRUE(Contains(text.out, line)) << line;
  }
  EXPECT_EQ(Workers().size(), 1u) << "the second question goes to the same worker";
}

// The worker a tool starts keeps nothing of the tool: a session of its own (no signal of the
// tool's terminal reaches it), its standard streams on /dev/null and no other descriptor the
// tool had, not even one the tool inherited without close-on-exec.
TEST_F(ToolWorker, AStartedWorkerHasASessionOfItsOwnAndNoneOfTheToolsDescriptors) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string marker = fBase + "/inherited";
  // No O_CLOEXEC: the tool gets it.
  const int inherited = open(marker.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(inherited, 0);
  const TRun run = RunTool({"info", "-q", WorkerFixture("sans.ttf")}, "");
  // Closed after the run and not before: the tool has to be started while the descriptor is open
  // in order to inherit it.
  close(inherited);
  ASSERT_EQ(run.stages[0].status, 0) << run.stages[0].err;
  const std::vector<pid_t> workers = Workers();
  ASSERT_EQ(workers.size(), 1u);
  const pid_t worker = workers[0];
  // A process whose session id is its own pid leads that session. The next line adds that it is
  // not the session of this test.
  EXPECT_EQ(getsid(worker), worker);
  EXPECT_NE(getsid(worker), getsid(0));
  const fs::path fds = fs::path("/proc") / std::to_string(worker) / "fd";
  for (int fd = 0; fd <= 2; ++fd) {
    // read_symlink throws when the descriptor does not exist, so a worker with a closed standard
    // stream fails here as well.
    EXPECT_EQ(fs::read_symlink(fds / std::to_string(fd)), "/dev/null") << fd;
  }
  for (const auto& entry : fs::directory_iterator(fds)) {
    // The worker may close a descriptor between the listing and this read. The error then gives an
    // empty path, which differs from the marker.
    std::error_code ignored;
    EXPECT_NE(fs::read_symlink(entry.path(), ignored), marker) << entry.path();
  }
}

TEST_F(ToolWorker, SeveralFilesGoAsOneQuestionAndEachAnswerStaysWithItsName) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string fixtures = WorkerFixtureDirectory();
  // The working directory belongs to the whole test process. It is kept here and put back after
  // the last run that uses relative names, so that later tests find it as it was.
  const fs::path home = fs::current_path();
  ASSERT_EQ(chdir(fixtures.c_str()), 0);  // relative names, as a user types them
  const TRun run = RunTool({"info", "--json", "sans.ttf", "./collection.ttc", "not-a-font.ttf",
                            "missing.ttf", fixtures + "/variable.ttf"},
                           "");
  // Two of the five names fail, which makes the status 1 although the other three are answered in
  // full.
  EXPECT_EQ(run.stages[0].status, 1);
  EXPECT_TRUE(Contains(run.stages[0].err, "glyphmill info: not-a-font.ttf: not a font\n"))
      << run.stages[0].err;
  EXPECT_TRUE(
      Contains(run.stages[0].err, "glyphmill info: missing.ttf: No such file or directory\n"));
  const TJSON answer = TJSON::parse(run.out);
  // All five names are keys, failures included: a file that could not be read has an object with
  // "error" where the others have an array of faces.
  ASSERT_EQ(answer.size(), 5u) << run.out.substr(0, 300);
  // fc-query gets the absolute path while the answer is looked up by the name as typed, so
  // "./collection.ttc" must keep its "./".
  ExpectAgreesWithFontconfig(fixtures + "/sans.ttf", answer["sans.ttf"]);
  ExpectAgreesWithFontconfig(fixtures + "/collection.ttc", answer["./collection.ttc"]);
  ExpectAgreesWithFontconfig(fixtures + "/variable.ttf", answer[fixtures + "/variable.ttf"]);
  // The same failure in two forms: code 1 here is what the text above calls "not a font".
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
  // A hidden file in a subdirectory, so the count of five below holds only if dir descends and
  // does not pass over names that begin with a dot.
  fs::copy_file(WorkerFixture("sans.woff"), folder + "/sub/.hidden.woff");
  const TRun json = RunTool({"dir", "--json", folder}, "");
  ASSERT_EQ(json.stages[0].status, 0) << json.stages[0].err;
  const TJSON whole = TJSON::parse(json.out);
  ASSERT_EQ(whole.size(), 1u) << json.out.substr(0, 300);
  const TJSON& answer = whole[folder];  // keyed by the directory as given, then by each path
  EXPECT_EQ(answer.size(), 5u) << json.out.substr(0, 300);
  for (const char* name :
       {"sans.ttf", "collection.ttc", "serif-bold.otf", "variable.ttf", "sub/.hidden.woff"}) {
    const std::string path = folder + "/" + name;
    ASSERT_TRUE(answer.contains(path)) << name;
    ExpectAgreesWithFontconfig(path, answer[path]);
    EXPECT_EQ(answer[path][0]["file"], "file://" + path) << "the URL beside the path";
  }
  const TRun text = RunTool({"dir", folder}, "");
  ASSERT_EQ(text.stages[0].status, 0) << text.stages[0].err;
  // A collection is one entry with a count of its faces, while the summary of a directory counts
  // files.
  EXPECT_TRUE(Contains(text.out, folder + "/collection.ttc: 3 faces\n")) << text.out.substr(0, 300);
  EXPECT_LT(text.out.find("/collection.ttc: "), text.out.find("/sans.ttf: ")) << "in path order";
}

// What a script needs: file names from a file or standard input (lines or NUL-ended), several
// directories in one dir, one face by its index, errors only.
TEST_F(ToolWorker, ScriptsNameFilesFromAListAndAskForWhatTheyNeed) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string sans = WorkerFixture("sans.ttf");
  const std::string collection = WorkerFixture("collection.ttc");
  const std::string list = fBase + "/list";
  // The empty line between the two names must be skipped; read as a name it would add a third key
  // or an error.
  std::ofstream(list) << sans << "\n\n" << collection << "\n";
  // Adding the character '\0' keeps it within the string's length, where a literal would end at
  // it. Each name is ended by a NUL, the last one too.
  const std::string nulList = sans + '\0' + collection + '\0';
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::vector<std::string> keys;  // of the JSON answer
  } cases[] = {
      {{"info", "--json", "--files-from", list}, "", 0, {sans, collection}},
      {{"info", "--json", "--files-from", "-", "-0"}, nulList, 0, {sans, collection}},
      {{"info", "--json", sans, "--files-from", "-"}, collection + "\n", 0, {sans, collection}},
      {{"info", "--json", "--files-from", fBase + "/no-such-list"}, "", 1, {}},
  };
  // The rows cover a list file, a NUL-ended list on standard input, a name on the command line
  // together with a list, and a list that does not exist. The last row has no keys, so its output
  // is not parsed.
  for (const Case& c : cases) {
    const TRun run = RunTool(c.arguments, c.input);
    EXPECT_EQ(run.stages[0].status, c.status) << c.arguments.back() << ": " << run.stages[0].err;
    if (c.keys.empty()) continue;
    const TJSON answer = TJSON::parse(run.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    std::vector<std::string> expected = c.keys;
    // Both sides are sorted because this test is about which files were answered and not about
    // their order.
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
  }

  // One face by its index: the second face of the collection, and none past its last.
  const TRun second = RunTool({"info", "--json", "--index", "1", collection}, "");
  ASSERT_EQ(second.stages[0].status, 0) << second.stages[0].err;
  const TJSON faces = TJSON::parse(second.out)[collection];
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0]["index"], 1);
  // An index beyond the last face is a failure of the question, status 1, since only the file can
  // tell. A negative index is wrong whatever the file holds and is a usage error, status 2.
  const TRun past = RunTool({"info", "--index", "9", collection}, "");
  EXPECT_EQ(past.stages[0].status, 1);
  EXPECT_EQ(past.out, "");
  EXPECT_TRUE(Contains(past.stages[0].err, "no face of index 9")) << past.stages[0].err;
  EXPECT_EQ(RunTool({"info", "--index", "-1", sans}, "").stages[0].status, 2);

  // Errors only: nothing on standard output, the status and the errors as without -q.
  const TRun quiet = RunTool({"info", "-q", sans, fBase + "/missing.ttf"}, "");
  EXPECT_EQ(quiet.stages[0].status, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_TRUE(Contains(quiet.stages[0].err, "missing.ttf: No such file or directory"))
      << quiet.stages[0].err;
  // With no failure -q leaves nothing to print at all.
  EXPECT_EQ(RunTool({"info", "-q", sans}, "").out, "");

  // Several directories, each keyed by its name as given.
  for (const char* folder : {"one", "two"}) fs::create_directories(fBase + "/" + folder);
  fs::copy_file(sans, fBase + "/one/sans.ttf");
  fs::copy_file(collection, fBase + "/two/collection.ttc");
  const TRun dirs = RunTool({"dir", "--json", fBase + "/one", fBase + "/two"}, "");
  ASSERT_EQ(dirs.stages[0].status, 0) << dirs.stages[0].err;
  const TJSON both = TJSON::parse(dirs.out);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[fBase + "/one"].contains(fBase + "/one/sans.ttf"));
  EXPECT_TRUE(both[fBase + "/two"].contains(fBase + "/two/collection.ttc"));
  const TRun text = RunTool({"dir", fBase + "/one", fBase + "/two"}, "");
  // The line with the count comes for each directory. collection.ttc holds three faces and still
  // counts as one font.
  EXPECT_TRUE(Contains(text.out, fBase + "/one: 1 font\n")) << text.out;
  EXPECT_TRUE(Contains(text.out, fBase + "/two: 1 font\n")) << text.out;
  EXPECT_EQ(RunTool({"dir", "-q", fBase + "/one", fBase + "/two"}, "").out, "");
}

TEST_F(ToolWorker, DomainsAndListReadThePrivateDataDirectory) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string fonts = fData + "/fonts";
  // XDG_DATA_HOME points at fData, so the fonts folder in it is what the "user" domain covers.
  // Just the two files copied here are in it.
  fs::create_directories(fonts);
  fs::copy_file(WorkerFixture("sans.ttf"), fonts + "/sans.ttf");
  fs::copy_file(WorkerFixture("collection.ttc"), fonts + "/collection.ttc");
  const TRun domains = RunTool({"domains", "user"}, "");
  ASSERT_EQ(domains.stages[0].status, 0) << domains.stages[0].err;
  EXPECT_TRUE(Contains(domains.out, "user: 2 files\n")) << domains.out;
  const TRun listed = RunTool({"domains", "--list", "user"}, "");
  EXPECT_TRUE(Contains(listed.out, "  " + fonts + "/collection.ttc\n")) << listed.out;

  // The family is given without its blank and in lower case, the style in capitals, and "Mill
  // Sans, Italic" is found all the same. The 1 after the path is the index of the face in the
  // collection.
  const TRun italic = RunTool({"list", "--family", "millsans", "--style", "ITALIC", "user"}, "");
  ASSERT_EQ(italic.stages[0].status, 0) << italic.stages[0].err;
  EXPECT_EQ(italic.out, fonts + "/collection.ttc:1: Mill Sans, Italic\n");
  const TRun alpha = RunTool({"list", "--char", "U+3B1", "--lang", "de", "user"}, "");
  // One line for each face: one from sans.ttf and three from collection.ttc make four.
  EXPECT_EQ(std::count(alpha.out.begin(), alpha.out.end(), '\n'), 4) << alpha.out;
  const TRun none =
      RunTool({"list", "--char", "\xe4\xb8\xad", "user"}, "");  // no CJK in the fixtures
  // A search that finds nothing is an answer and not a failure, so the status stays 0 with empty
  // output.
  EXPECT_EQ(none.stages[0].status, 0);
  EXPECT_EQ(none.out, "");
}

// Standard output and error of text that a terminal would act on: no control but the newline,
// no C1 control, bidirectional control or separator.
void ExpectNothingRaw(const std::string& text) {
  // char may be signed, so bytes from 0x80 up are made unsigned first; as negative numbers they
  // would fail the comparison with 0x20. Those bytes pass this loop as parts of UTF-8 sequences,
  // and the controls among such sequences are looked for afterwards.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 ? byte != 0x7f : byte == '\n')
        << "byte " << int(byte) << " in " << text;
  }
  // The three sequences are U+202E, which reverses the direction of text, U+2028, a line
  // separator, and U+009B, a C1 control that some terminals take for the start of a command.
  for (const char* raw : {"\xe2\x80\xae", "\xe2\x80\xa8", "\xc2\x9b"})
    EXPECT_FALSE(Contains(text, raw)) << text;
}

TEST_F(ToolWorker, HostileNamesAndFileNamesAreShownEscaped) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string fonts = fData + "/fonts";
  fs::create_directories(fonts);
  const std::string font = fonts + "/evil\x1b]0;title\x07\xe2\x80\xae.ttf";
  const std::string shownFont = fonts + "/evil\\x1b]0;title\\x07\\u202e.ttf";
  fs::copy_file(WorkerFixture("hostile-names.ttf"), font);
  const std::string family = "Evil\\x1b[2J\\x1b]0;owned\\x07Sans";
  // The style holds a newline followed by what looks like another face's line. Shown as \x0a it
  // stays within the line of face 0.
  const std::string style = "Bold\\x0a  face 1: Forged Regular";
  struct TCase {
    std::vector<std::string> arguments;
    std::string out;  // a line the output must hold
  };
  const TCase cases[] = {
      {{"info", font}, shownFont + ": 1 face\n  face 0: " + family + " " + style + "\n"},
      {{"info", font}, "    fullname        Evil \\u202eSans\\u2028\\u009b2J (en)\n"},
      {{"dir", fonts}, shownFont + ": 1 face\n"},
      {{"list", "user"}, shownFont + ":0: " + family + ", " + style + "\n"},
      {{"domains", "--list", "user"}, "  " + shownFont + "\n"},
  };
  for (const TCase& c : cases) {
    const TRun run = RunTool(c.arguments, "");
    EXPECT_EQ(run.stages[0].status, 0) << c.arguments[0] << ": " << run.stages[0].err;
    EXPECT_TRUE(Contains(run.out, c.out)) << c.arguments[0] << ":\n" << run.out;
    ExpectNothingRaw(run.out);
    // Counts lines that begin like a face's line. The font has one face, so a second such line
    // could come only from the newline in its style. The list and domains commands print none,
    // hence at most one and not exactly one.
    size_t faceLines = 0;
    for (size_t at = run.out.find("\n  face "); at != std::string::npos;
         at = run.out.find("\n  face ", at + 1)) {
      ++faceLines;
    }
    EXPECT_LE(faceLines, 1u) << "no face line forged:\n" << run.out;
    if (c.arguments[0] == "list") {
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    }
  }
  // fontconfig's formats of a pattern list, which quote backslashes once more.
  const TRun patterns = RunTool({"list", "--dir", fonts, ":postscriptname=EvilSans-Bold"}, "");
  EXPECT_EQ(patterns.stages[0].status, 0) << patterns.stages[0].err;
  EXPECT_TRUE(Contains(patterns.out, "Evil\\\\x1b[2J\\\\x1b]0;owned\\\\x07Sans:style=Bold\\\\x0a"))
      << patterns.out;
  EXPECT_EQ(std::count(patterns.out.begin(), patterns.out.end(), '\n'), 1) << patterns.out;
  ExpectNothingRaw(patterns.out);

  // A name the user gave comes back escaped in an error too.
  const TRun missing = RunTool({"info", fonts + "/gone\x1b[2J.ttf"}, "");
  EXPECT_EQ(missing.stages[0].err,
            "glyphmill info: " + fonts + "/gone\\x1b[2J.ttf: No such file or directory\n");

  // JSON holds the names as they are, every control escaped as JSON escapes it.
  const TRun json = RunTool({"info", "--json", font}, "");
  ASSERT_EQ(json.stages[0].status, 0) << json.stages[0].err;
  // JSON as printed must be free of raw controls as well, the multi-byte ones included. Parsing
  // then has to give back the exact names, so nothing is lost by the escaping.
  ExpectNothingRaw(json.out);
  const TJSON answer = TJSON::parse(json.out);
  EXPECT_EQ(answer[font][0]["family"][0], "Evil\x1b[2J\x1b]0;owned\x07Sans");
  EXPECT_EQ(answer[font][0]["style"][0], "Bold\n  face 1: Forged Regular");
  // The literal is split because a hexadecimal escape takes as many digits as follow: "\x9b2J" in
  // one piece would be read with the 2 as part of the number.
  EXPECT_EQ(answer[font][0]["fullname"][0],
            "Evil \xe2\x80\xaeSans\xe2\x80\xa8\xc2\x9b"
            "2J");
  const TRun listed = RunTool({"list", "--json", "user"}, "");
  ExpectNothingRaw(listed.out);
  EXPECT_EQ(TJSON::parse(listed.out)[0]["path"], font);
}

TEST_F(ToolWorker, EachRefusalSaysItsReason) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  // The client grants a directory and its parent: the link leads out of both.
  const std::string folder = fBase + "/granted/reasons";
  const std::string outside = fBase + "/other/outside.ttf";
  fs::create_directories(folder);
  fs::create_directories(fBase + "/other");
  fs::copy_file(WorkerFixture("sans.ttf"), folder + "/sans.ttf");
  fs::copy_file(WorkerFixture("sans.ttf"), folder + "/locked.ttf");
  fs::copy_file(WorkerFixture("sans.ttf"), outside);
  ASSERT_EQ(chmod((folder + "/locked.ttf").c_str(), 0), 0);
  // The pipe is in the parent of folder, within reach of the grant. Its link is therefore refused
  // for the kind of file it leads to, not for where it leads.
  const std::string fifo = fBase + "/granted/fifo.ttf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, folder + "/fifo-link.ttf");
  fs::create_symlink(outside, folder + "/outside-link.ttf");
  // Without the capabilities that let root read any file, as another user would run the tool:
  // the worker the first run starts inherits their absence.
  std::vector<std::string> launcher{"/usr/bin/setpriv", "--bounding-set",
                                    "-dac_override,-dac_read_search"};
  if (access(launcher[0].c_str(), X_OK) != 0) launcher.clear();
  // Root reads a file of mode 0 unless the launcher takes those capabilities away. When neither
  // holds, the rows about the locked file are passed over, since the file would simply be read.
  const bool lockedIsLocked = geteuid() != 0 || !launcher.empty();
  struct TCase {
    std::vector<std::string> arguments;
    bool locked;       // the case of the locked file, which root without the launcher reads
    std::string line;  // of standard error, or of standard output for dir
  };
  const TCase cases[] = {
      {{"info", fifo}, false, "glyphmill info: " + fifo + ": not a regular file\n"},
      {{"info", folder + "/locked.ttf", folder + "/sans.ttf"},
       true,
       "glyphmill info: " + folder + "/locked.ttf: Permission denied\n"},
      {{"info", folder + "/locked.ttf"},
       true,
       "glyphmill info: " + folder + "/locked.ttf: Permission denied\n"},
      {{"dir", folder}, true, folder + "/locked.ttf: Permission denied\n"},
      {{"dir", folder}, false, folder + "/fifo-link.ttf: not a regular file\n"},
      // a link out of the directory leads where the directory's grant does not reach
      {{"dir", folder}, false, folder + "/outside-link.ttf: not granted\n"},
      {{"info", "--json", fifo}, false, "glyphmill info: " + fifo + ": not a regular file\n"},
  };
  for (const TCase& c : cases) {
    if (c.locked && !lockedIsLocked) continue;
    // The launcher goes with every run, since the first of them starts the worker and the worker
    // keeps the rights it was started with.
    const TRun run = RunTool(c.arguments, "", launcher);
    EXPECT_EQ(run.stages[0].status, 1) << c.line;
    // dir reports a refused file among its results on standard output, while info writes it to
    // standard error. Either way the status is 1.
    EXPECT_TRUE(Contains(c.arguments[0] == "dir" ? run.out : run.stages[0].err, c.line))
        << c.line << "\nout:\n"
        << run.out << "\nerr:\n"
        << run.stages[0].err;
    // In the rows with --json the path moves to the third argument, and it is the key of the
    // answer.
    if (c.arguments[1] == "--json") {
      EXPECT_EQ(TJSON::parse(run.out)[c.arguments[2]]["error"]["message"], "not a regular file")
          << run.out;
    }
  }
  const TRun json = RunTool({"dir", "--json", folder}, "", launcher);
  const TJSON answer = TJSON::parse(json.out)[folder];
  // The codes beside the texts checked above: 11 is "not a regular file", 10 "Permission denied"
  // and 2 "not granted". The file that can be read is answered in the same object.
  EXPECT_EQ(answer[folder + "/fifo-link.ttf"]["error"]["code"], 11) << json.out;
  if (lockedIsLocked) {
    EXPECT_EQ(answer[folder + "/locked.ttf"]["error"]["code"], 10) << json.out;
  }
  EXPECT_EQ(answer[folder + "/outside-link.ttf"]["error"]["code"], 2) << json.out;
  EXPECT_EQ(answer[folder + "/sans.ttf"].size(), 1u) << json.out;
}

TEST_F(ToolWorker, OneLostBookmarkReadsLikeTwo) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string font = fBase + "/lost.ttf";
  fs::copy_file(WorkerFixture("sans.ttf"), font);
  const TRun bookmark = RunTool({"bookmark", font}, "");
  ASSERT_EQ(bookmark.stages[0].status, 0) << bookmark.stages[0].err;
  // bookmark prints the data and a newline. The newline is cut off, since the data is passed to
  // resolve as an argument and looked up as a JSON key below.
  const std::string data = bookmark.out.substr(0, bookmark.out.size() - 1);
  fs::remove(font);
  const TRun one = RunTool({"resolve", data}, "");
  const TRun two = RunTool({"resolve", data, data}, "");
  EXPECT_EQ(one.stages[0].status, 1);
  EXPECT_EQ(one.stages[0].err, "glyphmill resolve: bookmark 1: not found\n");
  // The same data given twice is answered twice. Messages name a bookmark by its position, counted
  // from 1, so the output for two begins with the exact output for one.
  EXPECT_EQ(two.stages[0].err, one.stages[0].err + "glyphmill resolve: bookmark 2: not found\n");
  const TRun json = RunTool({"resolve", "--json", data}, "");
  EXPECT_EQ(TJSON::parse(json.out)[data]["error"]["message"], "not found") << json.out;
}

TEST_F(ToolWorker, RegisterSaysWhyAFileWasRefused) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string folder = fBase + "/register";
  fs::create_directories(folder);
  for (const char* name : {"not-a-font.ttf", "broken-glyf.ttf"})
    fs::copy_file(WorkerFixture(name), folder + "/" + name);
  struct TCase {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  };
  // Standard error is compared whole, so a second line or another wording fails. The last row is
  // refused for its option: 12 is 8 + 4, and as neither bit 1 nor bit 2 is in it, the unknown part
  // is all of it, 0xc.
  const TCase cases[] = {
      {{"register", folder + "/not-a-font.ttf"},
       1,
       "glyphmill register: " + folder + "/not-a-font.ttf: not a font\n"},
      {{"register", folder + "/broken-glyf.ttf"},
       1,
       "glyphmill register: " + folder +
           "/broken-glyf.ttf: fails a validation check: one of the usual checks\n"},
      {{"register", "--option", "12", folder + "/not-a-font.ttf"},
       2,
       "glyphmill register: --option 12 has bits the worker does not know (0xc); it knows 1 and 2; "
       "see 'glyphmill "
       "register --help'\n"},
  };
  for (const TCase& c : cases) {
    const TRun run = RunTool(c.arguments, "");
    EXPECT_EQ(run.stages[0].status, c.status) << c.err;
    EXPECT_EQ(run.stages[0].err, c.err);
    EXPECT_EQ(run.out, "");
  }
  const TRun json = RunTool({"register", "--json", folder + "/not-a-font.ttf"}, "");
  EXPECT_EQ(json.stages[0].status, 1);
  // A refused file still has its member in the answer, with the reason as an error object, so a
  // script can tell which file failed.
  EXPECT_EQ(TJSON::parse(json.out)[folder + "/not-a-font.ttf"]["error"]["code"], 1) << json.out;
  const TRun help = RunTool({"register", "--help"}, "");
  EXPECT_TRUE(Contains(help.out, "\n               1  every glyph also loaded hinted")) << help.out;
  EXPECT_TRUE(Contains(help.out, "\n               2  the TrueType GX and AAT tables")) << help.out;
}

TEST_F(ToolWorker, APathLongerThanARequestCarriesIsNamedWithTheLimit) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  // Each turn adds 201 bytes. The parts of 200 characters stay within the 255 that a file name may
  // have, while the whole path ends somewhere from 2100 to 2300 bytes, beyond the 2047 of the
  // limit and below the 4096 of a Linux path.
  std::string folder = fBase + "/long";
  while (folder.size() < 2100) folder += "/" + std::string(200, 'd');
  fs::create_directories(folder);
  const std::string font = folder + "/sans.ttf";
  fs::copy_file(WorkerFixture("sans.ttf"), font);
  const std::string url = "file://" + font;
  const TRun info = RunTool({"info", font}, "");
  EXPECT_EQ(info.stages[0].status, 0) << "one such file goes as an array: " << info.stages[0].err;
  EXPECT_TRUE(Contains(info.out, ": 1 face\n")) << info.out.substr(0, 200);
  const std::string limit = "its URL is " + std::to_string(url.size()) +
                            " bytes long, more than the 2047 bytes a request of one file carries\n";
  // The file that info has just described is refused by register: the limit belongs to the request
  // and not to the font. The message gives both the length found and the length allowed.
  const TRun registered = RunTool({"register", font}, "");
  EXPECT_EQ(registered.stages[0].status, 1);
  EXPECT_EQ(registered.stages[0].err, "glyphmill register: " + font + ": " + limit);
  // For dir it is the directory's own URL that is too long, and the error stands under the
  // directory's name.
  const TRun dir = RunTool({"dir", "--json", folder}, "");
  EXPECT_EQ(dir.stages[0].status, 1);
  EXPECT_TRUE(Contains(dir.stages[0].err, "glyphmill dir: " + folder + ": its URL is "))
      << dir.stages[0].err;
  EXPECT_TRUE(
      Contains(TJSON::parse(dir.out)[folder]["error"]["message"].get<std::string>(), "2047 bytes"))
      << dir.out;
}

// Runs the tool with standard input empty, standard output on outFd (closed here) and standard
// error collected; SIGPIPE ignored, as a program that started it may have left it.
TStage RunWithOutput(const std::vector<std::string>& arguments, int outFd) {
  // An ignored signal stays ignored across the spawn, so the tool gets EPIPE from its write where
  // it would otherwise be ended by SIGPIPE. The setting also stays in force for the rest of this
  // test process.
  signal(SIGPIPE, SIG_IGN);
  int err[2];
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies on 0, 1 and 2 lose close-on-exec, while the descriptors they are made from keep it
  // and vanish when the tool starts.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> words{GLYPHMILL_TOOL};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers into words: the vector must not change from here to the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, GLYPHMILL_TOOL, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in);
  close(outFd);
  // Once this copy is closed, the end of the tool ends the read loop. A worker that the tool
  // starts does not hold the pipe open, as its standard streams are on /dev/null.
  close(err[1]);
  TStage stage;
  char buffer[4096];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
    stage.err.append(buffer, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  // A tool ended by a signal has no exit status, and stage.status then keeps the value a new
  // TStage has.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) stage.status = WEXITSTATUS(status);
  return stage;
}

TEST_F(ToolWorker, OutputThatCannotBeWrittenIsOneErrorLine) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string fonts = fData + "/fonts";
  fs::create_directories(fonts);
  const std::string font = fonts + "/sans.ttf";
  fs::copy_file(WorkerFixture("sans.ttf"), font);
  // The data has to be made before the loop, because resolve needs a valid bookmark to have
  // anything to print.
  const TRun bookmark = RunTool({"bookmark", font}, "");
  const std::string data = bookmark.out.substr(0, bookmark.out.size() - 1);
  const std::vector<std::vector<std::string>> commands = {
      {"info", font},      {"info", "--json", font}, {"dir", fonts},
      {"domains", "user"}, {"list", "user"},         {"register", font},
      {"resolve", data},   {"bookmark", font},       {"stream", "--help"},
      {"--help"},          {"info", "--help"}};
  // Each of these commands has something to print when it succeeds, so a failing standard output
  // must turn into a failure of the command. The help texts are held to the same rule.
  for (const std::vector<std::string>& command : commands) {
    const std::string name =
        command.front().starts_with("-") ? "glyphmill" : "glyphmill " + command.front();
    // Linux fails every write to /dev/full with ENOSPC. RunWithOutput closes the descriptor, so a
    // fresh one is opened for each command.
    const TStage full = RunWithOutput(command, open("/dev/full", O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(full.status, 1) << name;
    EXPECT_EQ(full.err, name + ": cannot write standard output: " + std::strerror(ENOSPC) + "\n");
    int closed[2];
    ASSERT_EQ(pipe2(closed, O_CLOEXEC), 0);
    // The read end is closed before the tool starts, so its first write already fails with EPIPE.
    // The other end goes to RunWithOutput, which closes it.
    close(closed[0]);
    const TStage pipe = RunWithOutput(command, closed[1]);
    EXPECT_EQ(pipe.status, 1) << name;
    EXPECT_EQ(pipe.err, name + ": cannot write standard output: " + std::strerror(EPIPE) + "\n");
  }
}

TEST_F(ToolWorker, AStoppedWorkerDoesNotHangTheTool) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  // An ordinary question comes first so that there is a worker to stop. The tool must then fail on
  // silence and not on the lack of a worker.
  const TRun first = RunTool({"info", WorkerFixture("sans.ttf")}, "");
  ASSERT_EQ(first.stages[0].status, 0) << first.stages[0].err;
  const std::vector<pid_t> workers = Workers();
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(kill(workers[0], SIGSTOP), 0);
  struct TCase {
    std::vector<std::string> arguments;
    std::string err;
  };
  // Both spellings of the option are covered, and the message repeats the time as the user would
  // write it, 0.5 and not 0 or 0.500.
  const TCase cases[] = {
      {{"info", "--timeout", "1", WorkerFixture("sans.ttf")},
       "glyphmill info: the worker did not answer within 1 s\n"},
      {{"dir", "--timeout=0.5", WorkerFixtureDirectory()},
       "glyphmill dir: the worker did not answer within 0.5 s\n"},
      {{"domains", "--timeout", "1"}, "glyphmill domains: the worker did not answer within 1 s\n"},
  };
  for (const TCase& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const TRun run = RunTool(c.arguments, "");
    EXPECT_EQ(run.stages[0].status, 1);
    EXPECT_EQ(run.stages[0].err, c.err);
    EXPECT_EQ(run.out, "");
    // The bound is far above the timeouts of one second and less. It tells a tool that gives up
    // from one that hangs and leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  ASSERT_EQ(kill(workers[0], SIGCONT), 0);
  // A timeout of 0 cannot mean giving up at once, as this run has to succeed. It also shows that
  // the questions abandoned above did not leave the worker unable to answer.
  const TRun after = RunTool({"info", "--timeout", "0", WorkerFixture("sans.ttf")}, "");
  EXPECT_EQ(after.stages[0].status, 0)
      << "the worker answers once it runs again: " << after.stages[0].err;
}

TEST_F(ToolWorker, DirAccountsForEveryFileBeneathIt) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string folder = fBase + "/tree";
  fs::create_directories(folder);
  fs::copy_file(WorkerFixture("sans.ttf"), folder + "/sans.ttf");
  // A file without a font's suffix and an empty file that has one. Both must be counted as files
  // that are no fonts.
  fs::copy_file(WorkerFixture("not-a-font.ttf"), folder + "/README");
  std::ofstream(folder + "/empty.ttf").flush();
  // 70 levels: the worker searches 64, fc-scan all of them.
  std::string deep = folder;
  // Level 63 gets reached.ttf, in the last directory that is searched, and level 70 gets deep.ttf,
  // which must not appear. The chain is made in two calls, up to level 63 here and the rest after
  // the loop.
  for (int level = 1; level <= 70; ++level) {
    deep += "/d";
    if (level == 63) {
      fs::create_directories(deep);
      fs::copy_file(WorkerFixture("sans.ttf"), deep + "/reached.ttf");
    }
  }
  fs::create_directories(deep);
  fs::copy_file(WorkerFixture("sans.ttf"), deep + "/deep.ttf");
  // The first directory beyond the limit. The folder itself and 63 levels below it make the 64
  // that are searched, so the error names the path with 64 parts "/d".
  std::string stopped = folder;
  for (int level = 1; level <= 64; ++level) stopped += "/d";

  const TRun text = RunTool({"dir", folder}, "");
  EXPECT_EQ(text.stages[0].status, 1) << "part of the tree was not searched";
  // One line names the place where the search stopped; the directories below it are not reported
  // one by one.
  EXPECT_EQ(text.stages[0].err,
            "glyphmill dir: " + stopped +
                ": not searched: deeper than the 64 levels the worker descends\n");
  EXPECT_TRUE(Contains(text.out, folder + "/sans.ttf: 1 face\n")) << text.out.substr(0, 300);
  EXPECT_TRUE(Contains(text.out, "/reached.ttf: 1 face\n")) << text.out.substr(0, 300);
  // The fonts are sans.ttf and reached.ttf, the others README and empty.ttf. The count is the last
  // line of the output, and deep.ttf is in neither number.
  EXPECT_TRUE(text.out.ends_with("\n" + folder +
                                 ": 2 fonts, 2 other files that are no fonts (--all names them)\n"))
      << text.out;

  const TRun all = RunTool({"dir", "--all", folder}, "");
  EXPECT_TRUE(Contains(all.out, folder + "/README: not a font\n")) << all.out;
  EXPECT_TRUE(Contains(all.out, folder + "/empty.ttf: not a font\n")) << all.out;
  // With --all the other files have lines of their own, so the last line counts the fonts alone.
  EXPECT_TRUE(all.out.ends_with("\n" + folder + ": 2 fonts\n")) << all.out;
  EXPECT_LT(all.out.find("/README: "), all.out.find("/empty.ttf: ")) << "in path order";

  const TRun json = RunTool({"dir", "--json", "--all", folder}, "");
  const TJSON answer = TJSON::parse(json.out)[folder];
  // Two fonts and two files that are no fonts make four members. The part that was not searched
  // adds none.
  EXPECT_EQ(answer.size(), 4u) << json.out.substr(0, 300);
  EXPECT_EQ(answer[folder + "/README"]["error"]["message"], "not a font");
  const TRun help = RunTool({"dir", "--help"}, "");
  EXPECT_TRUE(Contains(help.out, "--all")) << help.out;
}

TEST_F(ToolWorker, ANameThatIsNotUTF8IsAnsweredLikeAnyOther) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string fonts = fData + "/fonts";
  fs::create_directories(fonts);
  const std::string font = fonts + "/caf\xe9.ttf";  // Latin-1
  fs::copy_file(WorkerFixture("sans.ttf"), font);
  // The name has two printed forms: the text and the JSON keys show the odd byte as \xe9, while
  // the URL carries it as %E9, from which the exact file can be found again.
  const std::string shown = fonts + "/caf\\xe9.ttf";
  const std::string url = "file://" + fonts + "/caf%E9.ttf";
  struct TCase {
    std::vector<std::string> arguments;
    std::string line;
  };
  const TCase cases[] = {
      {{"dir", fonts}, shown + ": 1 face\n"},
      {{"list", "user"}, shown + ":0: Mill Sans, Regular\n"},
      {{"domains", "--list", "user"}, "user: 1 file\n"},
      {{"domains", "--list", "user"}, "  " + shown + "\n"},
  };
  for (const TCase& c : cases) {
    const TRun run = RunTool(c.arguments, "");
    EXPECT_EQ(run.stages[0].status, 0) << c.line << run.stages[0].err;
    EXPECT_TRUE(Contains(run.out, c.line)) << c.line << "\n" << run.out.substr(0, 300);
    ExpectNothingRaw(run.out);
  }
  const TRun dir = RunTool({"dir", "--json", fonts}, "");
  const TJSON answer = TJSON::parse(dir.out)[fonts];
  // JSON text has to be valid UTF-8, so the key is the escaped form and not the raw name.
  ASSERT_TRUE(answer.contains(shown)) << dir.out.substr(0, 300);
  EXPECT_EQ(answer[shown][0]["file"], url) << "the URL names the bytes exactly";
  const TRun list = RunTool({"list", "--json", "user"}, "");
  EXPECT_EQ(TJSON::parse(list.out)[0]["path"], shown) << list.out;
  EXPECT_EQ(TJSON::parse(list.out)[0]["file"], url) << list.out;
  const TRun domains = RunTool({"domains", "--json", "user"}, "");
  EXPECT_EQ(TJSON::parse(domains.out)["user"]["files"][shown], url) << domains.out;
  // Named on its own, it is granted through its folder, whose name is UTF-8: info and register
  // answer it through the worker as any other file, and say why a file is refused.
  const std::string notAFont = fonts + "/r\xe9sum\xe9.ttf";
  { std::ofstream(notAFont) << "no font at all"; }
  const std::string notAFontShown = fonts + "/r\\xe9sum\\xe9.ttf";
  // This folder and the bad file above are made after the runs that expect one file in the user
  // domain, since they would change that count. Here the folder's name cannot be written as UTF-8
  // either, so the grant through the folder is not open.
  const std::string folder = fonts + "/d\xe9";  // neither the file's name nor its folder's
  fs::create_directories(folder);
  fs::copy_file(WorkerFixture("sans.ttf"), folder + "/caf\xe9.ttf");
  struct TNamedCase {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // all of standard output, or for JSON what its member under key holds
    std::string key;  // the JSON member, empty for text
    std::string err;  // a part of standard error
  };
  const TNamedCase named[] = {
      {{"info", font}, 0, shown + ": 1 face\n", "", ""},
      {{"info", WorkerFixture("sans.ttf"), font}, 0, shown + ": 1 face\n", "", ""},
      {{"info", "--json", font}, 0, url, shown, ""},
      {{"register", font}, 0, url + "\n", "", ""},
      {{"register", "--json", font}, 0, "\"" + url + "\"", shown, ""},
      {{"info", notAFont}, 1, "", "", "glyphmill info: " + notAFontShown + ": not a font\n"},
      {{"register", notAFont},
       1,
       "",
       "",
       "glyphmill register: " + notAFontShown + ": not a font\n"},
      {{"register", "--json", notAFont}, 1, "1", notAFontShown, ""},
      {{"info", folder + "/caf\xe9.ttf"}, 1, "", "", "neither its name nor its folder's is UTF-8"},
      {{"register", folder + "/caf\xe9.ttf"},
       1,
       "",
       "",
       "neither its name nor its folder's is UTF-8"},
  };
  for (const TNamedCase& c : named) {
    const TRun run = RunTool(c.arguments, "");
    const std::string label = c.arguments[0] + " " + c.arguments[1];
    EXPECT_EQ(run.stages[0].status, c.status) << label << "\n" << run.stages[0].err;
    EXPECT_TRUE(Contains(run.stages[0].err, c.err)) << label << "\n" << run.stages[0].err;
    ExpectNothingRaw(run.out);
    // Rows without a key are text. A failed one is judged by its status and its error alone.
    // register must print the URL and nothing more, while info prints more than the line looked
    // for.
    if (c.key.empty()) {
      if (c.status == 0) {
        EXPECT_TRUE(c.arguments[0] == "info" ? Contains(run.out, c.out) : run.out == c.out)
            << label << "\n"
            << run.out.substr(0, 300);
      }
      continue;
    }
    // The shape of the member depends on the command and its outcome: an array of faces from info,
    // an object with an error for a refused file, and a plain string from register. dump writes a
    // string with its quotes, which is why the table has them for register.
    const TJSON member = TJSON::parse(run.out)[c.key];
    if (member.is_array()) {
      EXPECT_EQ(member[0]["file"], c.out) << label;
    } else if (member.is_object()) {
      EXPECT_EQ(member["error"]["code"].dump(), c.out) << label << run.out;
    } else {
      EXPECT_EQ(member.dump(), c.out) << label << run.out;
    }
  }
}

// A tree larger than one question of dir holds is asked in shares (whole subdirectories, and
// runs of a directory's own files granted through it): every file is answered once, in path
// order, as one answer of the whole directory would have it.
TEST_F(ToolWorker, ATreeAskedInSharesIsAnsweredAsAWhole) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  // The tree mixes what makes the shares hard: one directory too large for a question, a small
  // one, files directly in the root, a name that is not UTF-8, a file that is no font and a link
  // that leads out.
  const std::string root = fData + "/shares";
  fs::create_directories(root + "/many");
  fs::create_directories(root + "/one");
  constexpr int kMany = 1001;  // more than one question of dir asks about
  for (int i = 0; i < kMany; ++i) {
    // Starting at 10000 gives every number five digits, from 10000 to 11000, so the order of the
    // names as text is also their numeric order.
    const std::string number = std::to_string(10000 + i);
    // Hard links give 1001 names without 1001 copies. They need the fixtures and the temporary
    // directory to be on one file system, and create_hard_link throws otherwise.
    fs::create_hard_link(WorkerFixture("sans.ttf"), root + "/many/" + number + ".ttf");
  }
  fs::copy_file(WorkerFixture("sans.ttf"), root + "/a.ttf");
  fs::copy_file(WorkerFixture("sans.ttf"), root + "/caf\xe9.ttf");
  fs::copy_file(WorkerFixture("sans.ttf"), root + "/one/b.ttf");
  { std::ofstream(root + "/notes.txt") << "no font"; }
  fs::create_symlink(WorkerFixture("sans.ttf"), root + "/outside.ttf");  // leads out of the tree

  const TRun text = RunTool({"dir", root}, "");
  EXPECT_EQ(text.stages[0].status, 1) << "a link out of the tree is not granted";
  EXPECT_TRUE(Contains(text.out, "\n" + root + "/outside.ttf: not granted\n"))
      << text.stages[0].err;
  // The 1001 links and a.ttf, the file with the odd name and one/b.ttf make 1004 fonts. The
  // refused link is no font in this count, and notes.txt is the one other file.
  EXPECT_TRUE(text.out.ends_with(root + ": " + std::to_string(kMany + 3) +
                                 " fonts, 1 other file that is no font (--all names them)\n"))
      << text.out.substr(text.out.size() > 300 ? text.out.size() - 300 : 0);

  const TRun json = RunTool({"dir", "--json", root}, "");
  const TJSON answers = TJSON::parse(json.out)[root];
  // One more than the fonts, 1005: the refused link has a member with its error. notes.txt has
  // none, as --all is not given.
  ASSERT_EQ(answers.size(), size_t{kMany + 4}) << json.out.substr(0, 300);
  EXPECT_EQ(answers[root + "/caf\\xe9.ttf"][0]["file"], "file://" + root + "/caf%E9.ttf");
  EXPECT_EQ(answers[root + "/outside.ttf"]["error"]["code"], 2);
  EXPECT_EQ(answers[root + "/one/b.ttf"][0]["file"], "file://" + root + "/one/b.ttf");
  EXPECT_FALSE(answers.contains(root + "/notes.txt"));
  // In path order, as the text gives them: the keys appear in the document sorted.
  std::vector<std::string> order;
  // The order is read from the printed text, because the parsed object sorts its keys itself and
  // would hide a wrong order. The newline, four blanks and the quote are six characters, so a key
  // starts at at + 6 and runs to the next quote.
  for (size_t at = json.out.find("\n    \"/"); at != std::string::npos;
       at = json.out.find("\n    \"/", at + 1)) {
    const size_t start = at + 6;
    order.push_back(json.out.substr(start, json.out.find('"', start) - start));
  }
  // Every member has to be found by the scan before its order says anything; a change of the
  // indentation would otherwise leave an empty list, which counts as sorted.
  ASSERT_EQ(order.size(), answers.size());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const TRun all = RunTool({"dir", "--all", root}, "");
  EXPECT_TRUE(Contains(all.out, root + "/notes.txt: not a font")) << "--all names it";
}

TEST_F(ToolWorker, TheProgressLineFitsTheTerminalAndIsClearedOnInterrupt) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  if (GM_THREAD_SANITIZER) {
    GTEST_SKIP() << "a thread sanitizer's runtime holds an interrupt back while the tool waits";
  }
  const std::string folder = fBase + "/a-folder-whose-name-is-longer-than-the-terminal-is-wide";
  fs::create_directories(folder);
  fs::copy_file(WorkerFixture("sans.ttf"), folder + "/sans.ttf");
  // Starts the worker that is stopped next, so that the tool below finds one to ask and then waits
  // for it.
  const TRun first = RunTool({"info", WorkerFixture("sans.ttf")}, "");
  ASSERT_EQ(first.stages[0].status, 0) << first.stages[0].err;
  const std::vector<pid_t> workers = Workers();
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(kill(workers[0], SIGSTOP), 0);  // the question waits, and the line shows

  // Narrower than the folder's name alone, so the progress line has to be cut to fit.
  constexpr unsigned short kColumns = 40;
  winsize size = {};
  size.ws_row = 24;
  size.ws_col = kColumns;
  int terminal = -1, side = -1;
  // Standard error of the tool goes to the pseudo-terminal, which reports the window size set
  // above. Standard input and output are on /dev/null.
  ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, &size), 0);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, in, 1);  // nothing is written there before the answer
  posix_spawn_file_actions_adddup2(&actions, side, 2);
  std::vector<std::string> words{GLYPHMILL_TOOL, "dir", "--timeout", "0", folder};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, GLYPHMILL_TOOL, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in);
  // The tool keeps the last open copy of this side. With one left open here, the reads further
  // down would not find the terminal closed after the tool has ended.
  close(side);

  std::string shown;
  // Reads what the terminal shows until until() holds, it closes or the time is up.
  const auto readFor = [&](std::chrono::milliseconds limit, const std::function<bool()>& until) {
    // poll waits at most 50 ms at a time, so the condition and the deadline are looked at again
    // even when nothing arrives.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd ready{terminal, POLLIN, 0};
    char buffer[4096];
    while (!until() && std::chrono::steady_clock::now() < deadline) {
      if (poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) return;
      shown.append(buffer, static_cast<size_t>(n));
    }
  };
  // The interrupt is sent only after the line has been seen. Sent earlier, it could end the tool
  // before there was anything to clear.
  readFor(std::chrono::seconds(10), [&] { return Contains(shown, "0 of 1 files"); });
  EXPECT_TRUE(Contains(shown, "glyphmill dir: 0 of 1 files"))
      << "the line shows files done of files found while the question waits: " << shown;
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // By the signal, or where a sanitizer's runtime defers it, with the status a shell gives.
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) ||
              (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT))
      << "ended by the interrupt: " << status;
  // What the tool wrote on its way out is still in the terminal and has to be read before closing
  // it. The condition never holds, so reading ends when the terminal closes or after five seconds.
  readFor(std::chrono::seconds(5), [] { return false; });  // to the end: the terminal closes
  close(terminal);
  // The worker goes on from here, as nothing below depends on it being stopped.
  ASSERT_EQ(kill(workers[0], SIGCONT), 0);

  // A carriage return and the terminal's command to erase to the end of the line.
  const std::string clear = "\r\033[K";
  EXPECT_TRUE(shown.ends_with(clear)) << "cleared at the end";
  // A newline would move the cursor on and leave the old line standing, where the clearing
  // sequence no longer reaches it.
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  // Cuts the output at each clearing sequence, so that every piece is one state of the line. A
  // piece must be shorter than 40 bytes: a line of the full width could wrap, and clearing would
  // then remove just its last row.
  for (size_t start = 0; start < shown.size();) {
    size_t end = shown.find(clear, start);
    if (end == std::string::npos) end = shown.size();
    EXPECT_LT(end - start, size_t{kColumns}) << shown.substr(start, end - start);
    start = end + clear.size();
  }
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
  // A rename changes the name and not the file itself, so the old path leads nowhere while the
  // bookmark still has a file to find in the same folder.
  fs::rename(before, after);
  const TRun resolve = RunTool({"resolve", data}, "");
  ASSERT_EQ(resolve.stages[0].status, 0) << resolve.stages[0].err;
  // The answer is the file's present URL, not the one it had when the bookmark was made.
  EXPECT_EQ(resolve.out, "file://" + after + "\n");
}

TEST_F(ToolWorker, RegisterPrintsTheURLTheWorkerAnswers) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string font = fBase + "/sans.ttf";
  fs::copy_file(WorkerFixture("sans.ttf"), font);
  const TRun run = RunTool({"register", font}, "");
  ASSERT_EQ(run.stages[0].status, 0) << run.stages[0].err;
  // The whole output is the URL and a newline, with no name or label before it, so a script can
  // take it as it is.
  EXPECT_EQ(run.out, "file://" + font + "\n");
}

TEST_F(ToolWorker, NoSpawnWithoutAWorkerIsAClearError) {
  // There is no skip for the fixtures here, since the question fails before any font would be
  // read.
  const TRun run = RunTool({"info", "--no-spawn", kDejaVuSans}, "");
  EXPECT_EQ(run.stages[0].status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(
      Contains(run.stages[0].err,
               "glyphmill info: no worker is running (nobody serves org.glyphmill.Glyphmill"))
      << run.stages[0].err;
  EXPECT_TRUE(Contains(run.stages[0].err, "--no-spawn")) << run.stages[0].err;
  EXPECT_EQ(std::count(run.stages[0].err.begin(), run.stages[0].err.end(), '\n'), 1) << "one line";
  // The refusal must not have started a worker on the way.
  EXPECT_TRUE(Workers().empty());
}

TEST_F(ToolWorker, ToolsStartedTogetherStartOneWorkerBetweenThem) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string folder = fBase + "/fonts";
  fs::create_directories(folder);
  fs::copy_file(WorkerFixture("sans.ttf"), folder + "/sans.ttf");
  // Started at once, side by side: none waits for another.
  const std::vector<std::string> directory{"dir", folder};
  const std::vector<std::string> several{"info", folder + "/sans.ttf", WorkerFixture("sans.ttf")};
  // Every worker that lives for a moment is seen, even one that finds the service taken and
  // gives up at once.
  std::set<pid_t> seen;
  // seen needs no lock: the watcher alone writes it until join, and this thread only afterwards.
  // done is what the two threads share while both run.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      for (const pid_t pid : Workers()) seen.insert(pid);
    }
  });
  const TRun run = RunSideBySide({directory, several, directory, several, directory, several});
  done = true;
  // The watcher has to be joined before this thread touches seen.
  watcher.join();
  // A look after the tools ended too: a worker up and serving quicker than one look at /proc.
  for (const pid_t pid : Workers()) seen.insert(pid);
  for (const TStage& stage : run.stages) EXPECT_EQ(stage.status, 0) << stage.err;
  EXPECT_EQ(Workers().size(), 1u);
  // Workers() above counts those alive at the end, seen all that were noticed on the way. Both
  // must be one: a second worker that gave up quickly shows in seen alone.
  EXPECT_EQ(seen.size(), 1u) << "workers started";
  EXPECT_TRUE(Contains(run.out, ": 1 face\n")) << run.out;
}

// Tools that each ask about several files start at once, with no worker and no cached answer:
// one whose question found no worker, and whose files were then asked one by one while another
// tool's worker came up, has every file answered all the same (the worker then starts its
// parsers with the first file it has to parse).
TEST_F(ToolWorker, SeveralFilesAskedWhileAnotherToolStartsTheWorkerAreAllAnswered) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  const std::string folder = fBase + "/fonts";
  fs::create_directories(folder);
  std::vector<std::string> info{"info", "-q"};
  // Even numbers are copies of sans.ttf and odd ones of serif-bold.otf, four of each. The one
  // vector of arguments serves all the info runs below.
  for (int i = 0; i < 8; ++i) {
    const std::string name = folder + "/" + std::to_string(i) + (i % 2 == 0 ? ".ttf" : ".otf");
    fs::copy_file(WorkerFixture(i % 2 == 0 ? "sans.ttf" : "serif-bold.otf"), name);
    info.push_back(name);
  }
  // Which tool finds the worker half started depends on timing, so the same start is made three
  // times, each from nothing.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> directory{"dir", "-q", folder};
    // Six runs of info and two of dir over the same eight files. Each must end with status 0, as a
    // single file without an answer would make it 1.
    const TRun run = RunSideBySide({info, info, directory, info, info, info, directory, info});
    for (const TStage& stage : run.stages) EXPECT_EQ(stage.status, 0) << stage.err;
    EXPECT_EQ(Workers().size(), 1u);
    // The next round starts with no worker and no answer kept.
    for (const pid_t pid : Workers()) kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Workers().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // No worker may be left when the cache is removed, since one still running could write its
    // answers there again or answer the next round.
    ASSERT_TRUE(Workers().empty());
    std::error_code ignored;
    // Without this the answers kept on disk would spare the next worker the parsing, and the round
    // would not start its parsers.
    fs::remove_all(fBase + "/cache", ignored);
  }
}

TEST_F(ToolWorker, WorkerRunsTheWorkerInTheForeground) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  // With an idle exit of a second the foreground worker ends by itself, so the run returns.
  const auto start = std::chrono::steady_clock::now();
  // The asking has to happen in a second thread, because the run of the worker command below
  // returns only when the worker ends. --no-spawn makes sure that it is this worker that answers.
  std::thread ask([&] {
    // Asked until it serves: on a loaded machine the worker may take a while to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    TRun info;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // A failure here is expected for as long as the worker is starting, so the status is judged
      // after the loop and not within it.
      info = RunTool({"info", "--no-spawn", "--json", WorkerFixture("sans.ttf")}, "");
    } while (info.stages[0].status != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(info.stages[0].status, 0) << "the foreground worker answers: " << info.stages[0].err;
  });
  const TRun run = RunTool({"worker", "--idle-exit", "1"}, "");
  // Joined before anything else is looked at: a thread still joinable at the end of the test would
  // end the whole process.
  ask.join();
  EXPECT_EQ(run.stages[0].status, 0) << run.stages[0].err;
  EXPECT_EQ(run.out, "");
  // The bound leaves room for the ten seconds of asking and the idle second. It catches a worker
  // that does not end by itself.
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
  // Each row turns the good directory into one kind of bad one and names the words that must
  // follow its path in the error. The lambdas capture nothing, so they can be kept as plain
  // function pointers.
  const Case cases[] = {
      {"another owner",
       [](const std::string& r, const std::string&) { return chown(r.c_str(), 4242, 4242) == 0; },
       " is owned by uid 4242"},
      {"loose mode",
       [](const std::string& r, const std::string&) { return chmod(r.c_str(), 0777) == 0; },
       " has mode 0777"},
      {"a symbolic link",
       [](const std::string& r, const std::string& b) {
         // The link leads to a directory with the right owner and mode, so it is the link itself
         // that must be refused.
         return rmdir(r.c_str()) == 0 && mkdir((b + "/elsewhere").c_str(), 0700) == 0 &&
                symlink((b + "/elsewhere").c_str(), r.c_str()) == 0;
       },
       " is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another owner" && geteuid() != 0)
      continue;  // giving it away needs root
    ASSERT_TRUE(c.squat(fRuntime, fBase));
    // Both ways in are tried: the tool, which would start a worker if none is running, and the
    // worker in the foreground.
    const TRun info = RunTool({"info", kDejaVuSans}, "");
    const TRun worker = RunTool({"worker", "--idle-exit", "1"}, "");
    for (const TRun* run : {&info, &worker}) {
      const std::string& err = run->stages[0].err;
      EXPECT_EQ(run->stages[0].status, 1) << err;
      EXPECT_TRUE(Contains(err, "runtime directory " + fRuntime + c.problem)) << err;
      // Which remedy fits depends on the case: a wrong mode can be mended with chmod, while a
      // directory that is not the user's to change has to be removed.
      EXPECT_TRUE(Contains(err, "have it removed") ||
                  Contains(err, "run 'chmod 700 " + fRuntime + "'"))
          << err;
      EXPECT_TRUE(Contains(err, "GLYPHMILL_RUNTIME_DIR")) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    }
    EXPECT_TRUE(Workers().empty());
    EXPECT_FALSE(fs::exists(fBase + "/elsewhere/token.key")) << "nothing is made through the link";
    // Back to a directory of our own for the next case.
    std::error_code ignored;
    // remove_all takes away a symbolic link without following it, so the directory it led to is
    // removed separately. The next case then starts from a fresh directory of mode 0700.
    fs::remove_all(fRuntime, ignored);
    fs::remove_all(fBase + "/elsewhere", ignored);
    ASSERT_EQ(mkdir(fRuntime.c_str(), 0700), 0);
  }
}

// The worker the tool starts keeps its answers in $XDG_CACHE_HOME/glyphmill, and the tool's
// worker command empties that.
TEST_F(ToolWorker, WorkerClearCacheEmptiesTheAnswersKeptOnDisk) {
  if (WorkerFixtureDirectory().empty()) GTEST_SKIP() << "python3 with fontTools is missing";
  // SetUp points XDG_CACHE_HOME at the cache folder of this test, so the file looked for belongs
  // to this test's worker alone.
  const std::string kept = fBase + "/cache/glyphmill/answers";
  const TRun info = RunTool({"info", WorkerFixture("sans.ttf")}, "");
  ASSERT_EQ(info.stages[0].status, 0) << info.stages[0].err;
  // Written once the worker's answers stop coming.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(kept) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The file has to be there first, or its absence after the clearing would prove nothing.
  ASSERT_TRUE(fs::exists(kept));
  const TRun clear = RunTool({"worker", "--clear-cache"}, "");
  EXPECT_EQ(clear.stages[0].status, 0) << clear.stages[0].err;
  // The worker that wrote the answers may still be running, so the command has to work beside it
  // and not just on the files of one that has ended.
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
