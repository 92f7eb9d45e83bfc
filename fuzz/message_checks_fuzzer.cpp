// Arbitrary bytes as a received message, through every check of the worker messages: the
// client's three reply checks and the worker's request parser.
//
// The transport writes a received message's size word (the bytes that arrived) and its
// descriptors' sizes; here the size word is the input's length and the descriptors are taken
// as they come, so the checks see sizes and counts in any combination. Whatever a check
// accepts must be consistent: a region's count lies within its size, a string ends within its
// field, a parsed request's fields lie inside the message.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/base/byte_order.h"
#include "worker-transport/message_format.h"

namespace {

constexpr uint32_t kPage = 4096;

bool RegionConsistent(const TGMRegion& region, const uint8_t* message) {
  const auto mapped =
      pvbase::LoadHost<uint32_t>(message + kGMFirstDescriptorOffset + kGMDescriptorSizeOffset);
  return region.size <= mapped && (region.address == 0) == (mapped == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the buffer the routines receive into, on the heap so that a read past it is seen.
  std::vector<uint8_t> buffer(kGMMessageBufferSize, 0xEE);
  const auto length = static_cast<uint32_t>(size < buffer.size() ? size : buffer.size());
  if (length < kGMHeaderSize) return 0;  // the transport delivers no shorter message
  std::memcpy(buffer.data(), data, length);
  pvbase::StoreHost(buffer.data() + kGMSizeOffset, length & ~uint32_t{3});
  const uint8_t* message = buffer.data();

  const uint32_t replyId = pvbase::LoadHost<uint32_t>(message + kGMIdOffset);
  TGMRegion region;
  if (GMCheckRegionReply(message, replyId, &region) == 0) {
    Require(RegionConsistent(region, message), "region reply: count and region agree");
  }
  std::vector<char> url(kGMStringFieldMaxCount, 'x');
  if (GMCheckRegistrationReply(message, url.data(), &region) == 0) {
    Require(RegionConsistent(region, message), "registration reply: count and region agree");
    Require(std::memchr(url.data(), 0, url.size()) != nullptr,
            "registration reply: the URL ends in its buffer");
  }
  std::fill(url.begin(), url.end(), 'x');
  if (GMCheckBookmarkReply(message, url.data()) == 0) {
    Require(std::memchr(url.data(), 0, url.size()) != nullptr,
            "bookmark reply: the URL ends in its buffer");
  }
  TGMRequest request;
  if (GMParseRequest(message, kPage, &request) == 0) {
    Require(request.regionCount >= 1 && request.regionCount <= 2, "request: one or two regions");
    if (request.string != nullptr) {
      const auto* start = reinterpret_cast<const uint8_t*>(request.string);
      Require(start >= message && start < message + length, "request: the string starts inside");
      Require(std::memchr(start, 0, static_cast<size_t>(message + length - start)) != nullptr,
              "request: the string ends inside");
    }
  }
  return 0;
}
