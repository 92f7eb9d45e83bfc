// Runs the built glyphmill executable as child processes connected by pipes.
#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <vector>

#include "tools/tool_test_support.h"

namespace {

using namespace gmtooltest;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  // Zero bytes go in one at a time here; a string built from a plain literal would stop at the
  // first one, and the streams below begin with zeros.
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

// ---- one run, one outcome ----

struct ToolCase {
  std::vector<std::string> arguments;
  std::string input;
  // The cases expect 0, 1 or 2, the statuses in tools/stream_command.h; a child killed by a signal
  // leaves -1 in its TStage and so matches none of them.
  int status;
  std::string out;  // the whole of standard output
  std::string err;  // must appear in standard error ("" : standard error is empty)
};

// Long input shows as its start and its size.
void PrintTo(const ToolCase& c, std::ostream* out) {
  // GoogleTest calls PrintTo to describe a parameter, as in a failure message; without the cut
  // below, the deep nesting case would print 400000 brackets there.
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
  // Searching for an empty string succeeds in any text, so a case that expects silence needs a
  // comparison of its own.
  if (c.err.empty()) {
    EXPECT_EQ(run.stages[0].err, "");
  } else {
    // A part is enough here, so cases can leave out the tail of a message; ToolUsage and
    // StreamDecode below compare whole texts.
    EXPECT_NE(run.stages[0].err.find(c.err), std::string::npos) << run.stages[0].err;
  }
}

const std::string kAbcHex =
    "000000070000000361626"
    "3\n";  // tag 7, length 3, "abc"

// Status 2 goes with a refused command line or input, 1 with corrupted data or a file that cannot
// be used. A broken stream still prints its readable part: one string claims 5 bytes but has 3,
// its data starts at 4 + 4 + 9 + 4 + 4 = 25, and an empty string takes its place after the intact
// boolean. Trailing bytes are no error: abcd after a complete boolean leaves status 0 and a note
// of 2 bytes. U+110000 is one past the last code point, and 4294967296 is 2 to the power 32.
INSTANTIATE_TEST_SUITE_P(
    Commands, Tool,
    testing::Values(
        ToolCase{{"stream", "encode", "--hex"}, R"({"string": "abc"})", 0, kAbcHex, ""},
        ToolCase{{"stream", "encode"},
                 R"({"string": "abc"})",
                 0,
                 Bytes({0, 0, 0, 7, 0, 0, 0, 3, 'a', 'b', 'c'}),
                 ""},
        ToolCase{{"stream", "--hex", "decode"},
                 "00 00 00 07\n00 00 00 03 61 62 63\n",
                 0,
                 "{\"string\":\"abc\"}\n",
                 ""},
        ToolCase{{"stream", "decode"},
                 Bytes({0, 0, 0, 7, 0, 0, 0, 3, 'a', 'b', 'c'}),
                 0,
                 "{\"string\":\"abc\"}\n",
                 ""},
        // corrupted: what was read is printed, then where and with which label it was reported
        ToolCase{{"stream", "decode"},
                 Bytes({0, 0, 0}),
                 1,
                 "null\n",
                 "glyphmill stream decode: corrupted stream, reported at byte offset 0 with the "
                 "label \"pvtype\"\n"},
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
        ToolCase{
            {"stream", "decode", "--hex"}, "0000 00zz", 2, "", "not a hex digit: 'z' at offset 7"},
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
        ToolCase{{"stream", "encode"}, "null", 0, "", ""},
        ToolCase{{"stream", "encode", "--hex"}, "null", 0, "\n", ""},
        ToolCase{{}, "", 2, "", "usage: glyphmill"},
        ToolCase{{"frobnicate"}, "", 2, "", "unknown command 'frobnicate'"},
        ToolCase{{"--frobnicate"}, "", 2, "", "unknown option '--frobnicate'"},
        ToolCase{{"stream"}, "", 2, "", "usage: glyphmill stream"},
        ToolCase{{"stream", "decode", "--raw"}, "", 2, "", "unknown option '--raw'"},
        ToolCase{{"stream", "decode", "encode"}, "", 2, "", "unknown command 'encode'"},
        // the commands that ask the worker refuse a bad command line before they ask
        ToolCase{{"info"}, "", 2, "", "glyphmill info: which font files?"},
        ToolCase{{"info", "--jsn", "a.ttf"}, "", 2, "", "glyphmill info: unknown option '--jsn'"},
        ToolCase{{"info", "--json=yes", "a.ttf"}, "", 2, "", "--json takes no value"},
        ToolCase{{"dir"}, "", 2, "", "glyphmill dir: which directory?"},
        ToolCase{{"dir", "a", "b"}, "", 1, "", "glyphmill dir: b: No such file or directory"},
        ToolCase{{"domains", "user,home"}, "", 2, "", "unknown domain 'home'"},
        ToolCase{{"domains", "user,"}, "", 2, "", "an empty domain in 'user,'"},
        ToolCase{{"list", "--family"}, "", 2, "", "--family needs a value"},
        ToolCase{{"list", "--char", "U+110000"}, "", 2, "", "'U+110000' names no code point"},
        ToolCase{{"list", "--char", "U+D800"}, "", 2, "", "'U+D800' names no code point"},
        ToolCase{{"list", "--char", "\xff"}, "", 2, "", "byte 1 of its text is not UTF-8"},
        ToolCase{{"list", "--lang", "de", "--lang", "fr"}, "", 2, "", "--lang is given once"},
        ToolCase{{"register", "--option", "-1", "a.ttf"}, "", 2, "", "--option takes a number"},
        ToolCase{
            {"register", "--option", "4294967296", "a.ttf"}, "", 2, "", "--option takes a number"},
        ToolCase{{"register"}, "", 2, "", "which font file?"},
        ToolCase{{"bookmark"}, "", 2, "", "which files?"},
        ToolCase{{"bookmark", "--no-spawn", "a"}, "", 2, "", "unknown option '--no-spawn'"},
        ToolCase{{"resolve"}, "", 2, "", "which bookmarks?"},
        ToolCase{{"resolve", "not base64!"}, "", 2, "", "bookmark 1 is no bookmark data"},
        ToolCase{
            {"resolve", "R01CSw=="}, "", 2, "", "bookmark 1 is no bookmark data"},  // "GMBK" alone
        // a missing file is reported before any worker is asked
        ToolCase{{"info", "--no-spawn", "/nonexistent/a.ttf"},
                 "",
                 1,
                 "",
                 "glyphmill info: /nonexistent/a.ttf: No such file or directory"},
        ToolCase{{"info", "--no-spawn", "/"}, "", 1, "", "glyphmill info: /: is a directory"},
        ToolCase{{"dir", "--no-spawn", "/nonexistent"},
                 "",
                 1,
                 "",
                 "glyphmill dir: /nonexistent: No such file"},
        ToolCase{{"bookmark", "/nonexistent/a.ttf"},
                 "",
                 1,
                 "",
                 "glyphmill bookmark: /nonexistent/a.ttf: No such file"}));

TEST(ToolHelp, GoesToStandardOutput) {
  // Asking for help after a command, or after a further word such as a file name, still gives the
  // usage with status 0 and nothing on standard error.
  const std::vector<std::vector<std::string>> helps = {{"--help"},
                                                       {"stream", "--help"},
                                                       {"stream", "decode", "-h"},
                                                       {"info", "--help"},
                                                       {"dir", "-h"},
                                                       {"domains", "--help"},
                                                       {"list", "--help"},
                                                       {"register", "--help"},
                                                       {"bookmark", "-h"},
                                                       {"resolve", "--help"},
                                                       {"worker", "--help"},
                                                       {"info", "a.ttf", "--help"},
                                                       {"match", "--help"},
                                                       {"list", ":", "--help"}};
  for (const std::vector<std::string>& arguments : helps) {
    const TRun run = RunTool(arguments, "");
    EXPECT_EQ(run.stages[0].status, 0);
    // A backward search from position 0 can match only at 0, which makes this a test of how the
    // text begins.
    EXPECT_EQ(run.out.rfind("usage: glyphmill", 0), 0u) << run.out;
    EXPECT_EQ(run.stages[0].err, "");
    // Takes the text line by line: start is a line's first character and end its newline, so end -
    // start leaves the newline out of the 80. Text after the last newline is not measured.
    for (size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      EXPECT_LE(end - start, 80u) << arguments.front() << ": "
                                  << run.out.substr(start, end - start);
    }
  }
}

// Every option a command's usage names is named in the top usage too.
TEST(ToolHelp, TheTopUsageListsEveryCommandsOptions) {
  // Fetched once and compared with the usage of each command listed below; a new command is
  // covered only when its name is added to that list.
  const std::string top = RunTool({"--help"}, "").out;
  for (const char* command :
       {"info", "dir", "domains", "list", "match", "register", "bookmark", "resolve", "stream"}) {
    const std::string usage = RunTool({command, "--help"}, "").out;
    // Each search resumes two characters on, past the dashes just found, or it would find the same
    // ones for ever.
    for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
      size_t end = at + 2;
      // An option's name runs over letters, digits and hyphens, so "[--hex]" yields "--hex". The
      // cast is needed because isalnum takes no negative values other than EOF.
      while (end < usage.size() &&
             (std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-'))
        ++end;
      const std::string option = usage.substr(at, end - at);
      if (option == "--" || option == "--help") continue;
      // The character after the name has to match too, or a longer option with the same beginning
      // would count. In the top usage an option must therefore be followed by a space, a bracket
      // or a bar to be found.
      EXPECT_TRUE(top.find(option + " ") != std::string::npos ||
                  top.find(option + "]") != std::string::npos ||
                  top.find(option + "|") != std::string::npos)
          << command << " " << option;
    }
  }
}

TEST(ToolUsage, AMistakeIsOneLineThatSaysWhereHelpIs) {
  struct TCase {
    std::vector<std::string> arguments;
    std::string err;
  };
  // Each message names the help to read; frobnicate is no command, so its line points to the
  // tool's own help. The comparison below is of the whole text, so a second line or a missing
  // newline fails too.
  const TCase cases[] = {
      {{"info", "--jsn", "a.ttf"},
       "glyphmill info: unknown option '--jsn'; see 'glyphmill info --help'\n"},
      {{"dir", "--json=yes", "d"},
       "glyphmill dir: --json takes no value; see 'glyphmill dir --help'\n"},
      {{"list", "--family"},
       "glyphmill list: --family needs a value; see 'glyphmill list --help'\n"},
      {{"domains", "home"},
       "glyphmill domains: unknown domain 'home' (user, local, system, network or all); see "
       "'glyphmill domains "
       "--help'\n"},
      {{"register", "--timeout", "soon", "a.ttf"},
       "glyphmill register: --timeout takes seconds from 0 (no limit) to 86400, not 'soon'; see "
       "'glyphmill register "
       "--help'\n"},
      {{"resolve", "--timeout", "-1", "x"},
       "glyphmill resolve: --timeout takes seconds from 0 (no limit) to 86400, not '-1'; see "
       "'glyphmill resolve "
       "--help'\n"},
      {{"stream", "decode", "--raw"},
       "glyphmill stream: unknown option '--raw'; see 'glyphmill stream --help'\n"},
      {{"frobnicate"}, "glyphmill: unknown command 'frobnicate'; see 'glyphmill --help'\n"},
  };
  for (const TCase& c : cases) {
    const TRun run = RunTool(c.arguments, "");
    EXPECT_EQ(run.stages[0].status, 2) << c.err;
    EXPECT_EQ(run.stages[0].err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// A stream the reader cannot take is one line of the tool's, with where it went wrong; no line
// of the reader's own log.
TEST(StreamDecode, ACorruptedStreamIsOneLine) {
  struct TCase {
    std::string hex;
    std::string out;
    std::string err;
  };
  // Three zero bytes are too short for a tag and count as corrupted at 0, while 000000ff is a
  // whole tag that is merely unknown. In the third stream the unknown tag follows 8 bytes of array
  // header and a boolean of 9, at 17, and the null it reads as is missing from the printed array
  // although the count says 2. The last stream is refused once its count has been read, at 8.
  const TCase cases[] = {
      {"000000", "null\n",
       "glyphmill stream decode: corrupted stream, reported at byte offset 0 with the label "
       "\"pvtype\"\n"},
      {"000000ff", "null\n",
       "glyphmill stream decode: unknown type tag 0x000000ff at byte offset 0 (read as null)\n"},
      {"00000011 00000002 00000103 00000001 01 000001ee", "{\"array\":[{\"boolean\":true}]}\n",
       "glyphmill stream decode: unknown type tag 0x000001ee at byte offset 17 (read as null)\n"},
      {"00000011 00A00001", "{\"array\":[]}\n",
       "glyphmill stream decode: corrupted stream, reported at byte offset 8 with the label "
       "\"pvarray\"\n"},
  };
  for (const TCase& c : cases) {
    const TRun run = RunTool({"stream", "decode", "--hex"}, c.hex);
    EXPECT_EQ(run.stages[0].status, 1) << c.hex;
    EXPECT_EQ(run.out, c.out) << c.hex;
    EXPECT_EQ(run.stages[0].err, c.err) << c.hex;
  }
}

// ---- encode | decode ----

class Pipeline : public testing::TestWithParam<std::string> {};

// Texts are compared, not values, so a parameter has to be written just as decode prints it: no
// spaces between tokens, the same order of keys, the same spelling of numbers.
TEST_P(Pipeline, EncodeThenDecodeGivesTheJSONBack) {
  const std::string& json = GetParam();
  // Raw bytes first, then hex on both sides; the newline that encode --hex appends is whitespace
  // to the decoder.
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

// The parameters cover nested containers, a range of one character ([128512,128512]), NaN spelled
// as a string, and negative and fractional numbers. In the last one 200000 base64 characters stand
// for 200000 / 4 * 3 = 150000 bytes, more than a 64 KiB pipe holds, so the encoder can finish only
// while the decoder reads, and the decoder needs several chunks to take its input in.
INSTANTIATE_TEST_SUITE_P(
    Values, Pipeline,
    testing::Values(
        R"({"dictionary":[[{"string":"size"},{"number":12,"type":10}]]})",
        R"({"array":[{"charset":[[97,99],[128512,128512]]},{"data":"AAEC/w=="},{"number":"NaN",)"
        R"("type":13}]})",
        R"({"set":[{"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e"},)"
        R"({"url":"file:///usr/share/fonts/"}]})",
        R"({"error":{"domain":"org.glyphmill.test","code":-5}})",
        R"({"array":[{"boolean":false},{"string":"Mill Sans"},{"number":-1,"type":1},)"
        R"({"number":0.5,"type":12}]})",
        // a stream larger than a pipe's buffer
        R"({"data":")" + std::string(200000, 'A') + R"("})"));

}  // namespace
