// Builds a value graph from arbitrary bytes, flattens it and resurrects it.
//
// The bytes drive a small deterministic builder: each value takes a byte for its type, then
// what its type needs (lengths, contents, counts), and containers nest up to the writer's own
// depth limit. Strings are valid text (lone surrogates cannot be encoded). The graph must come
// back equal, silently and from the whole stream, and flatten to the same bytes again; the
// stream must lie within the size bound, and match it exactly when the graph holds no string,
// error or character set (the only values whose bound is not their size).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/flatten_value.h"
#include "platform/log/log.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "stream/stream_format.h"

namespace {

// Containers usually hold a handful of elements; a count byte above this asks for more than
// the 30 a decoder keeps on its stack.
constexpr uint8_t kLargeCountByte = 0xF8;

// The input, read front to back; reads past its end give zeros, so a graph always ends.
class TByteSource {
 public:
  TByteSource(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
  uint8_t Byte() { return fPosition < fSize ? fData[fPosition++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return uint32_t{U16()} | uint32_t{U16()} << 16; }
  void Fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = Byte();
  }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPosition = 0;
};

// What the checks need to know of a built graph.
struct TGraphFacts {
  PVIndex characterSets = 0;
  bool boundIsInexact = false;  // a string, an error or a character set is in it
};

void AppendUTF16(std::vector<uint16_t>& units, uint32_t codePoint) {
  if (codePoint < 0x10000) {
    units.push_back(static_cast<uint16_t>(codePoint));
  } else {
    codePoint -= 0x10000;
    units.push_back(static_cast<uint16_t>(0xD800 | (codePoint >> 10)));
    units.push_back(static_cast<uint16_t>(0xDC00 | (codePoint & 0x3FF)));
  }
}

// One code point of valid text: ASCII (NUL and controls included) for most bytes, then
// Latin, CJK, awkward scalars (byte-order mark, replacement character, private use, the last
// BMP code point) and supplementary code points.
uint32_t NextCodePoint(TByteSource& in) {
  const uint8_t b = in.Byte();
  if (b < 0x80) return b;
  if (b < 0xC0) return 0x00A0 + (b - 0x80u) * 3;
  if (b < 0xE0) return 0x4E00 + ((b - 0xC0u) << 8) + in.Byte();
  if (b < 0xF0) {
    constexpr uint32_t kAwkward[] = {0xFEFF, 0xFFFD, 0xE000, 0xFFFF,
                                     0x2028, 0x0085, 0xD7FF, 0x07FF};
    return kAwkward[b & 7];
  }
  return 0x10000 + ((uint32_t{in.U16()} << 4 | (b & 0xF)) % 0x100000);
}

PVRef<const PVString> BuildString(TByteSource& in, bool nonEmpty) {
  const uint8_t lengthByte = in.Byte();
  size_t length = lengthByte < 0xF0 ? lengthByte % 40 : 40 + (in.U16() % 600);
  if (nonEmpty && length == 0) length = 1;
  std::vector<uint16_t> units;
  for (size_t i = 0; i < length; ++i) AppendUTF16(units, NextCodePoint(in));
  return PVAdopt(PVStringCreateWithCharacters(units.data(), static_cast<PVIndex>(units.size())));
}

PVRef<const PVNumber> BuildNumber(TByteSource& in) {
  const auto type = static_cast<PVNumberType>(1 + in.Byte() % kPVNumberMaxType);
  alignas(8) uint8_t value[8];
  in.Fill(value, sizeof value);
  return PVAdopt(PVNumberCreate(type, value));
}

PVRef<const PVCharacterSet> BuildCharacterSet(TByteSource& in) {
  constexpr uint32_t kLastCodePoint = 0x10FFFF;
  std::vector<PVCodePointRange> ranges(in.Byte() % 6);
  for (PVCodePointRange& range : ranges) {
    const uint8_t shape = in.Byte();
    if (shape == 0xFF) {  // the whole of one plane
      const uint32_t plane = in.Byte() % 17;
      range = {plane << 16, (plane << 16) | 0xFFFF};
      continue;
    }
    range.first = in.U32() % (kLastCodePoint + 1);
    const uint32_t span = shape < 0x80 ? shape : uint32_t{in.U16()} << (shape & 7);
    range.last = range.first + span > kLastCodePoint ? kLastCodePoint : range.first + span;
  }
  return PVAdopt(
      PVCharacterSetCreateWithRanges(ranges.data(), static_cast<PVIndex>(ranges.size())));
}

PVRef<const PVURL> BuildURL(TByteSource& in) {
  constexpr const char* kStarts[] = {
      "file:///", "https://example.org/", "http://h:8080/p?q=", "mailto:", "", "../", "#",
      "urn:x:"};
  constexpr const char* kPieces[] = {"a",   "Font", "/", ".ttf",     "?",  "#",
                                     "%41", " ",    "%", "\xC3\xA9", "..", "~"};
  std::string text = kStarts[in.Byte() % 8];
  for (size_t n = in.Byte() % 12; n > 0; --n) text += kPieces[in.Byte() % 12];
  return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<PVIndex>(text.size()), kPVStringEncodingUTF8,
                                      nullptr));
}

// The same reference, held as an untyped value.
template <typename T>
PVRef<const void> Untyped(PVRef<T> value) {
  return PVRef<const void>::Adopt(value.release());
}

class TGraphBuilder {
 public:
  explicit TGraphBuilder(TByteSource& in) : fIn(in) {}

  // A new value, or null when the bytes chose one the value library does not make.
  PVRef<const void> Build(int containerDepth) {
    const int kinds = containerDepth < kPVMaxNestingDepth ? 11 : 8;
    switch (fIn.Byte() % kinds) {
      case 0:
        return PVRef<const void>::Retain(fIn.Byte() & 1 ? PVBooleanGetTrue() : PVBooleanGetFalse());
      case 1:
        facts.boundIsInexact = true;
        return Untyped(BuildString(fIn, false));
      case 2:
        return Untyped(BuildNumber(fIn));
      case 3: {
        std::vector<uint8_t> bytes(fIn.Byte() < 0xF0 ? fIn.Byte() % 64 : fIn.U16() % 3000);
        fIn.Fill(bytes.data(), bytes.size());
        return Untyped(PVAdopt(PVDataCreate(bytes.data(), static_cast<PVIndex>(bytes.size()))));
      }
      case 4:
        ++facts.characterSets;
        facts.boundIsInexact = true;
        return Untyped(BuildCharacterSet(fIn));
      case 5:
        return Untyped(BuildURL(fIn));
      case 6: {
        PVUUIDBytes bytes;
        fIn.Fill(bytes.byte, sizeof bytes.byte);
        return Untyped(PVAdopt(PVUUIDCreateFromBytes(bytes)));
      }
      case 7: {
        facts.boundIsInexact = true;
        PVRef<const PVString> domain = BuildString(fIn, true);
        const auto code = static_cast<int32_t>(fIn.U32());
        return Untyped(PVAdopt(PVErrorCreate(domain.get(), code, nullptr)));
      }
      default:
        return BuildContainer(containerDepth);
    }
  }

  TGraphFacts facts;

 private:
  PVRef<const void> BuildContainer(int containerDepth) {
    const uint8_t kind = fIn.Byte() % 3;
    const uint8_t countByte = fIn.Byte();
    const size_t count = countByte < kLargeCountByte ? countByte % 8 : 28 + countByte % 8;
    std::vector<PVRef<const void>> owners;
    std::vector<const void*> keys;
    std::vector<const void*> values;
    for (size_t i = 0; i < count; ++i) {
      PVRef<const void> key = kind == 2 ? Build(containerDepth + 1) : PVRef<const void>();
      PVRef<const void> value = Build(containerDepth + 1);
      if (!value || (kind == 2 && !key)) continue;
      keys.push_back(key.get());
      values.push_back(value.get());
      owners.push_back(std::move(key));
      owners.push_back(std::move(value));
    }
    const auto n = static_cast<PVIndex>(values.size());
    switch (kind) {
      case 0:
        return Untyped(PVAdopt(PVArrayCreate(values.data(), n, &kPVTypeArrayCallBacks)));
      case 1:
        return Untyped(PVAdopt(PVSetCreate(values.data(), n, &kPVTypeSetCallBacks)));
      default:
        return Untyped(PVAdopt(PVDictionaryCreate(keys.data(), values.data(), n,
                                                  &kPVTypeDictionaryKeyCallBacks,
                                                  &kPVTypeDictionaryValueCallBacks)));
    }
  }

  TByteSource& fIn;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TPVLogCapture capture;  // every message of a run, asserted on
  capture.Clear();
  TByteSource in(data, size);
  TGraphBuilder builder(in);
  PVRef<const void> graph = builder.Build(0);
  if (!graph) return 0;

  bool enabled = false;
  PVRef<PVData> stream = FlattenValue(graph.get(), &enabled);
  const PVIndex length = PVDataGetLength(stream.get());
  Require(enabled && length > 0, "a built graph did not flatten");
  const PVIndex bound = TPVFlattenContext::EstimateSize(graph.get());
  Require(
      length <= bound + TPVFlattenContext::kCharacterSetStreamExcess * builder.facts.characterSets,
      "the stream outgrew its size bound");
  Require(builder.facts.boundIsInexact || length == bound,
          "the size bound is not the size of an exact graph");

  const uint8_t* bytes = PVDataGetBytePtr(stream.get());
  TPVResurrectContext context(reinterpret_cast<uint64_t>(bytes), static_cast<uint64_t>(length));
  PVRef<const void> resurrected = PVAdopt(context.Resurrect());
  Require(!context.HasFailed(), "a flattened graph read as corrupted");
  Require(context.GetCursor() == bytes + length, "a flattened graph was not read to its end");
  Require(PVEqual(resurrected.get(), graph.get()),
          "a flattened graph resurrected to a different value");

  PVRef<PVData> again = FlattenValue(resurrected.get(), &enabled);
  Require(enabled && PVDataGetLength(again.get()) == length &&
              std::memcmp(PVDataGetBytePtr(again.get()), bytes, static_cast<size_t>(length)) == 0,
          "a resurrected graph flattened to other bytes");
  Require(capture.PlatformMessages().empty() && capture.SystemMessages().empty(),
          "a round trip logged");
  return 0;
}
