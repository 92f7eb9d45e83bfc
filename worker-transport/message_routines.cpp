// The seven routines: one exchange, seven layouts, three kinds of reply check.
#include "worker-transport/message_routines.h"

#include <atomic>

#include "platform/base/byte_order.h"
#include "worker-transport/message_format.h"
#include "worker-transport/message_routines_internal.h"

namespace {

// The call through which Exchange sends, replaceable by tests. Exchange loads it with relaxed
// order, so swapping the pointer does not by itself make other data written by the swapping thread
// visible to a sender.
std::atomic<TGMSendAndReceive> sSendAndReceive{PVIPCMessage};

// Holds the request and then the reply that overwrites it, so it must be large enough for any
// receive size passed to Exchange. It starts uninitialised; the builders fill what is sent.
struct TMessage {
  alignas(8) uint8_t bytes[kGMMessageBufferSize];
};

// The codes of a request that was not sent because of the request itself: the reply port was
// never used and stays good.
bool NotSentForTheRequest(int32_t code) {
  // A code missing from this list counts as one that may have used the port, so Exchange destroys
  // the port instead of reusing it.
  return code == kPVIPCSendInvalidData || code == kPVIPCSendInvalidDestination ||
         code == kPVIPCSendInvalidHeader;
}

// One exchange: sends the request the buffer holds and checks what comes back with check.
// Every path past the send leaves the reply port as the rules of message_routines.h say and
// nothing of a refused reply behind.
template <typename TCheck>
int32_t Exchange(TMessage& message, uint32_t sendSize, uint32_t receiveSize, TCheck check) {
  // The builders are given only the server port, so the reply port is written into the finished
  // request here. It must be in place before the call, which also receives on that same port.
  const PVPortName replyPort = PVIPCReplyPortGet();
  pvbase::StoreHost(message.bytes + kGMLocalPortOffset, replyPort);
  const int32_t sent = sSendAndReceive.load(std::memory_order_relaxed)(
      message.bytes, kPVIPCSendMsg | kPVIPCReceiveMsg, sendSize, receiveSize, replyPort, 0,
      kPVPortNull);
  // Send and receive are one call, so this result covers a failure of either half. No reply is
  // read from the buffer on this path, and no regions are released.
  if (sent != 0) {
    if (NotSentForTheRequest(sent)) {
      PVIPCReplyPortHandBack(replyPort);
    } else {
      PVIPCReplyPortDestroy(replyPort);
    }
    return sent;
  }
  const int32_t status = check(message.bytes);
  // Any nonzero status ends here, including a code the server itself reported. Regions that
  // arrived must be released now, as the caller gets no address to release them by. The port
  // survives a server's code and kServerDied.
  if (status != 0) {
    GMReleaseReceivedRegions(message.bytes);
    // The real answer may still come to this port and be taken for the next request's.
    if (status == kReplyTypeError || status == kReplyMismatch) PVIPCReplyPortDestroy(replyPort);
  }
  return status;
}

// An accepted reply whose count is 0 holds nothing of the answer in its region: the region is
// released here and no region is handed on, for an owner of a count of 0 releases nothing.
void KeepAnswer(const TMessage& message, TGMRegion& region) {
  // Three cases: a nonzero size is kept, an address of 0 has nothing to release, and an address
  // with size 0 is released and cleared, so the caller receives 0 and 0. The message must still
  // hold the reply, because the release works from its descriptors, not from region.
  if (region.size != 0 || region.address == 0) return;
  GMReleaseReceivedRegions(message.bytes);
  region.address = 0;
}

// Region-reply routines: the check, then the out-parameters.
int32_t ExchangeForRegion(TMessage& message, uint32_t sendSize, uint32_t requestId,
                          uint64_t* replyAddress, uint32_t* replySize) {
  TGMRegion region;
  const int32_t status =
      Exchange(message, sendSize, kGMRegionReplyReceiveSize, [&](const uint8_t* reply) {
        // The expected reply id follows from the request id, for example 14004 gives 14104. That
        // lets the region routines share this one function.
        return GMCheckRegionReply(reply, requestId + kGMReplyIdOffset, &region);
      });
  if (status == 0) {
    // Has to come before the out-parameters are written, since it may clear the address. On any
    // failure the out-parameters keep the caller's values.
    KeepAnswer(message, region);
    *replyAddress = region.address;
    *replySize = region.size;
  }
  return status;
}

}  // namespace

// Returns the call that was in place so that a test can put it back; null selects PVIPCMessage
// again.
TGMSendAndReceive GMSetSendAndReceiveForTesting(TGMSendAndReceive call) {
  return sSendAndReceive.exchange(call != nullptr ? call : PVIPCMessage);
}

int32_t GMSendGetRegistrationInfoForFontsSandboxed(PVPortName serverPort, uint64_t valueAddress,
                                                   uint32_t valueSize, uint64_t extensionAddress,
                                                   uint32_t extensionSize, uint64_t* replyAddress,
                                                   uint32_t* replySize) {
  // The value region goes first and the extension region second, in the descriptors and in the
  // sizes at the end alike.
  TMessage message;
  const uint32_t size =
      GMBuildTwoRegionRequest(message.bytes, serverPort, TGMRegion{valueAddress, valueSize},
                              TGMRegion{extensionAddress, extensionSize});
  return ExchangeForRegion(message, size, kGMGetRegistrationInfoForFontsRequestId, replyAddress,
                           replySize);
}

int32_t GMSendGetRegistrationInfoForFontSandboxed(PVPortName serverPort, const char* url,
                                                  uint64_t extensionAddress, uint32_t extensionSize,
                                                  uint64_t* replyAddress, uint32_t* replySize) {
  TMessage message;
  // A null url is sent as the empty string, and a url longer than 2047 bytes is cut by the builder
  // without an error code.
  const uint32_t size =
      GMBuildStringRequest(message.bytes, kGMGetRegistrationInfoForFontRequestId, serverPort, url,
                           TGMRegion{extensionAddress, extensionSize});
  return ExchangeForRegion(message, size, kGMGetRegistrationInfoForFontRequestId, replyAddress,
                           replySize);
}

int32_t GMSendGetORVRegistrationInfoForFonttSandboxed(PVPortName serverPort, const char* url,
                                                      uint64_t extensionAddress,
                                                      uint32_t extensionSize, uint32_t option,
                                                      char* returnedURL, uint64_t* replyAddress,
                                                      uint32_t* replySize) {
  TMessage message;
  const uint32_t size = GMBuildStringAndOptionRequest(
      message.bytes, kGMGetORVRegistrationInfoForFontRequestId, serverPort, url,
      TGMRegion{extensionAddress, extensionSize}, option);
  // The reply carries a URL as well as a region, so this routine runs Exchange itself. returnedURL
  // needs room for 2048 bytes, 2047 of text and the zero, and stays untouched unless the status is
  // 0.
  TGMRegion region;
  const int32_t status = Exchange(
      message, size, kGMRegistrationReplyReceiveSize,
      [&](const uint8_t* reply) { return GMCheckRegistrationReply(reply, returnedURL, &region); });
  if (status == 0) {
    KeepAnswer(message, region);
    *replyAddress = region.address;
    *replySize = region.size;
  }
  return status;
}

int32_t GMSendGetDomainInfoSandboxed(PVPortName serverPort, uint32_t domainMask, uint32_t flag,
                                     uint64_t extensionAddress, uint32_t extensionSize,
                                     uint64_t* replyAddress, uint32_t* replySize) {
  TMessage message;
  const uint32_t size = GMBuildScalarRequest(message.bytes, serverPort, domainMask, flag,
                                             TGMRegion{extensionAddress, extensionSize});
  // The id given here must belong to the layout built above, because it decides only which reply
  // is accepted; the request already carries its own.
  return ExchangeForRegion(message, size, kGMGetDomainInfoRequestId, replyAddress, replySize);
}

int32_t GMSendGetDirectoryInfoSandboxed(PVPortName serverPort, const char* url,
                                        uint64_t extensionAddress, uint32_t extensionSize,
                                        uint64_t* replyAddress, uint32_t* replySize) {
  TMessage message;
  // Same layout as the request for a single font; only the id tells the server which answer is
  // wanted.
  const uint32_t size =
      GMBuildStringRequest(message.bytes, kGMGetDirectoryInfoRequestId, serverPort, url,
                           TGMRegion{extensionAddress, extensionSize});
  return ExchangeForRegion(message, size, kGMGetDirectoryInfoRequestId, replyAddress, replySize);
}

int32_t GMSendResolveBookmarks(PVPortName serverPort, uint64_t valueAddress, uint32_t valueSize,
                               uint64_t* replyAddress, uint32_t* replySize) {
  TMessage message;
  const uint32_t size = GMBuildOneRegionRequest(message.bytes, kGMResolveBookmarksRequestId,
                                                serverPort, TGMRegion{valueAddress, valueSize});
  return ExchangeForRegion(message, size, kGMResolveBookmarksRequestId, replyAddress, replySize);
}

int32_t GMSendResolveBookmark(PVPortName serverPort, uint64_t valueAddress, uint32_t valueSize,
                              char* resolvedURL) {
  TMessage message;
  const uint32_t size = GMBuildOneRegionRequest(message.bytes, kGMResolveBookmarkRequestId,
                                                serverPort, TGMRegion{valueAddress, valueSize});
  // The answer is a string inside the message, so there is no region to keep or hand on and the
  // status is returned directly. resolvedURL needs 2048 bytes and is written only when the status
  // is 0.
  return Exchange(message, size, kGMBookmarkReplyReceiveSize,
                  [&](const uint8_t* reply) { return GMCheckBookmarkReply(reply, resolvedURL); });
}
