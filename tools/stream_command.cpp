// The stream commands of the glyphmill tool.
#include "tools/stream_command.h"

#include <cctype>
#include <cstdio>
#include <istream>
#include <ostream>

#include "platform/base/hex.h"
#include "platform/log/log.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "stream/stream_elements.h"
#include "stream/stream_format.h"
#include "tools/typed_json.h"

namespace {

// Turns value stream bytes into typed JSON text and back. QNRunStreamCommand reads its arguments,
// then the whole input; decode goes through QNParseHex when --hex is given and then
// QNDecodeStream, encode through QNEncodeTypedJSONText and a hex formatter when asked. Decoding
// runs on a TNotingContext, whose overrides fill a TStreamDecoding while the library reads, and
// the command turns that record into messages and an exit status. The output is complete in memory
// before any of it is written, so refused input leaves standard output empty.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes outside 0x20 to 0x7E are given as hex, so that a control character or part of a UTF-8
// sequence does not garble the message: 0xff gives "byte 0xff". The cast keeps a negative char
// from widening to a large number.
std::string Printable(char c) {
  const auto byte = static_cast<unsigned char>(c);
  char text[16];
  if (byte >= 0x20 && byte < 0x7F) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02x", byte);
  }
  return text;
}

// A resurrect context that notes where and with which label it first reports corrupted data,
// then reports it as every context does.
class TNotingContext final : public TPVResurrectContext {
 public:
  TNotingContext(const char* start, size_t size)
      : TPVResurrectContext(reinterpret_cast<uintptr_t>(start), size), fStart(start) {}

  // An unknown tag is no corruption to the reader, which gives null and reads on; the first one
  // is noted here, with its offset.
  const void* Resurrect() override {
    const uint8_t* before = GetCursor();
    const void* value = TPVResurrectContext::Resurrect();
    uint32_t tag = 0;
    // Null alone proves nothing, so the cursor must stand exactly one tag past its start and the
    // tag, read again, must be unknown. Nested values come through here too: a tag after 8 bytes
    // of array header and a boolean of 9 is noted at offset 17.
    if (!value && before && !HasFailed() && !fDecoding.unknownTag &&
        GetCursor() == before + kPVTagBytes &&
        TStreamElementReader(before, kPVTagBytes).ReadTag(&tag) && !QNIsStreamTag(tag)) {
      fDecoding.unknownTag = true;
      fDecoding.tag = tag;
      fDecoding.tagOffset = static_cast<size_t>(before - reinterpret_cast<const uint8_t*>(fStart));
    }
    return value;
  }

  void ResurrectionError(const char* label) override {
    // Noted before the base class call, while the cursor still stands where the reader gave up;
    // later reports leave the first label and offset alone.
    if (!HasFailed()) {
      fDecoding.corrupted = true;
      fDecoding.corruptionLabel = label;
      const auto* start = reinterpret_cast<const uint8_t*>(fStart);
      fDecoding.corruptionOffset = GetCursor() ? static_cast<size_t>(GetCursor() - start) : 0;
    }
    TPVResurrectContext::ResurrectionError(label);
  }

  TStreamDecoding fDecoding;

 private:
  const char* fStart;
};

// The reader's report in the user's words: where and with which label it gave up.
std::string CorruptionText(const TStreamDecoding& decoding) {
  return "corrupted stream, reported at byte offset " + std::to_string(decoding.corruptionOffset) +
         " with the label \"" + decoding.corruptionLabel + "\"";
}

}  // namespace

bool QNParseHex(std::string_view text, std::string& bytes, std::string& error) {
  std::string parsed;
  parsed.reserve(text.size() / 2);
  // The first digit of a pair that still waits for its second, or -1. For "61" it becomes 6, then
  // 6 << 4 | 1 gives 0x61. Zero is a digit, hence the tests for below zero.
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsSpace(text[i])) continue;
    const int digit = pvbase::HexDigitValue(static_cast<unsigned char>(text[i]));
    if (digit < 0) {
      // The offset counts whitespace as well: in "0000 00zz" the first z is at 7.
      error = "not a hex digit: " + Printable(text[i]) + " at offset " + std::to_string(i);
      return false;
    }
    if (high < 0) {
      high = digit;
    } else {
      parsed.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) {
    error = "odd number of hex digits: the last byte has only one";
    return false;
  }
  bytes = std::move(parsed);
  return true;
}

TStreamDecoding QNDecodeStream(std::string_view bytes) {
  // A context over a null address reads nothing and reports nothing; empty input should be
  // reported as the truncated stream it is.
  static const char kNothing = 0;
  const char* start = bytes.data() ? bytes.data() : &kNothing;
  TNotingContext context(start, bytes.size());
  const auto value = PVRef<const void>::Adopt(context.Resurrect());
  TStreamDecoding decoding = std::move(context.fDecoding);
  decoding.json = QNCopyTypedJSONTextOfValue(value.get());
  // After a failure the distance to the end would say nothing about the value, so the count stays
  // 0. Eleven bytes that begin with a boolean of nine give 2.
  if (!context.HasFailed() && context.GetCursor() && context.GetEnd()) {
    decoding.bytesLeft = static_cast<size_t>(context.GetEnd() - context.GetCursor());
  }
  return decoding;
}

bool QNEncodeTypedJSONText(std::string_view text, std::string& stream, std::string& error) {
  TTypedJSONValue value = QNCreateValueWithTypedJSONText(text);
  if (!value.ok()) {
    error = std::move(value.error);
    return false;
  }
  TPVFlattenContext context(PVDataCreateMutable(0), true);
  context.Flatten(value.value.get());
  // Failure shows as a context that is no longer enabled. It is checked before stream is assigned,
  // so the caller's string is untouched on failure.
  if (!context.IsEnabled()) {
    error = "the value could not be flattened (the log says why)";
    return false;
  }
  stream.assign(reinterpret_cast<const char*>(context.GetBytePtr()),
                static_cast<size_t>(context.GetLength()));
  return true;
}

// tools/tool_test.cpp holds this text to a beginning of "usage: glyphmill", to lines of at most 80
// characters, and to options that the tool's top usage names too.
std::string QNStreamUsage() {
  return "usage: glyphmill stream decode [--hex]\n"
         "       glyphmill stream encode [--hex]\n"
         "\n"
         "  decode   read one value stream on standard input and print it as typed JSON\n"
         "  encode   read typed JSON on standard input and write its value stream\n"
         "  --hex    the stream as hex text (decode: whitespace ignored; encode: lower\n"
         "           case)\n"
         "\n"
         "Typed JSON has one object per value: {\"string\": \"abc\"},\n"
         "{\"number\": 12, \"type\": 10}, {\"boolean\": true}, {\"data\": \"<base64>\"},\n"
         "{\"charset\": [[97, 99]]}, {\"array\": [...]}, {\"set\": [...]},\n"
         "{\"dictionary\": [[key, value], ...]}, {\"url\": \"file:///a.ttf\"},\n"
         "{\"uuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\"},\n"
         "{\"error\": {\"domain\": \"d\", \"code\": -5}}; null stands for no value. Float\n"
         "codes (5, 6, 12, 13) also take \"NaN\", \"Infinity\" and \"-Infinity\".\n"
         "\n"
         "A stream that is corrupted, or holds a type tag the reader does not know, is\n"
         "printed as far as it was read, reported in one line, and the exit status is 1.\n";
}

int QNRunStreamCommand(const std::vector<std::string>& arguments, std::istream& in,
                       std::ostream& out, std::ostream& err) {
  std::string command;
  bool hex = false;
  for (const std::string& argument : arguments) {
    // Help ends the run at once, even after decode or encode, but a word refused earlier in the
    // list wins over it.
    if (argument == "--help" || argument == "-h") {
      out << QNStreamUsage();
      return kQNExitSuccess;
    }
    if (argument == "--hex") {
      hex = true;
    } else if (command.empty() && (argument == "decode" || argument == "encode")) {
      command = argument;
    } else {
      err << "glyphmill stream: unknown " << (argument.starts_with("-") ? "option" : "command")
          << " '" << argument << "'; see 'glyphmill stream --help'\n";
      return kQNExitUsage;
    }
  }
  if (command.empty()) {
    err << "glyphmill stream: decode or encode?\n" << QNStreamUsage();
    return kQNExitUsage;
  }

  std::string input;
  char chunk[1 << 16];
  do {
    in.read(chunk, sizeof chunk);
    // The last read comes up short and sets the fail bit, yet its bytes count, so they are
    // appended before the loop tests the stream.
    input.append(chunk, static_cast<size_t>(in.gcount()));
  } while (in);
  if (in.bad()) {
    err << "glyphmill stream " << command << ": cannot read standard input\n";
    return kQNExitFailure;
  }

  std::string output;
  std::string afterOutput;  // what standard error says once the output is written
  int status = kQNExitSuccess;
  if (command == "decode") {
    std::string bytes;
    std::string error;
    if (hex && !QNParseHex(input, bytes, error)) {
      err << "glyphmill stream decode: " << error << "\n";
      return kQNExitUsage;
    }
    TStreamDecoding decoding;
    {
      // The reader's own report would repeat the line below in other words.
      TPVLogCapture quiet;
      decoding = QNDecodeStream(hex ? bytes : input);
    }
    output = decoding.json + "\n";
    if (decoding.bytesLeft) {
      err << "glyphmill stream decode: note: " << decoding.bytesLeft << " byte"
          << (decoding.bytesLeft == 1 ? "" : "s") << " left after the value\n";
    }
    // What was read is printed all the same: the fallbacks show how far the stream held.
    if (decoding.corrupted) {
      // When an unknown tag was noted before the corruption, the corruption alone is reported,
      // which keeps the message to one line.
      afterOutput = "glyphmill stream decode: " + CorruptionText(decoding) + "\n";
      status = kQNExitFailure;
    } else if (decoding.unknownTag) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "0x%08x", decoding.tag);
      afterOutput = "glyphmill stream decode: unknown type tag " + std::string(tag) +
                    " at byte offset " + std::to_string(decoding.tagOffset) + " (read as null)\n";
      status = kQNExitFailure;
    }
  } else {
    std::string error;
    if (!QNEncodeTypedJSONText(input, output, error)) {
      err << "glyphmill stream encode: " << error << "\n";
      return kQNExitUsage;
    }
    // The newline belongs to the hex text only; after raw bytes it would be one more byte of
    // stream. An encoded null prints just the newline.
    if (hex) output = pvbase::FormatHex(output) + "\n";
  }
  out.write(output.data(), static_cast<std::streamsize>(output.size()));
  // Flushed before the message goes to err, so that the two appear in order on a terminal and a
  // failed write shows in the stream state tested below.
  out.flush();
  err << afterOutput;
  // Output that could not be written is the caller's to report (tools/standard_output.h).
  return out ? status : kQNExitFailure;
}
