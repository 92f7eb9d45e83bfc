// glyphmill stream decode|encode: value stream bytes to typed JSON and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>


// Exit statuses of the tool.
enum : int {
  kQNExitSuccess = 0,
  kQNExitFailure = 1,  // reading or writing failed, or the stream read was corrupted
  kQNExitUsage = 2,    // bad command line or bad input
};

// Hex digits (either case) to bytes; whitespace between and inside pairs is ignored. False with
// a message, bytes untouched, for any other character or an odd number of digits.
bool QNParseHex(std::string_view text, std::string& bytes, std::string& error);

struct TStreamDecoding {
  std::string json;      // one line of typed JSON; null when the stream resurrects to no value
  size_t bytesLeft = 0;  // after the value; 0 once the reader has met corrupted data
  // Whether the reader reported corrupted data, and if so with which label and at which byte
  // offset it stood then (the offset of a field it could not read, or just past a count or
  // length it refused).
  bool corrupted = false;
  std::string corruptionLabel;
  size_t corruptionOffset = 0;
  // Whether a value had a type tag the reader does not know (it reads null for it and goes on),
  // and the first such tag with its byte offset.
  bool unknownTag = false;
  uint32_t tag = 0;
  size_t tagOffset = 0;
};
// Resurrects one value from the bytes (borrowed for the call). What the reader reports goes
// to the logs too; the result is always a value, a fallback or null.
TStreamDecoding QNDecodeStream(std::string_view bytes);

// Builds the value that a typed JSON text describes and flattens it into stream. False with a
// message naming what is wrong and where, stream untouched. JSON null gives an empty stream.
bool QNEncodeTypedJSONText(std::string_view text, std::string& stream, std::string& error);

// The usage of the stream commands.
std::string QNStreamUsage();

// Runs `glyphmill stream <arguments>`: reads in, writes out and err, returns the exit status.
int QNRunStreamCommand(const std::vector<std::string>& arguments, std::istream& in,
                       std::ostream& out, std::ostream& err);
