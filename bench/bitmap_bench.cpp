// The compressed-bitmap codec on two bitmap representations, beside memcpy of the same bytes.
// Throughput counts bytes of the uncompressed bitmap.
#include <benchmark/benchmark.h>

#include <emmintrin.h>

#include <cstring>
#include <vector>

#include "bench/font_faces.h"
#include "stream/compressed_bitmap.h"

namespace gmbench {
namespace {

// splitmix64 step, for holes that look irregular but are the same on every run.
uint64_t Mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A CJK font's coverage: Latin, CJK punctuation, kana, the unified ideographs with one code
// point in 40 missing, Hangul syllables, full-width forms, and plane 2 with a third of the
// extension-B ideographs.
std::vector<PVCodePointRange> CJKCoverage() {
  std::vector<PVCodePointRange> ranges = {{0x0020, 0x007E}, {0x00A0, 0x00FF}, {0x3000, 0x30FF},
                                          {0xAC00, 0xD7A3}, {0xFF01, 0xFFEF}};
  auto addWithHoles = [&ranges](uint32_t first, uint32_t last, uint64_t keepOutOf, uint64_t keep) {
    uint32_t runStart = first;
    for (uint32_t c = first; c <= last; ++c) {
      if (Mix(c) % keepOutOf < keep) continue;
      if (c > runStart) ranges.push_back({runStart, c - 1});
      runStart = c + 1;
    }
    if (runStart <= last) ranges.push_back({runStart, last});
  };
  addWithHoles(0x4E00, 0x9FFF, 40, 39);
  addWithHoles(0x20000, 0x2A6DF, 3, 1);
  return ranges;
}

std::vector<uint8_t> Bitmap(const std::vector<PVCodePointRange>& ranges) {
  PVRef<const PVCharacterSet> set =
      PVAdopt(PVCharacterSetCreateWithRanges(ranges.data(), static_cast<PVIndex>(ranges.size())));
  PVRef<const PVData> bitmap = PVAdopt(PVCharacterSetCreateBitmapRepresentation(set.get()));
  const uint8_t* bytes = PVDataGetBytePtr(bitmap.get());
  return std::vector<uint8_t>(bytes, bytes + PVDataGetLength(bitmap.get()));
}

const std::vector<uint8_t>& LatinBitmap() {
  static const std::vector<uint8_t> sBitmap = Bitmap(LatinCoverage(0));
  return sBitmap;
}
const std::vector<uint8_t>& CJKBitmap() {
  static const std::vector<uint8_t> sBitmap = Bitmap(CJKCoverage());
  return sBitmap;
}

using TBitmapSource = const std::vector<uint8_t>& (*)();

void Finish(benchmark::State& state, size_t bitmapLength, size_t blobLength) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bitmapLength));
  state.counters["bitmap"] = static_cast<double>(bitmapLength);
  state.counters["blob"] = static_cast<double>(blobLength);
}

void BM_BitmapCompress(benchmark::State& state, TBitmapSource source) {
  const std::vector<uint8_t>& bitmap = source();
  PVIndex blobLength = 0;
  for (auto _ : state) {
    const PVData* blob =
        QNCreateCompressedBitmapRepresentation(bitmap.data(), static_cast<PVIndex>(bitmap.size()));
    blobLength = PVDataGetLength(blob);
    benchmark::DoNotOptimize(PVDataGetBytePtr(blob));
    PVRelease(blob);
  }
  Finish(state, bitmap.size(), static_cast<size_t>(blobLength));
}
BENCHMARK_CAPTURE(BM_BitmapCompress, latin, LatinBitmap);
BENCHMARK_CAPTURE(BM_BitmapCompress, cjk, CJKBitmap);

void BM_BitmapDecompress(benchmark::State& state, TBitmapSource source) {
  const std::vector<uint8_t>& bitmap = source();
  PVRef<const PVData> blob = PVAdopt(
      QNCreateCompressedBitmapRepresentation(bitmap.data(), static_cast<PVIndex>(bitmap.size())));
  const uint8_t* blobBytes = PVDataGetBytePtr(blob.get());
  const PVIndex blobLength = PVDataGetLength(blob.get());
  bool same = true;
  {
    PVRef<const PVData> check =
        PVAdopt(QNCopyUncompressedBitmapRepresentation(blobBytes, blobLength));
    same = PVDataGetLength(check.get()) == static_cast<PVIndex>(bitmap.size()) &&
           std::memcmp(PVDataGetBytePtr(check.get()), bitmap.data(), bitmap.size()) == 0;
  }
  for (auto _ : state) {
    const PVData* copy = QNCopyUncompressedBitmapRepresentation(blobBytes, blobLength);
    benchmark::DoNotOptimize(PVDataGetBytePtr(copy));
    PVRelease(copy);
  }
  Finish(state, bitmap.size(), static_cast<size_t>(blobLength));
  if (!same) state.SkipWithError("the blob did not give the bitmap back");
}
BENCHMARK_CAPTURE(BM_BitmapDecompress, latin, LatinBitmap);
BENCHMARK_CAPTURE(BM_BitmapDecompress, cjk, CJKBitmap);

// A copy in 16-byte loads and stores, four at a time. The floor must not depend on the C
// library's choice of copy: for a few KiB it may take a rep movsb path that some CPUs run many
// times slower than plain vector moves, and where that path starts is a tunable of the machine.
void VectorCopy(uint8_t* target, const uint8_t* source, size_t length) {
  size_t i = 0;
  for (; length - i >= 64; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i + 48), d);
  }
  for (; i < length; ++i) target[i] = source[i];
}

// The floor: the same bytes copied into a buffer that exists already.
void BM_BitmapMemcpy(benchmark::State& state, TBitmapSource source) {
  const std::vector<uint8_t>& bitmap = source();
  std::vector<uint8_t> target(bitmap.size());
  for (auto _ : state) {
    VectorCopy(target.data(), bitmap.data(), bitmap.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  Finish(state, bitmap.size(), bitmap.size());
}
BENCHMARK_CAPTURE(BM_BitmapMemcpy, latin, LatinBitmap);
BENCHMARK_CAPTURE(BM_BitmapMemcpy, cjk, CJKBitmap);

}  // namespace
}  // namespace gmbench
