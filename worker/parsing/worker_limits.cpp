/*
 * Holds the request limits in process-wide atomics that start at the constants and that a test can
 * replace, and derives from them the bounds for resurrecting one stream.
 */
#include "worker/parsing/worker_limits.h"

#include <algorithm>
#include <atomic>

#include "worker/parsing/worker_limits_testing.h"

namespace {

std::atomic<uint64_t> sMaxElements{kGMMaxRequestElements};
std::atomic<uint64_t> sElementBytes{kGMRequestElementBytes};
std::atomic<uint64_t> sBytesPerStreamByte{kGMRequestBytesPerStreamByte};
std::atomic<uint64_t> sMaxBytes{kGMMaxRequestBytes};

}  // namespace

TRequestLimits QNRequestLimits() {
  return TRequestLimits{sMaxElements.load(std::memory_order_relaxed),
                        sElementBytes.load(std::memory_order_relaxed),
                        sBytesPerStreamByte.load(std::memory_order_relaxed),
                        sMaxBytes.load(std::memory_order_relaxed)};
}

TPVResurrectBounds QNRequestStreamBounds(uint64_t streamBytes) {
  const TRequestLimits limits = QNRequestLimits();
  // Dividing first keeps the product from overflowing, and the max avoids division by zero. With
  // the default limits a stream of 1000 bytes may cost 32000 bytes, and one above 2 MiB gets the
  // full 64 MiB.
  const uint64_t perStream =
      streamBytes > limits.maxBytes / std::max<uint64_t>(limits.bytesPerStreamByte, 1)
          ? limits.maxBytes
          : streamBytes * limits.bytesPerStreamByte;
  return TPVResurrectBounds{limits.maxElements, std::min(limits.maxBytes, perStream),
                            limits.elementBytes};
}

void QNSetRequestLimitsForTesting(const TRequestLimits& limits) {
  sMaxElements.store(limits.maxElements);
  sElementBytes.store(limits.elementBytes);
  sBytesPerStreamByte.store(limits.bytesPerStreamByte);
  sMaxBytes.store(limits.maxBytes);
}
