// Reads arbitrary text as typed JSON, the way `glyphmill stream encode` does.
//
// Text that is no JSON, JSON nested deeper than typed JSON goes, or JSON that describes no
// value, is refused with a message and no stream. Text that is read must make a value whose
// stream the writer takes, and whose JSON survives the whole trip: the stream resurrects
// completely, silently and to the same JSON, and that JSON reads and encodes again to the same
// stream bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "platform/log/log.h"
#include "tools/stream_command.h"
#include "tools/typed_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TPVLogCapture capture;  // every message of a run, asserted on
  capture.Clear();
  const std::string_view text(reinterpret_cast<const char*>(data), data ? size : 0);

  std::string stream = "untouched";
  std::string error;
  const bool encoded = QNEncodeTypedJSONText(text, stream, error);
  Require(encoded == error.empty(), "an encoding's result and its message disagree");
  Require(encoded || stream == "untouched", "a refused text changed the stream");

  // The JSON library on its own says what is JSON at all, and whether it nests deeper than
  // typed JSON goes; it keeps nothing nested deeper, so that no tree here is that deep either.
  using TJSON = nlohmann::ordered_json;
  bool deeper = false;
  const TJSON json = TJSON::parse(
      text,
      [&deeper](int enclosing, TJSON::parse_event_t event, TJSON&) {
        if (event != TJSON::parse_event_t::object_start &&
            event != TJSON::parse_event_t::array_start)
          return true;
        if (enclosing < kQNMaxTypedJSONDepth) return true;
        deeper = true;
        return false;
      },
      false);
  if (deeper) {
    // Text that is also malformed past the depth may be refused for either.
    Require(!encoded && (error.starts_with("JSON nested more than ") ||
                         (json.is_discarded() && error.starts_with("malformed JSON: "))),
            "text nested too deep was not refused as such");
    return 0;
  }
  if (json.is_discarded()) {
    Require(!encoded && error.starts_with("malformed JSON: "),
            "text that is no JSON was not refused as such");
    return 0;
  }
  const TTypedJSONValue read = QNCreateValueWithTypedJSONText(text);
  if (!read.ok()) {
    Require(!read.value, "a refused JSON value still made a value");
    Require(!encoded && error == read.error && error.starts_with("at "),
            "a refused JSON value was not refused the same way");
    return 0;
  }
  Require(encoded, "a JSON value that was read did not encode");
  Require(json.is_null() == !read.value, "JSON null and no value do not go together");
  const std::string first = QNCopyTypedJSONTextOfValue(read.value.get());
  Require(!read.value || first != "null", "a value read from JSON writes no JSON");
  Require(stream.empty() == !read.value, "a value has an empty stream, or no value a stream");
  if (stream.empty()) return 0;

  const TStreamDecoding decoding = QNDecodeStream(stream);
  Require(decoding.bytesLeft == 0 && !decoding.corrupted,
          "a stream was not read to its end, or read as corrupted");
  Require(decoding.json == first, "a stream resurrected to other JSON");

  std::string again;
  std::string againError;
  Require(QNEncodeTypedJSONText(first, again, againError), "the JSON of a value does not encode");
  Require(again == stream, "the JSON of a value encodes to other stream bytes");
  Require(capture.PlatformMessages().empty() && capture.SystemMessages().empty(),
          "a round trip logged");
  return 0;
}
