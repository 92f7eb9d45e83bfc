// The return codes of the worker's error replies (GMBuildErrorReply): none of them is a status
// the message routines or the transport give themselves (-300, -301, -308, 0x1000000x), so a
// client knows the worker spoke. The values never change meaning (docs/answers.md).
#pragma once

#include <cstdint>

inline constexpr int32_t kGMMalformedRequest =
    0x474D0001;  // a check failed, or a region is missing or empty
// 0x474D0002 is never sent (every request has a handler) and is given no other meaning, so that
// a client that knows it reads nothing new into it.
inline constexpr int32_t kGMAnswerTooLarge =
    0x474D0003;  // the answer does not fit a region or the string field
inline constexpr int32_t kGMAnswerFailed = 0x474D0004;      // no memory (or thread) for the answer
// Descriptors, memory or threads ran short while the request was answered: no answer could be
// given that is true of its files (resource_shortage.h). Asking again later may succeed.
inline constexpr int32_t kGMOutOfResources = 0x474D0005;
inline constexpr int32_t kGMDeadlineExceeded = 0x474D0006;  // the request ran past its deadline
inline constexpr int32_t kGMTooManyClients =
    0x474D0007;  // the worker serves as many clients as it can
// A request past the element or memory bounds of worker_limits.h; nothing of it was answered.
inline constexpr int32_t kGMRequestTooLarge = 0x474D0008;

// The return code of the error reply for a file that gets no registration: this base plus the
// file's error code (worker_errors.h), e.g. kGMFileErrorReplyBase + kGMErrorInvalid for a file
// that fails validation. Also the error reply of a bookmark that does not resolve.
inline constexpr int32_t kGMFileErrorReplyBase = 0x474D0100;
