// Natural JSON: each type's form, read from typed JSON so that the inputs stay readable.
#include "tools/natural_json.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tools/typed_json.h"

namespace {

struct NaturalCase {
  const char* typed;    // the value, as typed JSON
  const char* natural;  // its natural JSON, compact
};

class NaturalJSON : public testing::TestWithParam<NaturalCase> {};

TEST_P(NaturalJSON, WritesEachTypeAsAReaderExpects) {
  const TTypedJSONValue value = QNCreateValueWithTypedJSONText(GetParam().typed);
  ASSERT_TRUE(value.ok()) << value.error;
  EXPECT_EQ(QNNaturalJSONOfValue(value.value.get()).dump(), GetParam().natural);
}

INSTANTIATE_TEST_SUITE_P(
    Types, NaturalJSON,
    testing::Values(
        NaturalCase{R"({"string": "Mill Sans"})", R"("Mill Sans")"},
        NaturalCase{R"({"number": 80, "type": 13})", "80.0"},
        NaturalCase{R"({"number": -3, "type": 9})", "-3"},
        NaturalCase{R"({"number": "NaN", "type": 13})", R"("NaN")"},
        NaturalCase{R"({"number": "-Infinity", "type": 5})", R"("-Infinity")"},
        NaturalCase{R"({"boolean": false})", "false"},
        NaturalCase{R"({"data": "AAEC/w=="})", R"("AAEC/w==")"},
        // ranges come out ascending and merged, whatever order built the set
        NaturalCase{R"({"charset": [[945, 969], [32, 126], [127, 127]]})", "[[32,127],[945,969]]"},
        NaturalCase{R"({"charset": []})", "[]"},
        // a language set reads sorted; a set of anything else keeps its order
        NaturalCase{R"({"set": [{"string": "fr"}, {"string": "de"}, {"string": "en"}]})",
                    R"(["de","en","fr"])"},
        NaturalCase{R"({"set": [{"number": 2, "type": 9}, {"number": 1, "type": 9}]})", "[2,1]"},
        NaturalCase{R"({"array": [{"string": "b"}, {"string": "a"}]})", R"(["b","a"])"},
        NaturalCase{R"({"url": "file:///usr/share/fonts/a%20b.ttf"})",
                    R"("file:///usr/share/fonts/a%20b.ttf")"},
        NaturalCase{R"({"uuid": "0F8FAD5B-D9CB-469F-A165-70867728950E"})",
                    R"("0f8fad5b-d9cb-469f-a165-70867728950e")"},
        // the worker's errors carry their sentence; others only domain and code
        NaturalCase{
            R"({"error": {"domain": "GlyphmillWorkerErrorDomain", "code": 1}})",
            R"({"error":{"domain":"GlyphmillWorkerErrorDomain","code":1,"message":"not a font"}})"},
        NaturalCase{R"({"error": {"domain": "GlyphmillWorkerErrorDomain", "code": 99}})",
                    R"({"error":{"domain":"GlyphmillWorkerErrorDomain","code":99}})"},
        NaturalCase{R"({"error": {"domain": "elsewhere", "code": 1}})",
                    R"({"error":{"domain":"elsewhere","code":1}})"},
        // keys: strings as they are, URLs as their text, anything else as its JSON text
        NaturalCase{
            R"({"dictionary": [[{"url": "file:///a.ttf"}, {"array": []}], [{"string": "k"}, )"
            R"({"boolean": true}],
                                       [{"number": 7, "type": 9}, {"string": "seven"}]]})",
            R"({"file:///a.ttf":[],"k":true,"7":"seven"})"},
        // two keys with the same text: the first pair stays
        NaturalCase{
            R"({"dictionary": [[{"string": "7"}, {"string": "first"}], [{"number": 7, "type": 9}, )"
            R"({"string": "second"}]]})",
            R"({"7":"first"})"},
        NaturalCase{"null", "null"}));

TEST(NaturalJSON, ContainersDeeperThanTheStreamCarriesBecomeNull) {
  PVRef<const void> value = PVAdopt(static_cast<const void*>(PVStringCreateWithCString("deep")));
  for (int i = 0; i < 70; ++i) {
    const void* element = value.get();
    value = PVAdopt(static_cast<const void*>(PVArrayCreate(&element, 1, nullptr)));
  }
  const std::string text = QNNaturalJSONOfValue(value.get()).dump();
  EXPECT_EQ(text.find("deep"), std::string::npos);
  EXPECT_NE(text.find("[null]"), std::string::npos);
}

struct TextCase {
  TNaturalJSON json;
  std::string text;
};

class NaturalJSONText : public testing::TestWithParam<TextCase> {};

TEST_P(NaturalJSONText, IndentsContainersAndKeepsListsOfScalarsInline) {
  EXPECT_EQ(QNNaturalJSONText(GetParam().json), GetParam().text);
  EXPECT_EQ(TNaturalJSON::parse(GetParam().text), GetParam().json);
}

std::vector<TextCase> TextCases() {
  std::vector<TextCase> cases;
  cases.push_back({TNaturalJSON::parse(
                       R"({"a": [1, 2], "b": {"c": [[32, 126], [160, 255]]}, "d": [], "e": {}})"),
                   "{\n  \"a\": [1, 2],\n  \"b\": {\n    \"c\": [[32, 126], [160, 255]]\n  },\n  "
                   "\"d\": [],\n  \"e\": {}\n}\n"});
  cases.push_back({TNaturalJSON::parse(R"([{"x": 1}, {"x": 2}])"),
                   "[\n  {\n    \"x\": 1\n  },\n  {\n    \"x\": 2\n  }\n]\n"});
  // a long list wraps within the width, its continuation indented
  TNaturalJSON tags = TNaturalJSON::array();
  for (int i = 0; i < 30; ++i) tags.push_back("tag" + std::to_string(i));
  TNaturalJSON object = TNaturalJSON::object();
  object["lang"] = tags;
  const std::string text = QNNaturalJSONText(object);
  size_t longest = 0;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    longest = std::max(longest, end - start);
  }
  EXPECT_LT(longest, 100u) << text;
  cases.push_back({object, text});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Layout, NaturalJSONText, testing::ValuesIn(TextCases()));

// Writes json (an object or an array) through the writer: the outer container member by member,
// and objects that are members of an outer object member by member too.
std::string Streamed(const TNaturalJSON& json) {
  std::ostringstream out;
  TNaturalJSONWriter writer(out);
  writer.Open(json.is_object());
  for (auto member = json.begin(); member != json.end(); ++member) {
    if (json.is_array()) {
      writer.Element(member.value());
    } else if (member.value().is_object()) {
      writer.OpenMember(member.key());
      for (auto inner = member.value().begin(); inner != member.value().end(); ++inner) {
        writer.Member(inner.key(), inner.value());
      }
      writer.Close();
    } else {
      writer.Member(member.key(), member.value());
    }
  }
  writer.Close();
  return out.str();
}

class NaturalJSONWriter : public testing::TestWithParam<std::string> {};

TEST_P(NaturalJSONWriter, WritesTheTextOfTheWholeDocument) {
  const TNaturalJSON json = TNaturalJSON::parse(GetParam());
  EXPECT_EQ(Streamed(json), QNNaturalJSONText(json));
}

std::vector<std::string> WriterCases() {
  std::string tags;
  for (int i = 0; i < 40; ++i) tags += (i ? ", \"tag" : "\"tag") + std::to_string(i) + "\"";
  return {
      "{}",
      "[]",
      R"({"fonts": {}})",
      R"({"a.ttf": {"error": {"message": "not a font"}}, "fonts": {"b.ttf": [{"x": 1}], "c.ttf": )"
      R"({}}})",
      // a dir document: per DIR an object of paths, each a face array with inline lists that wrap
      R"({"/f": {"/f/a.ttf": [{"lang": [)" + tags +
          R"(], "charset": [[32, 126], [160, 255]]}]}, "/g": {}})",
      R"([{"path": "a", "family": ["A"]}, {"path": "b", "error": {"code": 1}}])",
      // what the text escapes: a bidirectional control in a key and in a value
      "{\"\u202eevil\": {\"k\u202e\": \"v\u2028w\"}}",
  };
}

INSTANTIATE_TEST_SUITE_P(Documents, NaturalJSONWriter, testing::ValuesIn(WriterCases()));

TEST(NaturalJSONWriter, KeepsTheFirstMemberOfAKeyAsADictionaryDoes) {
  std::ostringstream out;
  TNaturalJSONWriter writer(out);
  writer.Open(true);
  EXPECT_TRUE(writer.OpenMember("d"));
  EXPECT_TRUE(writer.Member("k", 1));
  EXPECT_FALSE(writer.Member("k", 2));
  writer.Close();
  EXPECT_FALSE(writer.OpenMember("d"));
  EXPECT_FALSE(writer.Member("k", 3));  // inside the member passed over
  writer.Close();
  EXPECT_TRUE(writer.Member("e", 4));
  writer.Close();
  EXPECT_EQ(out.str(), QNNaturalJSONText(TNaturalJSON::parse(R"({"d": {"k": 1}, "e": 4})")));
}

}  // namespace
