// Resurrects arbitrary bytes split into runs on threads, and again with one context.
//
// Both must give equal values (or both none), the same failed flag and the same corruption
// report: the split reading is only a faster way to the single context's result.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/log/log.h"
#include "platform/value/value.h"
#include "stream/region_resurrect.h"
#include "stream/resurrect_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TPVLogCapture capture;  // keeps the messages out of the fuzzer's output
  static constexpr TPVRegionSplit kSplitEverything{.minimumBytes = 0,
                                                   .bytesPerThread = 1,
                                                   .maximumThreads = 3,
                                                   .runsPerThread = 16,
                                                   .minimumRunBytes = 1};
  const auto address = reinterpret_cast<uint64_t>(data);

  TPVLogCapture splitLog;
  const TPVRegionResurrection split = PVResurrectRegion(address, size, kSplitEverything);
  PVRef<const void> splitValue = PVRef<const void>::Adopt(split.value);
  const std::vector<std::string> splitReports = splitLog.SystemMessages();

  TPVLogCapture wholeLog;
  TPVResurrectContext context(address, size);
  PVRef<const void> wholeValue = PVAdopt(context.Resurrect());
  Require(split.failed == context.HasFailed(),
          "the split reading failed where one context did not, or not where it did");
  Require(PVEqual(splitValue.get(), wholeValue.get()), "the split reading gave another value");
  Require(splitReports == wholeLog.SystemMessages(), "the split reading reported otherwise");
  return 0;
}
