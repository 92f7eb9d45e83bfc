// The benchmark's data: 1,000 records shaped like the face dictionaries of a font answer, and
// the one walk every encoding of them is checked and timed with.
//
// The same records are built into value objects, a msgpack-cxx object tree and a GVariant, so
// that every encoder and decoder works on the same logical data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace gmbench {

constexpr size_t kFaceCount = 1000;
// Per face: the dictionary, 11 keys and their values, 4 localized names, and the nested
// dictionary's key and value. Dictionary keys count as values: the stream writes each one.
constexpr size_t kValuesPerFace = 29;
// A face without its character set lacks one key and its value.
constexpr size_t kValuesPerFaceWithoutCoverage = kValuesPerFace - 2;

struct TFaceRecord {
  std::string family;
  std::string style;
  std::array<std::string, 4> names;  // localized full names, UTF-8; one is not ASCII
  int64_t weight = 0;
  int64_t glyphs = 0;
  double slant = 0;
  double version = 0;  // in the nested dictionary
  bool variable = false;
  bool color = false;
  std::array<uint8_t, 64> hash{};
  // A Latin font's, ascending and merged. Empty: the face has no "coverage" entry at all (the
  // variant of the data that shows what the rest of a face costs).
  std::vector<PVCodePointRange> coverage;
  // The compressed bitmap of coverage: what the peers carry in place of the character set.
  std::vector<uint8_t> coverageBlob;
};

// The dictionary keys, in the order every encoding writes them.
namespace key {
inline constexpr const char* kFamily = "family";
inline constexpr const char* kStyle = "style";
inline constexpr const char* kNames = "names";
inline constexpr const char* kWeight = "weight";
inline constexpr const char* kGlyphs = "glyphs";
inline constexpr const char* kSlant = "slant";
inline constexpr const char* kVariable = "variable";
inline constexpr const char* kColor = "color";
inline constexpr const char* kHash = "hash";
inline constexpr const char* kInfo = "info";
inline constexpr const char* kVersion = "version";  // the nested dictionary's one key
inline constexpr const char* kCoverage = "coverage";
}  // namespace key

// The same records for the same count, every time; withCoverage false leaves every
// coverage empty.
std::vector<TFaceRecord> MakeFaces(size_t count, bool withCoverage);
// The values a graph of these faces holds: every face, and the array that holds them.
size_t GraphValueCount(const std::vector<TFaceRecord>& faces);

// A Latin font's coverage: ASCII, Latin-1, Latin Extended-A, punctuation and a few symbols;
// variant selects one of a few variations (Extended-B, Greek, Cyrillic).
std::vector<PVCodePointRange> LatinCoverage(unsigned variant);

// What a walk of any of the encodings reports, value by value, in encoding order. Character
// sets are reported as the bytes of their compressed bitmap.
class TGraphVisitor {
 public:
  virtual ~TGraphVisitor() = default;
  virtual void String(const char* utf8, size_t length) = 0;
  virtual void Integer(int64_t value) = 0;
  virtual void Real(double value) = 0;
  virtual void Boolean(bool value) = 0;
  virtual void Bytes(const uint8_t* bytes, size_t length) = 0;
  virtual void Array(size_t count) = 0;
  virtual void Dictionary(size_t count) = 0;
};

// Counts values and folds every scalar's content into a checksum cheaply: the walk a decoder
// benchmark does so that every value is really read.
class TTouchVisitor final : public TGraphVisitor {
 public:
  void String(const char* utf8, size_t length) override;
  void Integer(int64_t value) override;
  void Real(double value) override;
  void Boolean(bool value) override;
  void Bytes(const uint8_t* bytes, size_t length) override;
  void Array(size_t count) override;
  void Dictionary(size_t count) override;

  size_t values = 0;
  uint64_t sum = 0;
};

}  // namespace gmbench
