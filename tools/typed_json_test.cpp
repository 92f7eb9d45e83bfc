#include "tools/typed_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.h"
#include "stream/stream_format.h"
#include "tools/stream_command.h"

namespace {

// n arrays, each holding the next, the innermost empty.
std::string NestedArrays(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "{\"array\":[";
  for (int i = 0; i < n; ++i) text += "]}";
  return text;
}

// n dictionaries, each holding the next under the key k, the innermost holding a character set:
// the deepest typed JSON nesting that a stream carries.
std::string NestedDictionaries(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += R"({"dictionary":[[{"string":"k"},)";
  text += R"({"charset":[[97,99]]})";
  for (int i = 0; i < n; ++i) text += "]]}";
  return text;
}

// Plain JSON arrays, n deep, inside an object member that another member follows.
std::string DeepMember(int n) {
  return R"({"x": )" + std::string(n, '[') + std::string(n, ']') + R"(, "y": 0})";
}

std::string Encode(const std::string& text) {
  std::string stream;
  std::string error;
  EXPECT_TRUE(QNEncodeTypedJSONText(text, stream, error)) << text << ": " << error;
  return stream;
}

// ---- JSON -> values -> stream -> values -> JSON ----

class RoundTrip : public testing::TestWithParam<std::string> {};

TEST_P(RoundTrip, ComesBackIdentical) {
  const std::string& text = GetParam();
  TPVLogCapture capture;
  const std::string stream = Encode(text);
  const TStreamDecoding decoding = QNDecodeStream(stream);
  EXPECT_EQ(decoding.json, text);
  EXPECT_EQ(decoding.bytesLeft, 0u);
  if (text == "null") {
    EXPECT_EQ(stream, "");
  } else {
    EXPECT_TRUE(capture.SystemMessages().empty());
    EXPECT_TRUE(capture.PlatformMessages().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryType, RoundTrip,
    testing::Values(
        // strings: ASCII, empty, two-, three- and four-byte UTF-8, an inner zero
        R"({"string":"abc"})", R"({"string":""})",
        "{\"string\":\"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80\"}", R"({"string":"a\u0000b"})",
        // every number code at the edges of its range
        R"({"number":-128,"type":1})", R"({"number":127,"type":7})",
        R"({"number":-32768,"type":2})", R"({"number":32767,"type":8})",
        R"({"number":-2147483648,"type":3})", R"({"number":2147483647,"type":9})",
        R"({"number":-9223372036854775808,"type":4})",
        R"({"number":9223372036854775807,"type":10})", R"({"number":12,"type":11})",
        R"({"number":-1,"type":14})",
        // floats: 4-byte ones keep their shortest text; the largest and the smallest float
        R"({"number":1.5,"type":5})", R"({"number":0.1,"type":12})",
        R"({"number":3.4028235e+38,"type":5})", R"({"number":1e-45,"type":12})",
        R"({"number":0.1,"type":6})", R"({"number":1e+300,"type":13})",
        R"({"number":-0.0,"type":13})", R"({"number":"NaN","type":6})",
        R"({"number":"Infinity","type":12})", R"({"number":"-Infinity","type":13})",
        // booleans and data
        R"({"boolean":true})", R"({"boolean":false})", R"({"data":""})", R"({"data":"YQ=="})",
        R"({"data":"AAEC/w=="})",
        // character sets: empty, two ranges across planes, all of Unicode, the surrogates alone
        R"({"charset":[]})", R"({"charset":[[97,99],[128512,128512]]})",
        R"({"charset":[[0,1114111]]})", R"({"charset":[[55296,57343]]})",
        // containers keep stream order, not key order
        R"({"array":[]})", R"({"array":[{"array":[{"string":"x"}]},{"boolean":false}]})",
        R"({"set":[{"string":"b"},{"string":"a"},{"number":3,"type":9}]})", R"({"set":[]})",
        R"({"dictionary":[[{"string":"zeta"},{"number":1,"type":9}],[{"string":"alpha"},)"
        R"({"data":"AA=="}]]})",
        R"({"dictionary":[[{"number":1,"type":9},{"set":[{"boolean":true}]}],)"
        R"([{"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e"},{"array":[]}]]})",
        R"({"dictionary":[]})", R"({"url":"file:///usr/share/fonts/a%20b.ttf"})",
        R"({"url":"https://fonts.invalid/x?y=1#z"})",
        R"({"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
        R"({"error":{"domain":"org.glyphmill.test","code":-5}})",
        R"({"error":{"domain":"d","code":2147483647}})",
        // a face-like answer, and nesting as deep as a stream goes
        R"({"array":[{"dictionary":[[{"string":"family"},{"string":"Serif"}],)"
        R"([{"string":"weight"},{"number":80,"type":9}],)"
        R"([{"string":"coverage"},{"charset":[[32,126],[160,255]]}],)"
        R"([{"string":"error"},{"error":{"domain":"fonts","code":2}}]]}]})",
        NestedArrays(kPVMaxNestingDepth), NestedDictionaries(kPVMaxNestingDepth),
        // no value at all: an empty stream, which reads back as null
        "null"));

// ---- stream bytes -> JSON ----

struct DecodeCase {
  const char* hex;
  const char* json;
  std::vector<std::string> systemLog;
  size_t bytesLeft;
  size_t reportedAt = 0;  // the byte offset of the report in systemLog, if there is one
};

// Printed as its bytes, so that test names stay readable and the same from run to run.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << '"' << c.hex << '"'; }

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheExpectedJSON) {
  const DecodeCase& c = GetParam();
  std::string bytes;
  std::string error;
  ASSERT_TRUE(QNParseHex(c.hex, bytes, error)) << error;
  TPVLogCapture capture;
  const TStreamDecoding decoding = QNDecodeStream(bytes);
  EXPECT_EQ(decoding.json, c.json);
  EXPECT_EQ(capture.SystemMessages(), c.systemLog);
  EXPECT_EQ(decoding.bytesLeft, c.bytesLeft);
  EXPECT_EQ(decoding.corrupted, !c.systemLog.empty());
  if (decoding.corrupted && !c.systemLog.empty()) {
    EXPECT_EQ("ERROR: Quenra got corrupted data. (" + decoding.corruptionLabel + ")",
              c.systemLog.front());
    EXPECT_EQ(decoding.corruptionOffset, c.reportedAt);
  }
  // A stream read without fault is also exactly what its JSON encodes to.
  if (c.systemLog.empty() && c.bytesLeft == 0 && decoding.json != "null") {
    EXPECT_EQ(Encode(c.json), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Decode,
    testing::Values(
        // one pair: "size" -> the long 12
        DecodeCase{"00000010 00000001  00000007 00000004 73697A65  00000016 0000000A 00000008 "
                   "000000000000000C",
                   R"({"dictionary":[[{"string":"size"},{"number":12,"type":10}]]})",
                   {},
                   0},
        // {a, b, c}: tag, N = 18, mode 0, length 8192, L 0 F 6, L 1 word 0x000E, F 4089
        DecodeCase{"0000001B 00000012 00000000 00200000 0000 0600 0100 0E00 F90F",
                   R"({"charset":[[97,99]]})",
                   {},
                   0},
        DecodeCase{"00000007 00000003 616263", R"({"string":"abc"})", {}, 0},
        // length 5 with 3 bytes left: the text is missing, the empty string stands in
        DecodeCase{"00000007 00000005 616263",
                   R"({"string":""})",
                   {"ERROR: Quenra got corrupted data. (data)"},
                   0,
                   8},
        // a long whose 8 value bytes stop after 2: the number 0
        DecodeCase{"00000016 0000000A 00000008 0000",
                   R"({"number":0,"type":10})",
                   {"ERROR: Quenra got corrupted data. (data)"},
                   0,
                   12},
        // two pairs promised, one there: the dictionary is cut after it
        DecodeCase{"00000010 00000002 00000007 00000001 6B 00000103 00000001 01",
                   R"({"dictionary":[[{"string":"k"},{"boolean":true}]]})",
                   {"ERROR: Quenra got corrupted data. (pvtype)"},
                   0,
                   26},
        DecodeCase{"000000", "null", {"ERROR: Quenra got corrupted data. (pvtype)"}, 0},
        DecodeCase{"", "null", {"ERROR: Quenra got corrupted data. (pvtype)"}, 0},
        // an unknown tag: no value, the context stays usable, its payload is left
        DecodeCase{"00000013 00000007 00000000", "null", {}, 8},
        DecodeCase{"00000103 00000001 01 FFFF", R"({"boolean":true})", {}, 2}));

// ---- typed JSON that cannot be encoded ----

struct BadCase {
  std::string json;
  std::string message;  // must appear in the error
};

void PrintTo(const BadCase& c, std::ostream* out) { *out << c.json; }

class Refuse : public testing::TestWithParam<BadCase> {};

TEST_P(Refuse, NamesWhatIsWrongAndWhere) {
  const BadCase& c = GetParam();
  std::string stream = "untouched";
  std::string error;
  EXPECT_FALSE(QNEncodeTypedJSONText(c.json, stream, error));
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
  EXPECT_EQ(stream, "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Classes, Refuse,
    testing::Values(
        BadCase{R"({"string": "abc")", "malformed JSON: "},
        BadCase{R"({"string":"a"} {"string":"b"})", "malformed JSON: "},
        BadCase{"", "malformed JSON: "},
        BadCase{R"({"number":1e400,"type":6})", "malformed JSON: number overflow"},
        BadCase{R"({"strung":"x"})", "at the top level: names no known type (\"strung\")"},
        BadCase{R"({})", "at the top level: an empty object names no type"},
        BadCase{R"({"array":[42]})", "at /array/0: expected an object that names a type"},
        BadCase{R"({"string":"a","url":"b"})", "names two types"},
        BadCase{R"({"string":"a","type":7})", "unexpected member \"type\""},
        BadCase{R"({"string":7})", "at /string: a string needs a JSON string"},
        BadCase{R"({"number":128,"type":1})",
                "at /number: 128 is out of range for type code 1 (int8)"},
        BadCase{R"({"array":[{"string":"a"},{"number":70000,"type":8}]})",
                "at /array/1/number: 70000 is out of range"},
        BadCase{R"({"number":9223372036854775808,"type":4})",
                "at /number: 9223372036854775808 is out of range"},
        BadCase{R"({"number":1e39,"type":5})", "is out of range for type code 5 (float32)"},
        BadCase{R"({"number":1.5,"type":10})",
                "type code 10 (long) takes a JSON integer; found 1.5"},
        BadCase{R"({"number":"NaN","type":9})", "takes a JSON integer; found string"},
        BadCase{R"({"number":"nan","type":6})", "unknown number text \"nan\""},
        BadCase{R"({"number":1,"type":15})", "at /type: unknown number code 15"},
        BadCase{R"({"number":1,"type":0})", "unknown number code 0"},
        BadCase{R"({"number":1})", "needs a \"type\" code"},
        BadCase{R"({"boolean":1})", "at /boolean: a boolean needs true or false"},
        BadCase{R"({"charset":[[99,97]]})", "at /charset/0: range [99,97] is out of order"},
        BadCase{R"({"charset":[[0,1114112]]})", "at /charset/0/1: 1114112 is no code point"},
        BadCase{R"({"charset":[[-1,5]]})", "at /charset/0/0: -1 is no code point"},
        BadCase{R"({"charset":[[[1,2],5]]})", "at /charset/0/0: an array is no code point"},
        BadCase{R"({"charset":[[1,2,3]]})", "at /charset/0: a range is [first, last]"},
        BadCase{R"({"data":"abc"})", "at /data: not standard base64"},
        BadCase{R"({"data":"YQ"})", "not standard base64"},
        BadCase{R"({"data":"Y Q=="})", "not standard base64"},
        BadCase{R"({"uuid":"0f8fad5b-d9cb-469f-a165"})", "at /uuid: not a UUID"},
        BadCase{R"({"url":"http://[::1"})", "at /url: does not parse as a URL"},
        BadCase{R"({"array":[null]})", "at /array/0: null inside a container"},
        BadCase{R"({"set":[{"boolean":true},null]})", "at /set/1: null inside a container"},
        BadCase{R"({"dictionary":[[{"string":"k"},null]]})",
                "at /dictionary/0/1: null inside a container"},
        BadCase{R"({"dictionary":[[null,{"string":"v"}]]})",
                "at /dictionary/0/0: null inside a container"},
        BadCase{R"({"dictionary":[[{"string":"k"}]]})",
                "at /dictionary/0: a dictionary pair is [key, value]"},
        BadCase{
            R"({"dictionary":[[{"string":"k"},{"boolean":true}],[{"string":"k"},)"
            R"({"boolean":false}]]})",
            "at /dictionary/1/0: duplicate key"},
        BadCase{R"({"set":[{"number":1,"type":9},{"number":1,"type":10}]})",
                "at /set/1: duplicate member"},
        BadCase{R"({"error":{"domain":"d","code":2147483648}})",
                "at /error/code: an error's code must be an integer"},
        BadCase{R"({"error":{"domain":"","code":1}})",
                "at /error/domain: an error's domain must not be empty"},
        BadCase{R"({"error":{"domain":"d"}})", "at /error: an error is"},
        BadCase{R"({"string":")" + std::string(static_cast<size_t>(kPVMaxStringLength) + 1, 'x') +
                    R"("})",
                "longer than a value stream carries"},
        BadCase{NestedArrays(kPVMaxNestingDepth + 1),
                "containers nested deeper than a value stream carries"},
        // refused while parsing, a tree this deep never built: the bound is the deepest that the
        // nesting of a stream's containers can make typed JSON
        BadCase{NestedDictionaries(kPVMaxNestingDepth + 1),
                "JSON nested more than 195 levels deep"},
        BadCase{DeepMember(3 * (kPVMaxNestingDepth + 1)), "JSON nested more than 195 levels deep"},
        BadCase{DeepMember(200000), "JSON nested more than 195 levels deep"}));

// ---- values that typed JSON can only approximate ----

TEST(TypedJSONOutput, LoneSurrogateIsWrittenAsReplacementCharacter) {
  const uint16_t units[] = {0x61, 0xD800, 0x62};
  auto string = PVAdopt(PVStringCreateWithCharacters(units, 3));
  EXPECT_EQ(QNCopyTypedJSONTextOfValue(string.get()),
            "{\"string\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(TypedJSONOutput, RelativeURLIsWrittenAbsolute) {
  auto base = PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>("file:///fonts/"), 14,
                                           kPVStringEncodingUTF8, nullptr));
  auto url = PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>("a.ttf"), 5,
                                          kPVStringEncodingUTF8, base.get()));
  EXPECT_EQ(QNCopyTypedJSONTextOfValue(url.get()), R"({"url":"file:///fonts/a.ttf"})");
}

TEST(TypedJSONOutput, ContainersDeeperThanAStreamCarriesAreWrittenAsNull) {
  auto value = PVAdopt(PVArrayCreate(nullptr, 0, nullptr));
  for (int i = 0; i < kPVMaxNestingDepth; ++i) {
    const void* element = value.get();
    value.reset(PVArrayCreate(&element, 1, nullptr));
  }
  std::string expected;
  for (int i = 0; i < kPVMaxNestingDepth; ++i) expected += "{\"array\":[";
  expected += "null";
  for (int i = 0; i < kPVMaxNestingDepth; ++i) expected += "]}";
  EXPECT_EQ(QNCopyTypedJSONTextOfValue(value.get()), expected);
}

}  // namespace
