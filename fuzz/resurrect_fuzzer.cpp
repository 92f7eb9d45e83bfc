// Resurrects arbitrary bytes as a value stream.
//
// Whatever comes back must be a graph the writer accepts: it flattens without a message into a
// stream that is not empty (within the size bound), and that stream resurrects completely and
// silently to an equal value, which flattens to the same bytes again. Retains and releases must
// balance: the fuzzing build runs LeakSanitizer, and every reference here has an owner.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/flatten_value.h"
#include "platform/log/log.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"

namespace {


// The character sets anywhere in value.
PVIndex CountCharacterSets(const void* value) {
  const PVTypeID type = PVGetTypeID(value);
  if (type == PVCharacterSetGetTypeID()) return 1;
  std::vector<const void*> elements;
  if (type == PVArrayGetTypeID()) {
    const auto* array = static_cast<const PVArray*>(value);
    elements.resize(static_cast<size_t>(PVArrayGetCount(array)));
    PVArrayGetValues(array, PVRangeMake(0, PVArrayGetCount(array)), elements.data());
  } else if (type == PVSetGetTypeID()) {
    const auto* set = static_cast<const PVSet*>(value);
    elements.resize(static_cast<size_t>(PVSetGetCount(set)));
    PVSetGetValues(set, elements.data());
  } else if (type == PVDictionaryGetTypeID()) {
    const auto* dictionary = static_cast<const PVDictionary*>(value);
    const auto n = static_cast<size_t>(PVDictionaryGetCount(dictionary));
    elements.resize(2 * n);
    PVDictionaryGetKeysAndValues(dictionary, elements.data(), elements.data() + n);
  }
  PVIndex count = 0;
  for (const void* element : elements) count += CountCharacterSets(element);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TPVLogCapture capture;  // every message of a run, asserted on
  capture.Clear();
  // The context reads the region in place: the address of the input is the region.
  TPVResurrectContext first(reinterpret_cast<uint64_t>(data), size);
  PVRef<const void> value = PVAdopt(first.Resurrect());
  Require(first.GetCursor() == nullptr ||
              (first.GetCursor() >= data && first.GetCursor() <= data + size),
          "the cursor left the region");
  if (!value) return 0;
  capture.Clear();

  bool enabled = false;
  PVRef<PVData> stream = FlattenValue(value.get(), &enabled);
  const PVIndex length = PVDataGetLength(stream.get());
  Require(enabled, "a resurrected value did not flatten");
  Require(length > 0, "a resurrected value flattened to an empty stream");
  Require(
      length <= TPVFlattenContext::EstimateSize(value.get()) +
                    TPVFlattenContext::kCharacterSetStreamExcess * CountCharacterSets(value.get()),
      "the stream outgrew its size bound");

  const uint8_t* bytes = PVDataGetBytePtr(stream.get());
  TPVResurrectContext second(reinterpret_cast<uint64_t>(bytes), static_cast<uint64_t>(length));
  PVRef<const void> again = PVAdopt(second.Resurrect());
  Require(!second.HasFailed(), "a flattened stream read as corrupted");
  Require(second.GetCursor() == bytes + length, "a flattened stream was not read to its end");
  Require(PVEqual(again.get(), value.get()), "a flattened stream resurrected to a different value");

  PVRef<PVData> restream = FlattenValue(again.get(), &enabled);
  Require(
      enabled && PVDataGetLength(restream.get()) == length &&
          std::memcmp(PVDataGetBytePtr(restream.get()), bytes, static_cast<size_t>(length)) == 0,
      "a value flattened to other bytes after one round trip");
  Require(capture.PlatformMessages().empty() && capture.SystemMessages().empty(),
          "a round trip of a resurrected value logged");
  return 0;
}
