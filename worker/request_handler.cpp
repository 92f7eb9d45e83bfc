#include "worker/request_handler.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "platform/base/bounded_reader.h"
#include "platform/sandbox/grant_set.h"
#include "platform/vm/vm.h"
#include "sandbox/consume_into_grant_set.h"
#include "stream/resurrect_context.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker/bookmark_resolution.h"
#include "worker/domain_answer.h"
#include "worker/error_replies.h"
#include "worker/font_answers.h"
#include "worker/file_urls.h"
#include "worker/registration_answer.h"
#include "worker/parsing/worker_limits.h"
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
  if (!QNConsumeSandboxExtensionsIntoGrantSet(reinterpret_cast<const uint8_t*>(region.address),
                                              count, grants)) {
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
  return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(request.string),
                                      static_cast<PVIndex>(length), kPVStringEncodingUTF8,
                                      nullptr));
}

uint32_t HandleFonts(TWorkerContext& context, const TGMRequest& request, uint8_t* reply,
                     TKeptRegionOrder*) {
  const TRequestValue urls = ResurrectRegion(request.regions[0], request.regionCounts[0]);
  if (urls.tooLarge)
    return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMRequestTooLarge);
  if (!urls.value)
    return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
  const TPVSandboxGrantSet grants = ConsumeGrants(request.regions[1], request.regionCounts[1]);
  PVRef<const PVDictionary> answer = QNCopyFontsAnswer(*context.pool, grants, urls.value.get());
  if (!answer) return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
  return QNReplyWithValue(request.id, answer.get(), reply);
}

uint32_t HandleFont(TWorkerContext& context, const TGMRequest& request, uint8_t* reply,
                    TKeptRegionOrder*) {
  PVRef<const PVURL> url = RequestURL(request);
  if (!url) return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
  const TPVSandboxGrantSet grants = ConsumeGrants(request.regions[0], request.regionCounts[0]);
  PVRef<const void> answer = QNCopyFontAnswer(*context.pool, grants, url.get());
  return QNReplyWithValue(request.id, answer.get(), reply);
}

uint32_t HandleDirectory(TWorkerContext& context, const TGMRequest& request, uint8_t* reply,
                         TKeptRegionOrder* order) {
  PVRef<const PVURL> url = RequestURL(request);
  if (!url) return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
  const TPVSandboxGrantSet grants = ConsumeGrants(request.regions[0], request.regionCounts[0]);
  TRegionAhead region(context.keptRegions, QNReplyKey(request, {}), order);
  auto parts = std::make_shared<TSplicedReply>();
  parts->answer = QNCopyDirectoryAnswer(*context.pool, grants, url.get(), &parts->spliced);
  const uint32_t size = QNReplyWithSplicedValue(request.id, *parts, region, reply);
  order->held = std::move(parts);
  return size;
}

uint32_t HandleRegistration(TWorkerContext& context, const TGMRequest& request, uint8_t* reply,
                            TKeptRegionOrder*) {
  const uint32_t replyId = request.id + kGMReplyIdOffset;
  PVRef<const PVURL> url = RequestURL(request);
  if (!url) return GMBuildErrorReply(reply, replyId, kGMMalformedRequest);
  const TPVSandboxGrantSet grants = ConsumeGrants(request.regions[0], request.regionCounts[0]);
  const TRegistration registration =
      QNRegisterFont(*context.pool, grants, url.get(), request.option);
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
                       TKeptRegionOrder* order) {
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
  TRegionAhead region(context.keptRegions, QNReplyKey(request, granted), order);
  QNMarkRequestStage("claim");
  if (request.flag == kGMDomainFileURLsOnly) {
    PVRef<PVData> stream = QNCopyDomainFileURLStream(grants, granted, request.mask);
    return QNReplyWithStream(request.id, stream.get(), region, reply);
  }
  auto parts = std::make_shared<TSplicedReply>();
  parts->answer = PVRef<const void>::Adopt(
      QNCopyDomainAnswer(context.pool, grants, granted, request.mask, true, &parts->spliced)
          .release());
  const uint32_t size = QNReplyWithSplicedValue(request.id, *parts, region, reply);
  order->held = std::move(parts);
  return size;
}

uint32_t HandleBookmarks(TWorkerContext&, const TGMRequest& request, uint8_t* reply,
                         TKeptRegionOrder*) {
  const TRequestValue bookmarks = ResurrectRegion(request.regions[0], request.regionCounts[0]);
  if (bookmarks.tooLarge)
    return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMRequestTooLarge);
  PVRef<const PVArray> answer =
      QNCopyResolvedBookmarks(bookmarks.value.get(), QNBookmarkSearchDirectories());
  if (!answer) return GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
  return QNReplyWithValue(request.id, answer.get(), reply);
}

uint32_t HandleBookmark(TWorkerContext&, const TGMRequest& request, uint8_t* reply,
                        TKeptRegionOrder*) {
  const uint32_t replyId = request.id + kGMReplyIdOffset;
  const TRequestValue bookmark = ResurrectRegion(request.regions[0], request.regionCounts[0]);
  if (bookmark.tooLarge) return GMBuildErrorReply(reply, replyId, kGMRequestTooLarge);
  if (bookmark.failed) return GMBuildErrorReply(reply, replyId, kGMMalformedRequest);
  PVRef<const void> answer =
      QNCopyResolvedBookmark(bookmark.value.get(), QNBookmarkSearchDirectories());
  if (PVGetTypeID(answer.get()) != PVURLGetTypeID()) {
    const PVIndex code = QNIsWorkerError(answer.get())
                             ? PVErrorGetCode(static_cast<const PVError*>(answer.get()))
                             : kGMErrorNotFound;
    return GMBuildErrorReply(reply, replyId, kGMFileErrorReplyBase + static_cast<int32_t>(code));
  }
  return QNBuildURLReply(request.id, static_cast<const PVURL*>(answer.get()), TGMRegion{}, reply);
}

// One handler per request id, from kGMGetRegistrationInfoForFontsRequestId on. A handler that
// answers with a URL string (14002, 14006) answers kGMAnswerTooLarge for one of more than
// kGMStringFieldMaxCount - 1 bytes, never cuts it.
constexpr TRequestHandler kHandlers[] = {
    HandleFonts,         // 14000
    HandleFont,          // 14001
    HandleRegistration,  // 14002
    HandleDomains,       // 14003
    HandleDirectory,     // 14004
    HandleBookmarks,     // 14005
    HandleBookmark,      // 14006
};
static_assert(std::size(kHandlers) ==
              kGMResolveBookmarkRequestId - kGMGetRegistrationInfoForFontsRequestId + 1);

// The id a reply to message would carry, whatever else the message holds: the error reply of a
// request that failed its check still answers its id.
uint32_t ReplyIdOf(const uint8_t* message) {
  uint32_t id = 0;
  const bool read = pvbase::TBoundedReader(message, kGMHeaderSize).ReadAt(kGMIdOffset, id);
  return read ? id + kGMReplyIdOffset : kGMReplyIdOffset;  // a received message holds a header
}

}  // namespace

uint32_t QNHandleRequest(TWorkerContext& context, const uint8_t* message, uint8_t* reply,
                         TKeptRegionOrder* order) {
  TKeptRegionOrder unused;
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
    const TRequestHandler handler = kHandlers[request.id - kGMGetRegistrationInfoForFontsRequestId];
    try {
      size = usable ? handler(context, request, reply, order ? order : &unused)
                    : GMBuildErrorReply(reply, request.id + kGMReplyIdOffset, kGMMalformedRequest);
    } catch (const TOutOfResources&) {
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
