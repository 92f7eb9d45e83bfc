// Runs the built glyphmill executable as child processes connected by pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct TStage {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string err;
};

struct TRun {
  std::vector<TStage> stages;
  std::string out;  // the last stage's standard output
};

void Pipe(int fds[2]) { ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0); }

// Runs `glyphmill <arguments>` for each command, the first reading input, each writing into the
// next, as a shell pipeline would; collects the last one's output and every one's errors.
TRun RunPipeline(const std::vector<std::vector<std::string>>& commands, const std::string& input) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  TRun run;
  run.stages.resize(commands.size());
  int in[2];
  Pipe(in);
  int next = in[0];
  std::vector<pid_t> children;
  std::vector<int> errFds;
  int outFd = -1;
  for (size_t i = 0; i < commands.size(); ++i) {
    int out[2];
    int err[2];
    Pipe(out);
    Pipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, next, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> words{GLYPHMILL_TOOL};
    words.insert(words.end(), commands[i].begin(), commands[i].end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, GLYPHMILL_TOOL, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    children.push_back(pid);
    close(next);
    close(out[1]);
    close(err[1]);
    errFds.push_back(err[0]);
    next = out[0];
  }
  outFd = next;

  // Feed the input and drain every output at once, so no pipe fills up and stalls a child.
  size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  for (;;) {
    std::vector<pollfd> fds;
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    for (int fd : errFds) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll failed";
      break;
    }
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == inFd) {
        const ssize_t n = write(inFd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      std::string* sink = &run.out;
      for (size_t i = 0; i < errFds.size(); ++i) {
        if (errFds[i] == p.fd) sink = &run.stages[i].err;
      }
      if (n > 0) {
        sink->append(buffer, static_cast<size_t>(n));
        continue;
      }
      close(p.fd);
      if (p.fd == outFd) outFd = -1;
      for (int& fd : errFds) {
        if (fd == p.fd) fd = -1;
      }
    }
  }
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    if (waitpid(children[i], &status, 0) == children[i] && WIFEXITED(status))
      run.stages[i].status = WEXITSTATUS(status);
  }
  return run;
}

TRun RunTool(const std::vector<std::string>& arguments, const std::string& input) {
  return RunPipeline({arguments}, input);
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

// ---- one run, one outcome ----

struct ToolCase {
  std::vector<std::string> arguments;
  std::string input;
  int status;
  std::string out;  // the whole of standard output
  std::string err;  // must appear in standard error ("" : standard error is empty)
};

// Long input shows as its start and its size.
void PrintTo(const ToolCase& c, std::ostream* out) {
  for (const std::string& argument : c.arguments) *out << argument << ' ';
  constexpr size_t kShown = 40;
  if (c.input.size() <= kShown) {
    *out << "< " << c.input;
  } else {
    *out << "< " << c.input.substr(0, kShown) << "... (" << c.input.size() << " bytes)";
  }
}

class Tool : public testing::TestWithParam<ToolCase> {};

TEST_P(Tool, ExitsWithItsStatusAndOutput) {
  const ToolCase& c = GetParam();
  const TRun run = RunTool(c.arguments, c.input);
  EXPECT_EQ(run.stages[0].status, c.status);
  EXPECT_EQ(run.out, c.out);
  if (c.err.empty()) {
    EXPECT_EQ(run.stages[0].err, "");
  } else {
    EXPECT_NE(run.stages[0].err.find(c.err), std::string::npos) << run.stages[0].err;
  }
}

const std::string kAbcHex =
    "000000070000000361626"
    "3\n";  // tag 7, length 3, "abc"

INSTANTIATE_TEST_SUITE_P(
    Commands, Tool,
    testing::Values(
        ToolCase{{"stream", "encode", "--hex"}, R"({"string": "abc"})", 0, kAbcHex, ""},
        ToolCase{{"stream", "encode"}, R"({"string": "abc"})", 0, Bytes({0, 0, 0, 7, 0, 0, 0, 3, 'a', 'b', 'c'}), ""},
        ToolCase{{"stream", "--hex", "decode"}, "00 00 00 07\n00 00 00 03 61 62 63\n", 0, "{\"string\":\"abc\"}\n", ""},
        ToolCase{{"stream", "decode"}, Bytes({0, 0, 0, 7, 0, 0, 0, 3, 'a', 'b', 'c'}), 0, "{\"string\":\"abc\"}\n", ""},
        // three bytes: no tag; the reader's report reaches standard error, the result is null
        ToolCase{{"stream", "decode"}, Bytes({0, 0, 0}), 1, "null\n", "ERROR: Quenra got corrupted data. (pvtype)"},
        // corrupted: what was read is printed, then where and with which label it was reported
        ToolCase{{"stream", "decode"},
                 Bytes({0, 0, 0}),
                 1,
                 "null\n",
                 "glyphmill stream decode: corrupted stream, reported at byte offset 0 with the label \"pvtype\"\n"},
        ToolCase{{"stream", "decode", "--hex"},
                 "00000011 00000002  00000103 00000001 01  00000007 00000005 616263",
                 1,
                 "{\"array\":[{\"boolean\":true},{\"string\":\"\"}]}\n",
                 "reported at byte offset 25 with the label \"data\"\n"},
        ToolCase{{"stream", "decode", "--hex"},
                 "00000011 00A00001",
                 1,
                 "{\"array\":[]}\n",
                 "reported at byte offset 8 with the label \"pvarray\"\n"},
        ToolCase{{"stream", "decode", "--hex"},
                 "00000103 00000001 01 abcd",
                 0,
                 "{\"boolean\":true}\n",
                 "2 bytes left after the value"},
        ToolCase{{"stream", "decode", "--hex"}, "0000000", 2, "", "odd number of hex digits"},
        ToolCase{{"stream", "decode", "--hex"}, "0000 00zz", 2, "", "not a hex digit: 'z' at offset 7"},
        ToolCase{{"stream", "encode"}, R"({"strung": "abc"})", 2, "", "names no known type"},
        ToolCase{{"stream", "encode"},
                 R"({"array": [{"number": 300, "type": 1}]})",
                 2,
                 "",
                 "at /array/0/number: 300 is out of range"},
        ToolCase{{"stream", "encode"}, "{", 2, "", "malformed JSON"},
        // refused while parsing, before the library builds (and copies, by recursion) its tree
        ToolCase{{"stream", "encode"},
                 R"({"x": )" + std::string(200000, '[') + std::string(200000, ']') + R"(, "y": 0})",
                 2,
                 "",
                 "glyphmill stream encode: JSON nested more than 195 levels deep"},
        // no value flattens to no bytes
        ToolCase{{"stream", "encode"}, "null", 0, "", ""}, ToolCase{{"stream", "encode", "--hex"}, "null", 0, "\n", ""},
        ToolCase{{}, "", 2, "", "usage: glyphmill"},
        ToolCase{{"frobnicate"}, "", 2, "", "unknown command 'frobnicate'"},
        ToolCase{{"--frobnicate"}, "", 2, "", "unknown option '--frobnicate'"},
        ToolCase{{"stream"}, "", 2, "", "usage: glyphmill stream"},
        ToolCase{{"stream", "decode", "--raw"}, "", 2, "", "unknown option '--raw'"},
        ToolCase{{"stream", "decode", "encode"}, "", 2, "", "unknown command 'encode'"}));

TEST(ToolHelp, GoesToStandardOutput) {
  const std::vector<std::vector<std::string>> helps = {{"--help"}, {"stream", "--help"}, {"stream", "decode", "-h"}};
  for (const std::vector<std::string>& arguments : helps) {
    const TRun run = RunTool(arguments, "");
    EXPECT_EQ(run.stages[0].status, 0);
    EXPECT_EQ(run.out.rfind("usage: glyphmill", 0), 0u) << run.out;
    EXPECT_EQ(run.stages[0].err, "");
  }
}

// ---- encode | decode ----

class Pipeline : public testing::TestWithParam<std::string> {};

TEST_P(Pipeline, EncodeThenDecodeGivesTheJSONBack) {
  const std::string& json = GetParam();
  for (const bool hex : {false, true}) {
    std::vector<std::string> encode{"stream", "encode"};
    std::vector<std::string> decode{"stream", "decode"};
    if (hex) {
      encode.push_back("--hex");
      decode.push_back("--hex");
    }
    const TRun run = RunPipeline({encode, decode}, json);
    EXPECT_EQ(run.stages[0].status, 0) << run.stages[0].err;
    EXPECT_EQ(run.stages[1].status, 0) << run.stages[1].err;
    EXPECT_EQ(run.out, json + "\n");
    EXPECT_EQ(run.stages[0].err + run.stages[1].err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, Pipeline,
    testing::Values(
        R"({"dictionary":[[{"string":"size"},{"number":12,"type":10}]]})",
        R"({"array":[{"charset":[[97,99],[128512,128512]]},{"data":"AAEC/w=="},{"number":"NaN","type":13}]})",
        R"({"set":[{"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e"},{"url":"file:///usr/share/fonts/"}]})",
        R"({"error":{"domain":"org.glyphmill.test","code":-5}})",
        // a stream larger than a pipe's buffer
        R"({"data":")" + std::string(200000, 'A') + R"("})"));

}  // namespace
