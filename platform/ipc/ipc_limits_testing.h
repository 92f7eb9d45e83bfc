// Test hooks of the transport's bounds (ipc.h, "What a server holds for its clients"): a test
// lowers them so that a few requests reach them. Call before any port exists; they apply to
// the whole process.
#pragma once

#include <cstdint>

#include "platform/ipc/ipc.h"

struct TPVIPCLimits {
  uint32_t unreadReplies = kPVIPCMaxUnreadReplies;
  uint64_t unreadReplyBytes = kPVIPCMaxUnreadReplyBytes;
  unsigned portNameBits = kPVIPCPortNameBits;  // 2 to 32: names are counted modulo 2^bits
};

void PVIPCSetLimitsForTesting(const TPVIPCLimits& limits);
