#include "worker/request_handler.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/sandbox/grant_set.h"
#include "platform/vm/vm.h"
#include "sandbox/consume_into_grant_set.h"
#include "stream/resurrect_context.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker/bookmark_resolution.h"
#include "worker/domain_answer.h"
#include "worker/font_answers.h"
#include "worker/file_urls.h"
#include "worker/registration_answer.h"
#include "worker/request_limits.h"
#include "worker/request_stages.h"
#include "worker/resource_shortage.h"
#include "worker/parsing/worker_errors.h"

namespace {

// The request's value region resurrected within its inline count (the client counts whole
// pages, so zero fill may follow the value), under the request limits. value is null for a
// stream the decoder reports corrupted (failed) or one past the limits (failed and tooLarge:
// the rest of it is not read).
struct TRequestValue {
  PVRef<const void> value;
  bool failed = false;
  bool tooLarge = false;
};

TRequestValue ResurrectRegion(const TGMRegion& region, uint32_t count) {
  TPVResurrectContext context(region.address, count);
  context.SetBounds(QNRequestStreamBounds(count));
  PVRef<const void> value = PVAdopt(context.Resurrect());
  if (context.HasFailed()) return TRequestValue{{}, true, context.ExceededBounds()};
  return TRequestValue{std::move(value), false, false};
}

// The request's blob consumed into a fresh grant set. A blob any of whose records is refused
// grants nothing at all: the request is answered as if it had none. A record that could not be
// checked for want of descriptors or memory says nothing about the token: the request gets the
// resource error instead of answers that its files are not granted.
TPVSandboxGrantSet ConsumeGrants(const TGMRegion& region, uint32_t count) {
  TPVSandboxGrantSet grants;
  if (!QNConsumeSandboxExtensionsIntoGrantSet(reinterpret_cast<const uint8_t*>(region.address), count, grants)) {
    QNThrowIfShortage(errno);
    return TPVSandboxGrantSet();
  }
  return grants;
}

// The request's URL string as a URL, or null.
PVRef<const PVURL> RequestURL(const TGMRequest& request) {
  if (!request.string) return {};
  const size_t length = std::strlen(request.string);  // GMParseRequest found its zero
  if (length == 0) return {};
  return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(request.string), static_cast<PVIndex>(length),
                                      kPVStringEncodingUTF8, nullptr));
}

// Directory and domain replies keep their length by request (its id, mask, flag and a digest
// of its string and blob's paths, so that a key costs the same whatever the request named): a
// client that asks again mostly gets an answer of the same length, and the pages of a
// large region take longer to make than the rest of a warm reply or a listing, so they are made
// while the answer is.
// At most this many lengths are kept; the table starts again when full.
constexpr size_t kMaxRememberedReplyLengths = 256;

class TReplyLengths {
 public:
  uint64_t Find(const std::string& key) {
    std::lock_guard<std::mutex> hold(fLock);
    auto found = fLengths.find(key);
    return found == fLengths.end() ? 0 : found->second;
  }
  void Remember(const std::string& key, uint64_t length) {
    std::lock_guard<std::mutex> hold(fLock);
    if (fLengths.size() >= kMaxRememberedReplyLengths && fLengths.find(key) == fLengths.end()) fLengths.clear();
    fLengths[key] = length;
  }

 private:
  std::mutex fLock;
  std::unordered_map<std::string, uint64_t> fLengths;
};

TReplyLengths& ReplyLengths() {
  static TReplyLengths* const lengths = new TReplyLengths;  // kept for the process
  return *lengths;
}

// The region of a spliced reply: the one kept for the request's key since the last reply of the
// key (kept_regions.h) when its page count is the last reply's, else one allocated on a thread of
// its own from that length while the answer is made. One thread; the region not taken is
// released with the object.
class TRegionAhead {
 public:
  TRegionAhead(TWorkerContext& context, std::string key, TGMKeptRegionOrder* order)
      : fKept(context.keptRegions), fOrder(order), fKey(std::move(key)),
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
  ~TRegionAhead() {
    Join();
    if (fAddress != 0) PVVMDeallocate(fAddress, fGuess);
  }
  TRegionAhead(const TRegionAhead&) = delete;
  TRegionAhead& operator=(const TRegionAhead&) = delete;

  // A region of length bytes (its pages zero): the one made ahead when it has as many pages,
  // else a new one; false when none can be allocated. The length is remembered for the next
  // request of the key, and a region of its pages ordered for it.
  bool Take(uint64_t length, uint64_t* address) {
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

 private:
  // The region made ahead, in fAddress.
  void Join() {
    if (fThread.joinable()) fThread.join();
    if (fClaim) fAddress = fClaim.Take();
  }

  TKeptRegions* const fKept;
  TGMKeptRegionOrder* const fOrder;
  const std::string fKey;
  const uint64_t fGuess;
  TKeptRegions::TClaim fClaim;
  uint64_t fAddress = 0;
  std::thread fThread;
};

// The key of a request's reply length: its id, mask and flag, and the digest of its string and
// paths (each with its zero, so no two lists read alike).
std::string ReplyKey(const TGMRequest& request, const std::vector<std::string>& paths) {
  crypto_generichash_state state;
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash_init(&state, nullptr, 0, sizeof digest);
  const char* string = request.string ? request.string : "";
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(string), std::strlen(string) + 1);
  for (const std::string& path : paths) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(path.c_str()), path.size() + 1);
  }
  crypto_generichash_final(&state, digest, sizeof digest);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::to_string(request.id) + ':' + std::to_string(request.mask) + ':' + std::to_string(request.flag) + ':' +
         hex;
}

// The region reply of answer, flattened into a fresh region that the reply takes.
uint32_t ReplyWithValue(uint32_t requestId, const void* answer, uint8_t* reply) {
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

// The region reply of a stream already made, copied into the region that the reply takes (the
// one made ahead when it fits); the errors of ReplyWithValue (no stream is the empty stream of a
// flatten that failed).
uint32_t ReplyWithStream(uint32_t requestId, const PVData* stream, TRegionAhead& region, uint8_t* reply) {
  const uint32_t replyId = requestId + kGMReplyIdOffset;
  const PVIndex length = stream ? PVDataGetLength(stream) : 0;
  if (length <= 0 || static_cast<uint64_t>(length) > GMMaxRegionSize()) {
    return GMBuildErrorReply(reply, replyId, kGMAnswerTooLarge);
  }
  uint64_t address = 0;
  if (!region.Take(static_cast<uint64_t>(length), &address)) return GMBuildErrorReply(reply, replyId, kGMAnswerFailed);
  std::memcpy(reinterpret_cast<void*>(address), PVDataGetBytePtr(stream), static_cast<size_t>(length));
  return GMBuildRegionReply(reply, replyId, TGMRegion{address, static_cast<uint32_t>(length)});
}

// What a spliced reply is made of, released once the reply is sent (TGMKeptRegionOrder::held):
// the answer, its pieces, and the stream that refers to them.
struct TSplicedReply {
  PVRef<const void> answer;
  TSplicedAnswers spliced;
  std::unique_ptr<TSplicedStream> stream;
};

// The same reply, the answers parts.spliced lists written from their stream forms (the same
// bytes); the stream is kept in parts.stream.
uint32_t ReplyWithSplicedValue(uint32_t requestId, TSplicedReply& parts, TRegionAhead& region, uint8_t* reply) {
  const void* answer = parts.answer.get();
  const TSplicedAnswers& spliced = parts.spliced;
  if (spliced.IsEmpty()) return ReplyWithValue(requestId, answer, reply);
  const uint32_t replyId = requestId + kGMReplyIdOffset;
  std::unique_ptr<TSplicedStream>& stream = parts.stream;
  stream = QNFlattenSplicedValue(answer, &spliced);
  QNMarkRequestStage("splice");
  const uint64_t length = stream ? stream->GetWholeLength() : 0;
  if (length == 0 || length > GMMaxRegionSize()) return GMBuildErrorReply(reply, replyId, kGMAnswerTooLarge);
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

uint32_t HandleFonts(TWorkerContext& context, const TGMRequest& request, uint8_t* reply, TGMKeptRegionOrder*) {
  const TRequestValue urls = ResurrectRegion(request.regions[0], request.regionCounts[0]);
  if (urls.tooLarge) return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMRequestTooLarge);
  if (!urls.value) return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
  const TPVSandboxGrantSet grants = ConsumeGrants(request.regions[1], request.regionCounts[1]);
  PVRef<const PVDictionary> answer = QNCopyFontsAnswer(*context.pool, grants, urls.value.get());
  if (!answer) return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
  return ReplyWithValue(request.id, answer.get(), reply);
}

uint32_t HandleFont(TWorkerContext& context, const TGMRequest& request, uint8_t* reply, TGMKeptRegionOrder*) {
  PVRef<const PVURL> url = RequestURL(request);
  if (!url) return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
  const TPVSandboxGrantSet grants = ConsumeGrants(request.regions[0], request.regionCounts[0]);
  PVRef<const void> answer = QNCopyFontAnswer(*context.pool, grants, url.get());
  return ReplyWithValue(request.id, answer.get(), reply);
}

uint32_t HandleDirectory(TWorkerContext& context, const TGMRequest& request, uint8_t* reply,
                         TGMKeptRegionOrder* order) {
  PVRef<const PVURL> url = RequestURL(request);
  if (!url) return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
  const TPVSandboxGrantSet grants = ConsumeGrants(request.regions[0], request.regionCounts[0]);
  TRegionAhead region(context, ReplyKey(request, {}), order);
  auto parts = std::make_shared<TSplicedReply>();
  parts->answer = QNCopyDirectoryAnswer(*context.pool, grants, url.get(), &parts->spliced);
  const uint32_t size = ReplyWithSplicedValue(request.id, *parts, region, reply);
  order->held = std::move(parts);
  return size;
}

uint32_t HandleRegistration(TWorkerContext& context, const TGMRequest& request, uint8_t* reply, TGMKeptRegionOrder*) {
  const uint32_t replyId = request.id + kGMReplyIdOffset;
  PVRef<const PVURL> url = RequestURL(request);
  if (!url) return GMBuildErrorReply(reply, replyId, kGMMalformedRequest);
  const TPVSandboxGrantSet grants = ConsumeGrants(request.regions[0], request.regionCounts[0]);
  const TRegistration registration = QNRegisterFont(*context.pool, grants, url.get(), request.option);
  if (registration.code != 0) return GMBuildErrorReply(reply, replyId, registration.code);
  TVMDataFlattenContext blob(registration.blob.get());
  const auto length = static_cast<uint32_t>(PVDataGetLength(registration.blob.get()));
  if (blob.GetBuffer() == 0) return GMBuildErrorReply(reply, replyId, kGMAnswerFailed);
  const TGMRegion region{blob.OrphanBuffer(), length};
  return QNBuildURLReply(request.id, registration.url.get(), region, reply);
}

// The one request whose region may be absent: a domain mask with no directory comes without
// a blob.
uint32_t HandleDomains(TWorkerContext& context, const TGMRequest& request, uint8_t* reply,
                       TGMKeptRegionOrder* order) {
  if (request.flag > kGMDomainRegistration) {
    return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
  }
  const auto* blob = reinterpret_cast<const uint8_t*>(request.regions[0].address);
  const uint32_t count = request.regions[0].address != 0 ? request.regionCounts[0] : 0;
  TPVSandboxGrantSet grants;
  std::vector<std::string> granted;
  // A blob any of whose records is refused grants nothing: no directory is answered.
  if (QNConsumeSandboxExtensionsIntoGrantSet(blob, count, grants)) {
    granted = QNExtensionBlobPaths(blob, count);
  } else {
    QNThrowIfShortage(errno);  // as ConsumeGrants
    grants = TPVSandboxGrantSet();
  }
  QNMarkRequestStage("grants");
  TRegionAhead region(context, ReplyKey(request, granted), order);
  QNMarkRequestStage("claim");
  if (request.flag == kGMDomainFileURLsOnly) {
    PVRef<PVData> stream = QNCopyDomainFileURLStream(grants, granted, request.mask);
    return ReplyWithStream(request.id, stream.get(), region, reply);
  }
  auto parts = std::make_shared<TSplicedReply>();
  parts->answer = PVRef<const void>::Adopt(
      QNCopyDomainAnswer(context.pool, grants, granted, request.mask, true, &parts->spliced).release());
  const uint32_t size = ReplyWithSplicedValue(request.id, *parts, region, reply);
  order->held = std::move(parts);
  return size;
}

uint32_t HandleBookmarks(TWorkerContext&, const TGMRequest& request, uint8_t* reply, TGMKeptRegionOrder*) {
  const TRequestValue bookmarks = ResurrectRegion(request.regions[0], request.regionCounts[0]);
  if (bookmarks.tooLarge) return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMRequestTooLarge);
  PVRef<const PVArray> answer = QNCopyResolvedBookmarks(bookmarks.value.get(), QNBookmarkSearchDirectories());
  if (!answer) return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
  return ReplyWithValue(request.id, answer.get(), reply);
}

uint32_t HandleBookmark(TWorkerContext&, const TGMRequest& request, uint8_t* reply, TGMKeptRegionOrder*) {
  const uint32_t replyId = request.id + kGMReplyIdOffset;
  const TRequestValue bookmark = ResurrectRegion(request.regions[0], request.regionCounts[0]);
  if (bookmark.tooLarge) return GMBuildErrorReply(reply, replyId, kGMRequestTooLarge);
  if (bookmark.failed) return GMBuildErrorReply(reply, replyId, kGMMalformedRequest);
  PVRef<const void> answer = QNCopyResolvedBookmark(bookmark.value.get(), QNBookmarkSearchDirectories());
  if (PVGetTypeID(answer.get()) != PVURLGetTypeID()) {
    const PVIndex code = QNIsWorkerError(answer.get()) ? PVErrorGetCode(static_cast<const PVError*>(answer.get()))
                                                        : kGMErrorNotFound;
    return GMBuildErrorReply(reply, replyId, kGMFileErrorReplyBase + static_cast<int32_t>(code));
  }
  return QNBuildURLReply(request.id, static_cast<const PVURL*>(answer.get()), TGMRegion{}, reply);
}

// One handler per request id, from kGMGetRegistrationInfoForFontsRequestId on. A handler that
// answers with a URL string (14002, 14006) answers kGMAnswerTooLarge for one of more than
// kGMStringFieldMaxCount - 1 bytes, never cuts it.
constexpr TGMRequestHandler kHandlers[] = {
    HandleFonts,         // 14000
    HandleFont,          // 14001
    HandleRegistration,  // 14002
    HandleDomains,       // 14003
    HandleDirectory,     // 14004
    HandleBookmarks,     // 14005
    HandleBookmark,      // 14006
};
static_assert(std::size(kHandlers) == kGMResolveBookmarkRequestId - kGMGetRegistrationInfoForFontsRequestId + 1);

// The id a reply to message would carry, whatever else the message holds: the error reply of a
// request that failed its check still answers its id.
uint32_t ReplyIdOf(const uint8_t* message) {
  uint32_t id = 0;
  std::memcpy(&id, message + kGMIdOffset, sizeof id);
  return id + kGMReplyIdOffset;
}

}  // namespace

uint32_t QNHandleRequest(TWorkerContext& context, const uint8_t* message, uint8_t* reply, TGMKeptRegionOrder* order) {
  TGMKeptRegionOrder unused;
  TGMRequest request;
  uint32_t size = 0;
  if (GMParseRequest(message, static_cast<uint32_t>(PVVMPageSize()), &request) != 0) {
    size = GMBuildErrorReply(reply, ReplyIdOf(message), kGMMalformedRequest);
  } else {
    bool usable = true;
    for (uint32_t i = 0; i < request.regionCount; ++i) {
      const TGMRegion& region = request.regions[i];
      const bool absent = region.address == 0 && region.size == 0 && request.regionCounts[i] == 0;
      if (absent && request.id == kGMGetDomainInfoRequestId) continue;
      if (region.address == 0 || region.size == 0 || request.regionCounts[i] == 0 ||
          region.size > kGMMaxRequestRegionBytes) {
        usable = false;
      }
    }
    const TGMRequestHandler handler = kHandlers[request.id - kGMGetRegistrationInfoForFontsRequestId];
    try {
      size = usable ? handler(context, request, reply, order ? order : &unused)
                    : GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
    } catch (const TGMOutOfResources&) {
      size = GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMOutOfResources);
    } catch (const std::exception&) {
      // No memory or no thread for the answer: the worker goes on, the request is answered.
      size = GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMAnswerFailed);
    }
  }
  QNMarkRequestStage("cleanup");
  GMReleaseReceivedRegions(message);
  QNMarkRequestStage("request regions");
  return size;
}

uint32_t QNBuildURLReply(uint32_t requestId, const PVURL* url, TGMRegion region, uint8_t* reply) {
  char text[kGMStringFieldMaxCount + 1] = {};
  const PVIndex length = url ? PVURLGetBytes(url, nullptr, 0) : 0;
  const bool fits = url && length > 0 && length < PVIndex{kGMStringFieldMaxCount} &&
                    PVURLGetBytes(url, reinterpret_cast<uint8_t*>(text), length) == length &&
                    std::memchr(text, 0, static_cast<size_t>(length)) == nullptr;
  if (!fits) {
    PVVMDeallocate(region.address, region.size);
    return GMBuildErrorReply(reply, requestId + kGMReplyIdOffset, kGMAnswerTooLarge);
  }
  if (requestId == kGMResolveBookmarkRequestId) {
    PVVMDeallocate(region.address, region.size);
    return GMBuildBookmarkReply(reply, 0, text);
  }
  return GMBuildRegistrationReply(reply, text, region);
}
