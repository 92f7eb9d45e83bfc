#include "worker/reply_regions.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "platform/base/process_static.h"
#include "platform/vm/vm.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker/error_replies.h"
#include "worker/parsing/worker_limits.h"
#include "worker/request_stages.h"

namespace {

// Directory and domain replies keep their length by request (its id, mask, flag and a digest
// of its string and blob's paths, so that a key costs the same whatever the request named): a
// client that asks again mostly gets an answer of the same length, and the pages of a
// large region take longer to make than the rest of a warm reply or a listing, so they are made
// while the answer is.

class TReplyLengths {
 public:
  uint64_t Find(const std::string& key) {
    std::lock_guard<std::mutex> hold(fLock);
    auto found = fLengths.find(key);
    return found == fLengths.end() ? 0 : found->second;
  }
  void Remember(const std::string& key, uint64_t length) {
    std::lock_guard<std::mutex> hold(fLock);
    if (fLengths.size() >= kMaxRememberedReplyLengths && fLengths.find(key) == fLengths.end())
      fLengths.clear();
    fLengths[key] = length;
  }

 private:
  std::mutex fLock;
  std::unordered_map<std::string, uint64_t> fLengths;
};

TReplyLengths& ReplyLengths() {
  static pvbase::TProcessStatic<TReplyLengths> sLengths;  // kept for the process
  return *sLengths;
}

}  // namespace

TRegionAhead::TRegionAhead(TKeptRegions* kept, std::string key, TKeptRegionOrder* order)
    : fKept(kept), fOrder(order), fKey(std::move(key)),
      fGuess(PVVMRoundToPage(ReplyLengths().Find(fKey))) {
  if (fGuess == 0 || fGuess > GMMaxRegionSize()) return;
  if (fKept) fClaim = fKept->Claim(fKey, fGuess);
  if (fClaim) return;
  try {
    fThread = std::thread([this] {
      if (PVVMAllocate(&fAddress, fGuess, kPVVMFlagsRegion) != kPVVMSuccess) fAddress = 0;
    });
  } catch (const std::system_error&) {
    // no thread: the region is allocated when it is taken
  }
}

TRegionAhead::~TRegionAhead() {
  Join();
  if (fAddress != 0) PVVMDeallocate(fAddress, fGuess);
}

bool TRegionAhead::Take(uint64_t length, uint64_t* address) {
  Join();
  ReplyLengths().Remember(fKey, length);
  const uint64_t rounded = PVVMRoundToPage(length);
  if (fKept && fOrder) {
    fOrder->key = fKey;
    fOrder->bytes = rounded;
  }
  if (fAddress != 0 && rounded == fGuess) {
    *address = fAddress;
    fAddress = 0;
    return true;
  }
  return PVVMAllocate(address, rounded, kPVVMFlagsRegion) == kPVVMSuccess;
}

void TRegionAhead::Join() {
  if (fThread.joinable()) fThread.join();
  if (fClaim) fAddress = fClaim.Take();
}

std::string QNReplyKey(const TGMRequest& request, const std::vector<std::string>& paths) {
  crypto_generichash_state state;
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash_init(&state, nullptr, 0, sizeof digest);
  const char* string = request.string ? request.string : "";
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(string),
                            std::strlen(string) + 1);
  for (const std::string& path : paths) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(path.c_str()),
                              path.size() + 1);
  }
  crypto_generichash_final(&state, digest, sizeof digest);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::to_string(request.id) + ':' + std::to_string(request.mask) + ':' +
         std::to_string(request.flag) + ':' + hex;
}

uint32_t QNReplyWithValue(uint32_t requestId, const void* answer, uint8_t* reply) {
  const uint32_t replyId = requestId + kGMReplyIdOffset;
  TPVVMFlattenContext flattened(answer);
  const PVIndex length = flattened.GetLength();
  if (length <= 0 || static_cast<uint64_t>(length) > GMMaxRegionSize()) {
    return GMBuildErrorReply(reply, replyId, kGMAnswerTooLarge);
  }
  if (flattened.GetBuffer() == 0) return GMBuildErrorReply(reply, replyId, kGMAnswerFailed);
  const TGMRegion region{flattened.OrphanBuffer(), static_cast<uint32_t>(length)};
  return GMBuildRegionReply(reply, replyId, region);
}

uint32_t QNReplyWithStream(uint32_t requestId, const PVData* stream, TRegionAhead& region,
                           uint8_t* reply) {
  const uint32_t replyId = requestId + kGMReplyIdOffset;
  const PVIndex length = stream ? PVDataGetLength(stream) : 0;
  if (length <= 0 || static_cast<uint64_t>(length) > GMMaxRegionSize()) {
    return GMBuildErrorReply(reply, replyId, kGMAnswerTooLarge);
  }
  uint64_t address = 0;
  if (!region.Take(static_cast<uint64_t>(length), &address))
    return GMBuildErrorReply(reply, replyId, kGMAnswerFailed);
  std::memcpy(reinterpret_cast<void*>(address), PVDataGetBytePtr(stream),
              static_cast<size_t>(length));
  return GMBuildRegionReply(reply, replyId, TGMRegion{address, static_cast<uint32_t>(length)});
}

uint32_t QNReplyWithSplicedValue(uint32_t requestId, TSplicedReply& parts, TRegionAhead& region,
                                 uint8_t* reply) {
  const void* answer = parts.answer.get();
  const TSplicedAnswers& spliced = parts.spliced;
  if (spliced.IsEmpty()) return QNReplyWithValue(requestId, answer, reply);
  const uint32_t replyId = requestId + kGMReplyIdOffset;
  std::unique_ptr<TSplicedStream>& stream = parts.stream;
  stream = QNFlattenSplicedValue(answer, &spliced);
  QNMarkRequestStage("splice");
  const uint64_t length = stream ? stream->GetWholeLength() : 0;
  if (length == 0 || length > GMMaxRegionSize())
    return GMBuildErrorReply(reply, replyId, kGMAnswerTooLarge);
  // The pieces go to the region once, the forms' bytes straight from where they are kept.
  uint64_t address = 0;
  if (PVVMRoundToPage(length) > GMMaxRegionSize() || !region.Take(length, &address)) {
    return GMBuildErrorReply(reply, replyId, kGMAnswerFailed);
  }
  QNMarkRequestStage("region");
  // The tail of the last page stays zero. Each part, once copied, is given up by the mapping,
  // on its own thread: the send then has little left to unmap.
  struct TWrittenRegion {
    uint64_t address;
    uint64_t size;
  } written{address, length};
  stream->CopyTo(reinterpret_cast<uint8_t*>(address), [](void* context, size_t begin, size_t end) {
    const auto& target = *static_cast<const TWrittenRegion*>(context);
    PVVMRegionWritten(target.address, target.size, begin, end - begin);
  }, &written);
  QNMarkRequestStage("copy");
  return GMBuildRegionReply(reply, replyId, TGMRegion{address, static_cast<uint32_t>(length)});
}
