/*
 * Makes repeatable font-like records for the benchmarks and supplies the counting side of their
 * walks. MakeFaces takes its names, weights and slants from the record's index and its other
 * scalar fields from one seeded sequence, then optionally attaches character coverage in plain and
 * compressed form. GraphValueCount predicts how many values a walk over such records reports, and
 * TTouchVisitor tallies the values it is really given, so the two can be compared.
 */
#include "bench/font_faces.h"

#include <cstring>

#include "stream/compressed_bitmap.h"

namespace gmbench {
namespace {

// splitmix64: the records are the same on every run and every machine.
class TSequence {
 public:
  explicit TSequence(uint64_t seed) : fState(seed) {}
  uint64_t Next() {
    uint64_t z = (fState += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // The result lies in 0 to n - 1; n must not be zero, because it is the divisor.
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t fState;
};

struct TStyle {
  const char* english;
  const char* german;
  const char* french;
  const char* japanese;
  int64_t weight;
  double slant;
};
// MakeFaces picks a row with a literal 4, so a row added here stays unused until that number
// changes too.
constexpr TStyle kStyles[] = {
    {"Regular", "Standard", "Normal", "標準", 80, 0},
    {"Italic", "Kursiv", "Italique", "イタリック", 80, 100},
    {"Bold", "Fett", "Gras", "太字", 200, 0},
    {"Bold Italic", "Fett Kursiv", "Gras Italique", "太字 イタリック", 200, 100},
};
constexpr const char* kFamilyStems[] = {"Glyph Sans",    "Glyph Serif",   "Glyph Mono",
                                        "Glyph Text",    "Glyph Display", "Glyph Slab",
                                        "Glyph Rounded", "Glyph Book"};

// The bytes are copied out because the blob is released when this function returns.
std::vector<uint8_t> CompressedBitmap(const std::vector<PVCodePointRange>& ranges) {
  PVRef<const PVCharacterSet> set =
      PVAdopt(PVCharacterSetCreateWithRanges(ranges.data(), static_cast<PVIndex>(ranges.size())));
  PVRef<const PVData> bitmap = PVAdopt(PVCharacterSetCreateBitmapRepresentation(set.get()));
  PVRef<const PVData> blob = PVAdopt(QNCreateCompressedBitmapRepresentation(
      PVDataGetBytePtr(bitmap.get()), PVDataGetLength(bitmap.get())));
  const uint8_t* bytes = PVDataGetBytePtr(blob.get());
  return std::vector<uint8_t>(bytes, bytes + PVDataGetLength(blob.get()));
}

}  // namespace

std::vector<PVCodePointRange> LatinCoverage(unsigned variant) {
  std::vector<PVCodePointRange> ranges = {
      {0x0020, 0x007E}, {0x00A0, 0x017F}, {0x0192, 0x0192}, {0x02C6, 0x02C7}, {0x02D8, 0x02DD},
  };
  if (variant % 4 == 1) ranges.push_back({0x0180, 0x024F});  // Latin Extended-B
  if (variant % 4 == 2) ranges.push_back({0x0370, 0x03FF});  // Greek
  if (variant % 4 == 3) ranges.push_back({0x0400, 0x045F});  // Cyrillic
  const PVCodePointRange tail[] = {
      {0x2013, 0x2014}, {0x2018, 0x201A}, {0x201C, 0x201E}, {0x2020, 0x2022}, {0x2026, 0x2026},
      {0x2030, 0x2030}, {0x2039, 0x203A}, {0x20AC, 0x20AC}, {0x2122, 0x2122}, {0xFB01, 0xFB02},
  };
  ranges.insert(ranges.end(), std::begin(tail), std::end(tail));
  return ranges;
}

std::vector<TFaceRecord> MakeFaces(size_t count, bool withCoverage) {
  // The sequence restarts on each call, so a shorter list equals the beginning of a longer one.
  TSequence sequence(0x676C7970686D696CULL);
  std::vector<TFaceRecord> faces(count);
  for (size_t i = 0; i < count; ++i) {
    TFaceRecord& face = faces[i];
    const TStyle& style = kStyles[i % 4];
    // Four consecutive faces share a family and differ in style. Face 37 has family number 9, stem
    // 1 and style 1, which gives "Glyph Serif 9" in Italic; the appended number keeps families
    // distinct once the stems repeat.
    const size_t familyNumber = i / 4;
    face.family = std::string(kFamilyStems[familyNumber % 8]) + " " + std::to_string(familyNumber);
    face.style = style.english;
    face.names = {
        "en:" + face.family + " " + style.english, "de:" + face.family + " " + style.german,
        "fr:" + face.family + " " + style.french, "ja:" + face.family + " " + style.japanese};
    face.weight = style.weight;
    // Ranges from 200 to 3199.
    face.glyphs = 200 + static_cast<int64_t>(sequence.Below(3000));
    face.slant = style.slant;
    face.version = 1.0 + static_cast<double>(sequence.Below(1000)) / 1000.0;
    face.variable = sequence.Below(8) == 0;
    face.color = sequence.Below(16) == 0;
    // Each step writes eight bytes, so the hash size must stay a multiple of eight.
    for (size_t b = 0; b < face.hash.size(); b += 8) {
      const uint64_t word = sequence.Next();
      std::memcpy(face.hash.data() + b, &word, sizeof word);
    }
    // Coverage draws nothing from the sequence, so all other fields are the same with or without
    // it.
    if (withCoverage) {
      face.coverage = LatinCoverage(static_cast<unsigned>(familyNumber));
      face.coverageBlob = CompressedBitmap(face.coverage);
    }
  }
  return faces;
}

size_t GraphValueCount(const std::vector<TFaceRecord>& faces) {
  // Starts at one for the outer array: 1,000 faces with coverage give 29,001.
  size_t count = 1;
  for (const TFaceRecord& face : faces)
    count += face.coverage.empty() ? kValuesPerFaceWithoutCoverage : kValuesPerFace;
  return count;
}

void TTouchVisitor::String(const char* utf8, size_t length) {
  ++values;
  // Only the length and last byte are read, which keeps the walk cheap; an empty string is not
  // dereferenced.
  sum += length + static_cast<uint8_t>(length ? utf8[length - 1] : 0);
}
void TTouchVisitor::Integer(int64_t value) {
  ++values;
  sum += static_cast<uint64_t>(value);
}
void TTouchVisitor::Real(double value) {
  ++values;
  uint64_t bits;
  // Copying the bit pattern keeps fractions in the sum, which a conversion to an integer would
  // drop.
  std::memcpy(&bits, &value, sizeof bits);
  sum += bits;
}
void TTouchVisitor::Boolean(bool value) {
  ++values;
  sum += value ? 1 : 0;
}
void TTouchVisitor::Bytes(const uint8_t* bytes, size_t length) {
  ++values;
  sum += length + (length ? bytes[length - 1] : 0);
}
void TTouchVisitor::Array(size_t count) {
  ++values;
  sum += count;
}
void TTouchVisitor::Dictionary(size_t count) {
  ++values;
  sum += count;
}

}  // namespace gmbench
