// The worker's requests: the strict check of a received request, one handler per request id,
// and the reply each handler builds.
//
// QNHandleRequest takes a request as the transport delivered it (header, descriptors, inline
// fields, trailer; its regions mapped and owned by the caller) and writes the reply to send.
// Whatever happens, every region the request carried is released before it returns; a reply
// region the handler made travels in the reply (the send takes it). A request that fails a check
// gets the error reply with kGMMalformedRequest. Nothing a client sends can make it crash, hang or
// keep a region.
//
// Any number of threads at once; each call uses its own buffers and grant set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/value/value.h"
#include "worker-transport/message_format.h"
#include "worker/error_replies.h"
#include "worker/kept_regions.h"
#include "worker/parser_pool.h"
#include "worker/parsing/worker_limits.h"
#include "worker/reply_regions.h"

// Room for any reply a handler builds (the largest is the registration reply with its string).
inline constexpr uint32_t kGMReplyBufferSize =
    kGMRegistrationReplyBaseSize + kGMStringFieldMaxCount;

// What the handlers share: the parser pool and the regions kept for large replies (both
// thread-safe; no kept regions: every reply's region is made as it is answered).
struct TWorkerContext {
  TParserPool* pool = nullptr;
  TKeptRegions* keptRegions = nullptr;
};

// Checks and answers the request in message, of the size the transport wrote into its header,
// with room for kGMRequestReceiveSize bytes. Writes the reply into reply (kGMReplyBufferSize
// bytes: header ports 0, the caller puts the request's reply right in the remote port word) and
// returns its size. Releases every region of the request. A reply whose region is worth keeping
// for the next request of the same kind sets *order (may be null: nothing is ordered).
uint32_t QNHandleRequest(TWorkerContext& context, const uint8_t* message, uint8_t* reply,
                         TKeptRegionOrder* order = nullptr);

// The registration reply of 14002 (url and the region of an extension blob) or the bookmark
// reply of 14006 (url, no region): a URL of more than kGMStringFieldMaxCount - 1 bytes is never
// cut; the error reply kGMAnswerTooLarge goes instead, and region is released. For the
// handlers of those requests.
uint32_t QNBuildURLReply(uint32_t requestId, const PVURL* url, TGMRegion region, uint8_t* reply);

// One request id's answer: a checked request whose regions are present, non-empty and within
// the cap (they stay the caller's, who releases them after the call). Writes the reply and
// returns its size; order as QNHandleRequest's (never null here).
using TRequestHandler = uint32_t (*)(TWorkerContext& context, const TGMRequest& request,
                                     uint8_t* reply, TKeptRegionOrder* order);
