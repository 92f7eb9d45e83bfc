// The worker's requests: the strict check of a received request, one handler per request id,
// and the reply each handler builds.
//
// QNHandleRequest takes a request as the transport delivered it (header, descriptors, inline
// fields, trailer; its regions mapped and owned by the caller) and writes the reply to send.
// Whatever happens, every region the request carried is released before it returns; a reply
// region the handler made travels in the reply (the send takes it). A request that fails a check
// gets the error reply with kGMMalformedRequest. Nothing a client sends can make it crash, hang or keep a
// region.
//
// Any number of threads at once; each call uses its own buffers and grant set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/value/value.h"
#include "worker-transport/message_format.h"
#include "worker/kept_regions.h"
#include "worker/parser_pool.h"

// Return codes of the worker's error replies: none of them is a status the message routines or
// the transport give themselves (-300, -301, -308, 0x1000000x), so a client knows the worker
// spoke. The values never change meaning (docs/answers.md).
inline constexpr int32_t kGMMalformedRequest = 0x474D0001;  // a check failed, or a region is missing or empty
// 0x474D0002 is never sent (every request has a handler) and is given no other meaning, so that
// a client that knows it reads nothing new into it.
inline constexpr int32_t kGMAnswerTooLarge = 0x474D0003;    // the answer does not fit a region or the string field
inline constexpr int32_t kGMAnswerFailed = 0x474D0004;      // no memory (or thread) for the answer
// Descriptors, memory or threads ran short while the request was answered: no answer could be
// given that is true of its files (resource_shortage.h). Asking again later may succeed.
inline constexpr int32_t kGMOutOfResources = 0x474D0005;
inline constexpr int32_t kGMDeadlineExceeded = 0x474D0006;  // the request ran past its deadline
inline constexpr int32_t kGMTooManyClients = 0x474D0007;    // the worker serves as many clients as it can
// A request past the element or memory bounds of request_limits.h; nothing of it was answered.
inline constexpr int32_t kGMRequestTooLarge = 0x474D0008;

// Largest region a request may carry: a request names files, never their contents.
inline constexpr uint32_t kGMMaxRequestRegionBytes = 256u << 20;

// Room for any reply a handler builds (the largest is the registration reply with its string).
inline constexpr uint32_t kGMReplyBufferSize = kGMRegistrationReplyBaseSize + kGMStringFieldMaxCount;

// What the handlers share: the parser pool and the regions kept for large replies (both
// thread-safe; no kept regions: every reply's region is made as it is answered).
struct TWorkerContext {
  TParserPool* pool = nullptr;
  TKeptRegions* keptRegions = nullptr;
};

// What the sender of a reply does once the reply is sent: order a region of bytes for the next
// request of key from the context's kept regions (TKeptRegions::Order; bytes 0: nothing), and
// release held, what the answer was made of (a large answer's pieces take longer to release
// than the send of its reply: they wait until it is on its way).
struct TGMKeptRegionOrder {
  std::string key;
  uint64_t bytes = 0;
  std::shared_ptr<const void> held;
};

// Checks and answers the request in message, of the size the transport wrote into its header,
// with room for kGMRequestReceiveSize bytes. Writes the reply into reply (kGMReplyBufferSize
// bytes: header ports 0, the caller puts the request's reply right in the remote port word) and
// returns its size. Releases every region of the request. A reply whose region is worth keeping
// for the next request of the same kind sets *order (may be null: nothing is ordered).
uint32_t QNHandleRequest(TWorkerContext& context, const uint8_t* message, uint8_t* reply,
                         TGMKeptRegionOrder* order = nullptr);

// The registration reply of 14002 (url and the region of an extension blob) or the bookmark
// reply of 14006 (url, no region): a URL of more than kGMStringFieldMaxCount - 1 bytes is never
// cut; the error reply kGMAnswerTooLarge goes instead, and region is released. For the
// handlers of those requests.
uint32_t QNBuildURLReply(uint32_t requestId, const PVURL* url, TGMRegion region, uint8_t* reply);

// One request id's answer: a checked request whose regions are present, non-empty and within
// the cap (they stay the caller's, who releases them after the call). Writes the reply and
// returns its size; order as QNHandleRequest's (never null here).
using TGMRequestHandler = uint32_t (*)(TWorkerContext& context, const TGMRequest& request, uint8_t* reply,
                                       TGMKeptRegionOrder* order);
