// Natural JSON: each type's form, read from typed JSON so that the inputs stay readable.
#include "tools/natural_json.h"

#include <gtest/gtest.h>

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
        NaturalCase{R"({"number": 80, "type": 13})", "80.0"}, NaturalCase{R"({"number": -3, "type": 9})", "-3"},
        NaturalCase{R"({"number": "NaN", "type": 13})", R"("NaN")"},
        NaturalCase{R"({"number": "-Infinity", "type": 5})", R"("-Infinity")"},
        NaturalCase{R"({"boolean": false})", "false"}, NaturalCase{R"({"data": "AAEC/w=="})", R"("AAEC/w==")"},
        // ranges come out ascending and merged, whatever order built the set
        NaturalCase{R"({"charset": [[945, 969], [32, 126], [127, 127]]})", "[[32,127],[945,969]]"},
        NaturalCase{R"({"charset": []})", "[]"},
        // a language set reads sorted; a set of anything else keeps its order
        NaturalCase{R"({"set": [{"string": "fr"}, {"string": "de"}, {"string": "en"}]})", R"(["de","en","fr"])"},
        NaturalCase{R"({"set": [{"number": 2, "type": 9}, {"number": 1, "type": 9}]})", "[2,1]"},
        NaturalCase{R"({"array": [{"string": "b"}, {"string": "a"}]})", R"(["b","a"])"},
        NaturalCase{R"({"url": "file:///usr/share/fonts/a%20b.ttf"})", R"("file:///usr/share/fonts/a%20b.ttf")"},
        NaturalCase{R"({"uuid": "0F8FAD5B-D9CB-469F-A165-70867728950E"})", R"("0f8fad5b-d9cb-469f-a165-70867728950e")"},
        // the worker's errors carry their sentence; others only domain and code
        NaturalCase{R"({"error": {"domain": "GlyphmillWorkerErrorDomain", "code": 1}})",
                    R"({"error":{"domain":"GlyphmillWorkerErrorDomain","code":1,"message":"not a font"}})"},
        NaturalCase{R"({"error": {"domain": "GlyphmillWorkerErrorDomain", "code": 99}})",
                    R"({"error":{"domain":"GlyphmillWorkerErrorDomain","code":99}})"},
        NaturalCase{R"({"error": {"domain": "elsewhere", "code": 1}})", R"({"error":{"domain":"elsewhere","code":1}})"},
        // keys: strings as they are, URLs as their text, anything else as its JSON text
        NaturalCase{R"({"dictionary": [[{"url": "file:///a.ttf"}, {"array": []}], [{"string": "k"}, {"boolean": true}],
                                       [{"number": 7, "type": 9}, {"string": "seven"}]]})",
                    R"({"file:///a.ttf":[],"k":true,"7":"seven"})"},
        // two keys with the same text: the first pair stays
        NaturalCase{R"({"dictionary": [[{"string": "7"}, {"string": "first"}], [{"number": 7, "type": 9}, {"string": "second"}]]})",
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
  cases.push_back({TNaturalJSON::parse(R"({"a": [1, 2], "b": {"c": [[32, 126], [160, 255]]}, "d": [], "e": {}})"),
                   "{\n  \"a\": [1, 2],\n  \"b\": {\n    \"c\": [[32, 126], [160, 255]]\n  },\n  \"d\": [],\n  \"e\": {}\n}\n"});
  cases.push_back({TNaturalJSON::parse(R"([{"x": 1}, {"x": 2}])"), "[\n  {\n    \"x\": 1\n  },\n  {\n    \"x\": 2\n  }\n]\n"});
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

}  // namespace
