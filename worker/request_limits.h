// What one request may cost the worker, gathered in one place. A request past any of them gets
// the error reply kGMRequestTooLarge (request_handler.h) before its values are read; the
// transport's own bounds on what a client leaves unread are in platform/ipc/ipc.h. Tests lower
// them through request_limits_testing.h.
//
// What the worker holds for a request's values is charged when their containers' counts are
// read (TPVResurrectBounds): kGMRequestElementBytes for every element, however small, against
// the lesser of kGMRequestBytesPerStreamByte times the stream's bytes and kGMMaxRequestBytes.
#pragma once

#include <cstdint>

#include "stream/resurrect_context.h"

// Elements of every container of a request's value, at every depth: more than the 200,000 files
// a directory answer holds, so that a client can ask about every one of them at once.
inline constexpr uint64_t kGMMaxRequestElements = 262144;
// What the worker holds for one element from the request's arrival to its answer's send: the
// value, the slot its container keeps, its answer (an error value or a URL) and that answer's
// share of the reply.
inline constexpr uint64_t kGMRequestElementBytes = 256;
// Memory per byte of the request's stream: an element takes at least 8 bytes of it (its tag
// and a 4-byte field), so an honest stream is charged at most 32 times its size, and one whose
// counts claim more elements than its bytes can hold is refused.
inline constexpr uint64_t kGMRequestBytesPerStreamByte = 32;
// Memory for one request's values in all, whatever its size: the elements bound at their cost.
inline constexpr uint64_t kGMMaxRequestBytes = kGMMaxRequestElements * kGMRequestElementBytes;

struct TGMRequestLimits {
  uint64_t maxElements = kGMMaxRequestElements;
  uint64_t elementBytes = kGMRequestElementBytes;
  uint64_t bytesPerStreamByte = kGMRequestBytesPerStreamByte;
  uint64_t maxBytes = kGMMaxRequestBytes;
};

// The limits in force (the constants above, unless a test lowered them). Any thread.
TGMRequestLimits QNRequestLimits();
// The bounds of resurrecting a request's value stream of streamBytes bytes.
TPVResurrectBounds QNRequestStreamBounds(uint64_t streamBytes);
