// Input chosen to collide beside benign input of the same shape and size, through Resurrect:
// a set of integers and a dictionary keyed by integers whose hashes, mixed without a key, all
// want one slot, and an array of 8-byte strings that share one utf8Hash. Each flood case's
// "/benign" twin differs only in the values, so the ratio of the two is what the choice of
// input costs; bench_main.cpp prints it per case.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/value/hash_index_testing.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"
#include "stream/string_uniquer_testing.h"

namespace gmbench {
namespace {

// Elements per container: 320 KiB of stream for the integers, 160 KiB for the strings (about
// as many strings of one utf8Hash as the generator finds). Flood costs grow with the square of
// these, so some thousands already show whether they are bounded.
constexpr size_t kElements = 16384;
constexpr size_t kStrings = 10000;

enum class TFloodCase { kSetOfIntegers, kDictionaryOfIntegers, kArrayOfStrings };

std::vector<uint8_t> Flatten(const void* value) {
  TPVFlattenContext context(PVDataCreateMutable(TPVFlattenContext::EstimateSize(value)), true);
  context.Flatten(value);
  return std::vector<uint8_t>(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());
}

std::vector<uint8_t> IntegerContainer(const std::vector<int64_t>& integers, bool dictionary) {
  std::vector<const void*> numbers;
  for (int64_t integer : integers) numbers.push_back(PVNumberCreate(kPVNumberSInt64Type, &integer));
  const auto count = static_cast<PVIndex>(numbers.size());
  const void* container =
      dictionary
          ? static_cast<const void*>(PVDictionaryCreate(numbers.data(), numbers.data(), count,
                                                        &kPVTypeDictionaryKeyCallBacks,
                                                        &kPVTypeDictionaryValueCallBacks))
          : static_cast<const void*>(PVSetCreate(numbers.data(), count, &kPVTypeSetCallBacks));
  std::vector<uint8_t> stream = Flatten(container);
  PVRelease(container);
  for (const void* number : numbers) PVRelease(number);
  return stream;
}

std::vector<uint8_t> StringArray(const std::vector<std::string>& texts) {
  std::vector<const void*> strings;
  for (const std::string& text : texts) strings.push_back(PVStringCreateWithCString(text.c_str()));
  const PVArray* array =
      PVArrayCreate(strings.data(), static_cast<PVIndex>(strings.size()), &kPVTypeArrayCallBacks);
  std::vector<uint8_t> stream = Flatten(array);
  PVRelease(array);
  for (const void* string : strings) PVRelease(string);
  return stream;
}

// The benign inputs: as many random integers, or 8-byte strings over the same letters.
std::vector<int64_t> RandomIntegers() {
  std::mt19937_64 random(1);
  std::vector<int64_t> integers;
  for (size_t i = 0; i < kElements; ++i) integers.push_back(static_cast<int64_t>(random()));
  return integers;
}
std::vector<std::string> RandomStrings() {
  std::mt19937_64 random(2);
  std::vector<std::string> strings;
  for (size_t i = 0; i < kStrings; ++i) {
    std::string text(8, ' ');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    strings.push_back(text);
  }
  return strings;
}

const std::vector<uint8_t>& Stream(TFloodCase which, bool flood) {
  static const std::vector<uint8_t> sStreams[3][2] = {
      {IntegerContainer(RandomIntegers(), false),
       IntegerContainer(PVMakeSlotCollidingIntegersForTesting(kElements), false)},
      {IntegerContainer(RandomIntegers(), true),
       IntegerContainer(PVMakeSlotCollidingIntegersForTesting(kElements), true)},
      {StringArray(RandomStrings()), StringArray(QNMakeUTF8HashCollisionsForTesting(kStrings))},
  };
  return sStreams[static_cast<int>(which)][flood ? 1 : 0];
}

// Strings stay in the process's table after the first run, so later runs measure look-ups of
// strings the table holds: for colliding strings, as long as their placement lets them be.
void BM_ResurrectFlood(benchmark::State& state, TFloodCase which, bool flood) {
  const std::vector<uint8_t>& stream = Stream(which, flood);
  bool failed = false;
  for (auto _ : state) {
    TPVResurrectContext context(reinterpret_cast<uint64_t>(stream.data()), stream.size());
    const void* value = context.Resurrect();
    failed |= value == nullptr || context.HasFailed();
    PVRelease(value);
  }
  state.counters["bytes"] = static_cast<double>(stream.size());
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
  if (failed) state.SkipWithError("the stream did not resurrect");
}

#define GM_FLOOD_BENCHMARK(name, which)                                   \
  BENCHMARK_CAPTURE(BM_ResurrectFlood, name##_flood, which, true)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_ResurrectFlood, name##_benign, which, false)->Unit(benchmark::kMillisecond)

GM_FLOOD_BENCHMARK(set_of_integers, TFloodCase::kSetOfIntegers);
GM_FLOOD_BENCHMARK(dictionary_of_integers, TFloodCase::kDictionaryOfIntegers);
GM_FLOOD_BENCHMARK(array_of_strings, TFloodCase::kArrayOfStrings);

}  // namespace
}  // namespace gmbench
