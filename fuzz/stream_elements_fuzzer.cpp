// Reads arbitrary bytes as value-stream elements with the element reader, element after
// element, each read chosen by the tag in front of it.
//
// The reader never moves past the bytes, never moves on a failed read and fails every read
// after one. What it accepts is what the writer writes: the bytes of each element read, written
// again by the writer, are the bytes consumed. It agrees with the resurrect context on every
// string and URL element: that context, reading the same bytes, consumes exactly the element
// the reader accepted without a report, and reports one the reader refused for its length or
// its end.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/log/log.h"
#include "stream/resurrect_context.h"
#include "stream/stream_elements.h"

namespace {

// The string or URL element at bytes as the resurrect context reads it: how far it gets, and
// whether it reported the stream corrupted.
struct TContextRead {
  size_t consumed = 0;
  bool failed = false;
};

TContextRead ReadWithContext(const uint8_t* bytes, size_t size) {
  TPVResurrectContext context(reinterpret_cast<uint64_t>(bytes), size);
  PVRelease(context.Resurrect());
  TContextRead read;
  read.failed = context.HasFailed();
  if (!read.failed) read.consumed = static_cast<size_t>(context.GetCursor() - bytes);
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TPVLogCapture capture;  // the context's reports; not asserted on
  capture.Clear();
  static const uint8_t kNothing = 0;
  const uint8_t* const bytes = data ? data : &kNothing;
  TStreamElementReader reader(bytes, size);
  while (!reader.IsAtEnd()) {
    const size_t at = reader.GetOffset();
    Require(at < size, "the reader stands within its bytes");
    uint32_t tag = 0;
    const bool hasTag = TStreamElementReader(bytes + at, size - at).ReadTag(&tag);
    std::string written;
    TStreamElementWriter writer(written);
    bool ok = false;
    PVIndex count = 0;
    std::string_view read;
    if (hasTag && tag == kPVArrayTag) {
      ok = reader.ReadArrayHeader(&count);
      if (ok) writer.AppendArrayHeader(count);
    } else if (hasTag && tag == kPVDictionaryTag) {
      ok = reader.ReadDictionaryHeader(&count);
      if (ok) writer.AppendDictionaryHeader(count);
    } else if (hasTag && (tag == kPVStringTag || tag == kPVURLTag)) {
      ok = tag == kPVURLTag ? reader.ReadURL(&read) : reader.ReadString(&read);
      if (ok) {
        Require(read.data() >= reinterpret_cast<const char*>(bytes + at) &&
                    read.data() + read.size() <= reinterpret_cast<const char*>(bytes + size),
                "the bytes read lie within the input");
        tag == kPVURLTag ? writer.AppendURL(read) : writer.AppendString(read);
      }
      const TContextRead context = ReadWithContext(bytes + at, size - at);
      if (ok) {
        Require(!context.failed && context.consumed == written.size(),
                "the context reads an accepted element as the reader did");
      } else if (std::strcmp(reader.GetError(), "the element is no URL") != 0 &&
                 std::strcmp(reader.GetError(), "the element is no string") != 0) {
        Require(context.failed, "the context reports an element the reader refused");
      }
    } else {
      ok = reader.ReadTag(&tag);  // any other value: its tag alone
      if (ok) written.assign(reinterpret_cast<const char*>(bytes + at), kPVTagBytes);
    }
    if (!ok) {
      Require(reader.GetError() != nullptr, "a failed read says why");
      Require(reader.GetOffset() == at, "a failed read does not move");
      Require(!reader.ReadTag(&tag) && reader.GetOffset() == at, "a failed reader reads no more");
      break;
    }
    Require(reader.GetError() == nullptr, "a read that succeeds leaves no error");
    Require(reader.GetOffset() == at + written.size() && reader.GetOffset() <= size,
            "a read consumes the element it read, within the bytes");
    Require(std::memcmp(written.data(), bytes + at, written.size()) == 0,
            "the writer writes again the bytes the reader read");
  }
  return 0;
}
