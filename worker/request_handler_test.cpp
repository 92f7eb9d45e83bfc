/*
 * Checks two promises of the request handler: what it answers, and what becomes of the VM region
 * that came with the request. One test calls the URL reply builder directly, the other sends a
 * whole message through QNHandleRequest; both allocate real pages and afterwards ask
 * PVVMRegionFind whether they are still there. An error reply is told apart by its size.
 */
#include "worker/request_handler.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/byte_order.h"
#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"

namespace {

// length counts the 8 characters of the prefix and must be at least 8, or the unsigned subtraction
// wraps. A length of 2047 appends 2039 letters.
PVRef<const PVURL> URLOfLength(size_t length) {
  std::string text = "file:///";
  text.append(length - text.size(), 'a');
  return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<PVIndex>(text.size()),
                                      kPVStringEncodingUTF8, nullptr));
}

// Gives 0 for a reply whose size is not that of an error, so an expected code of 0 means an
// ordinary reply.
int32_t ErrorCode(const uint8_t* reply, uint32_t size) {
  if (size != kGMErrorReplySize) return 0;
  return pvbase::LoadHost<int32_t>(reply + kGMErrorReplyCodeOffset);
}

// A URL that would be cut is refused whole, for both requests that answer with one.
TEST(RequestHandler, AURLReplyIsNeverCut) {
  struct {
    uint32_t id;
    size_t length;
    int32_t code;
  } const cases[] = {
      {kGMGetORVRegistrationInfoForFontRequestId, 2047, 0},
      {kGMGetORVRegistrationInfoForFontRequestId, 2048, kGMAnswerTooLarge},
      {kGMResolveBookmarkRequestId, 2047, 0},
      {kGMResolveBookmarkRequestId, 5000, kGMAnswerTooLarge},
  };
  for (const auto& c : cases) {
    uint64_t address = 0;
    ASSERT_EQ(PVVMAllocate(&address, PVVMPageSize(), kPVVMFlagsRegion), kPVVMSuccess);
    const TGMRegion region{address, static_cast<uint32_t>(PVVMPageSize())};
    alignas(8) uint8_t reply[kGMReplyBufferSize] = {};
    const uint32_t size = QNBuildURLReply(c.id, URLOfLength(c.length).get(), region, reply);
    EXPECT_EQ(pvbase::LoadHost<uint32_t>(reply + kGMIdOffset), c.id + kGMReplyIdOffset);
    EXPECT_EQ(ErrorCode(reply, size), c.code) << c.length;
    if (c.code != 0) {
      EXPECT_FALSE(PVVMRegionFind(address, region.size, nullptr)) << "the region is released";
    } else if (c.id == kGMGetORVRegistrationInfoForFontRequestId) {
      EXPECT_EQ(size, kGMRegistrationReplyBaseSize + kGMStringFieldMaxCount);
      // The count, stored just before the string, is one more than the URL's 2047 characters.
      EXPECT_EQ(pvbase::LoadHost<uint32_t>(reply + kGMRegistrationReplyStringOffset - 4), 2048u);
      // Only this successful case leaves the region allocated, so the test gives it back itself.
      PVVMDeallocate(address, region.size);
    } else {
      EXPECT_EQ(size, kGMBookmarkReplyBaseSize + kGMStringFieldMaxCount);
      EXPECT_FALSE(PVVMRegionFind(address, region.size, nullptr));
    }
  }
}

// A region past the cap is refused before anything reads it, and released.
TEST(RequestHandler, ARegionPastTheCapIsAMalformedRequest) {
  // The single page shows the same message passing the checks, so the refusal of the second size
  // comes from the size alone.
  for (const uint64_t size : {uint64_t{PVVMPageSize()}, uint64_t{kGMMaxRequestRegionBytes} + PVVMPageSize()}) {
    uint64_t address = 0;
    ASSERT_EQ(PVVMAllocate(&address, size, kPVVMFlagsRegion), kPVVMSuccess);
    alignas(8) uint8_t message[kGMRequestReceiveSize] = {};
    // 14003 asks nothing of the pool: its handler answers "not served" once the checks pass.
    const uint32_t length =
        GMBuildScalarRequest(message, 1, 0, 0, TGMRegion{address, static_cast<uint32_t>(size)});
    pvbase::StoreHost(message + kGMSizeOffset, length);
    TWorkerContext context;
    alignas(8) uint8_t reply[kGMReplyBufferSize] = {};
    const uint32_t replySize = QNHandleRequest(context, message, reply);
    EXPECT_EQ(ErrorCode(reply, replySize), size > kGMMaxRequestRegionBytes ? kGMMalformedRequest : kGMRequestNotServed)
        << size;
    EXPECT_FALSE(PVVMRegionFind(address, size, nullptr));
  }
}

}  // namespace
