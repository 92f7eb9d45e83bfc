// The regions of the large replies (directory and domain answers): each is made while its answer
// is, from the length of the last reply to a request of the same key, or taken from the regions
// kept for that key (kept_regions.h); the reply takes the region, and the sender orders another
// for the key once it is sent.
//
// Any thread; a TRegionAhead belongs to the one request it is made for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/value/value.h"
#include "worker-transport/message_format.h"
#include "worker/answer_stream_form.h"
#include "worker/kept_regions.h"

// What the sender of a reply does once the reply is sent: order a region of bytes for the next
// request of key from the context's kept regions (TKeptRegions::Order; bytes 0: nothing), and
// release held, what the answer was made of (a large answer's pieces take longer to release
// than the send of its reply: they wait until it is on its way).
struct TKeptRegionOrder {
  std::string key;
  uint64_t bytes = 0;
  std::shared_ptr<const void> held;
};

// The region of a spliced reply: the one kept for the request's key since the last reply of the
// key (kept_regions.h) when its page count is the last reply's, else one allocated on a thread of
// its own from that length while the answer is made. One thread; the region not taken is
// released with the object.
class TRegionAhead {
 public:
  // kept may be null (no region is kept between replies); so may order (none is ordered).
  TRegionAhead(TKeptRegions* kept, std::string key, TKeptRegionOrder* order);
  ~TRegionAhead();
  TRegionAhead(const TRegionAhead&) = delete;
  TRegionAhead& operator=(const TRegionAhead&) = delete;

  // A region of length bytes (its pages zero): the one made ahead when it has as many pages,
  // else a new one; false when none can be allocated. The length is remembered for the next
  // request of the key, and a region of its pages ordered for it.
  bool Take(uint64_t length, uint64_t* address);

 private:
  // The region made ahead, in fAddress.
  void Join();

  TKeptRegions* const fKept;
  TKeptRegionOrder* const fOrder;
  const std::string fKey;
  const uint64_t fGuess;
  TKeptRegions::TClaim fClaim;
  uint64_t fAddress = 0;
  std::thread fThread;
};

// The key of a request's reply length: its id, mask and flag, and the digest of its string and
// paths (each with its zero, so no two lists read alike).
std::string QNReplyKey(const TGMRequest& request, const std::vector<std::string>& paths);

// The region reply of answer, flattened into a fresh region that the reply takes: the error
// reply kGMAnswerTooLarge when it passes the largest region, kGMAnswerFailed when no region can
// be had.
uint32_t QNReplyWithValue(uint32_t requestId, const void* answer, uint8_t* reply);

// The region reply of a stream already made, copied into the region that the reply takes (the
// one made ahead when it fits); the errors of QNReplyWithValue (no stream is the empty stream of
// a flatten that failed).
uint32_t QNReplyWithStream(uint32_t requestId, const PVData* stream, TRegionAhead& region,
                           uint8_t* reply);

// What a spliced reply is made of, released once the reply is sent (TKeptRegionOrder::held):
// the answer, its pieces, and the stream that refers to them.
struct TSplicedReply {
  PVRef<const void> answer;
  TSplicedAnswers spliced;
  std::unique_ptr<TSplicedStream> stream;
};

// The region reply of parts.answer, the answers parts.spliced lists written from their stream
// forms (the same bytes); the stream is kept in parts.stream.
uint32_t QNReplyWithSplicedValue(uint32_t requestId, TSplicedReply& parts, TRegionAhead& region,
                                 uint8_t* reply);
