// Arbitrary requests through the worker's request handler, in-process, as the transport would
// deliver them: the input's first two bytes are the message's length, then the message, then the
// bytes of its regions. Each out-of-line descriptor of the message gets a region of its stated
// size (at most kMaxFuzzRegionPages pages; 0 gives none) filled from the rest of the input, and
// its address and mapped size are written in, as the transport writes them.
//
// Promises checked: the reply is an error reply (36 bytes, a nonzero code of the worker's own)
// or a region reply (56 bytes) whose region holds a value stream; the reply answers the
// request's id; every region the request carried is gone afterwards.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/base/byte_order.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"
#include "stream/resurrect_context.h"
#include "worker/registration_answer.h"
#include "worker/request_handler.h"
#include "worker/parsing/worker_errors.h"

namespace {

constexpr uint32_t kMaxFuzzRegionPages = 4;

struct TFuzzWorker {
  std::unique_ptr<TParserPool> pool;
  TWorkerContext context;
  TFuzzWorker() {
    TParserPoolOptions options;
    options.parsers = 1;
    options.parserExecutable = GM_PARSER_EXECUTABLE;
    std::string error;
    pool = TParserPool::Create(options, &error);
    Require(pool != nullptr, "the parser pool starts");
    context.pool = pool.get();
  }
};

TFuzzWorker& Worker() {
  // Tokens verify under a key of the target's own. The directory is a static of its own, made
  // before the worker and removed at exit: the worker is never destroyed (its parsers end when
  // the end of the process closes their channels).
  static TPrivateRuntimeDirectory runtime;
  static TFuzzWorker* worker = new TFuzzWorker;
  return *worker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  TFuzzWorker& worker = Worker();
  const uint32_t stated = pvbase::LoadHost<uint16_t>(data);
  const size_t available = size - 2;
  uint32_t length = stated < available ? stated : static_cast<uint32_t>(available);
  if (length > kGMMaxRequestSize) length = kGMMaxRequestSize;
  length &= ~uint32_t{3};
  if (length < kGMHeaderSize) return 0;  // the transport delivers no shorter message
  // Exactly the worker's receive buffer, on the heap so that a read past it is seen.
  std::vector<uint8_t> message(kGMRequestReceiveSize, 0);
  std::memcpy(message.data(), data + 2, length);
  pvbase::StoreHost(message.data() + kGMSizeOffset, length);
  const uint8_t* rest = data + 2 + length;
  size_t restSize = size - 2 - length;

  // The regions, as the transport maps them.
  std::vector<TPVOutOfLineDescriptor> given;
  const uint32_t bits = pvbase::LoadHost<uint32_t>(message.data() + kGMBitsOffset);
  if ((bits & kGMComplexBit) && length >= kGMFirstDescriptorOffset) {
    const uint32_t count = pvbase::LoadHost<uint32_t>(message.data() + kGMDescriptorCountOffset);
    for (uint32_t i = 0; i < count && i < kPVMsgMaxDescriptors; ++i) {
      const uint32_t at = kGMFirstDescriptorOffset + i * kGMDescriptorSize;
      if (at + kGMDescriptorSize > length) break;
      TPVOutOfLineDescriptor d = PVIPCLoadDescriptor(message.data() + at);
      d.address = 0;
      uint64_t bytes = PVVMRoundToPage(d.size);
      if (bytes > kMaxFuzzRegionPages * PVVMPageSize())
        bytes = kMaxFuzzRegionPages * PVVMPageSize();
      if (d.type != kPVMsgOutOfLineDescriptor) bytes = 0;
      if (bytes != 0 && PVVMAllocate(&d.address, bytes, kPVVMFlagsRegion) == kPVVMSuccess) {
        const size_t copied = restSize < bytes ? restSize : static_cast<size_t>(bytes);
        std::memcpy(reinterpret_cast<void*>(d.address), rest, copied);
        rest += copied;
        restSize -= copied;
      } else {
        bytes = 0;
        d.address = 0;
      }
      d.size = static_cast<uint32_t>(bytes);
      PVIPCStoreDescriptor(message.data() + at, d);
      given.push_back(d);
    }
  }

  std::vector<uint8_t> reply(kGMReplyBufferSize, 0);
  const uint32_t replySize = QNHandleRequest(worker.context, message.data(), reply.data());
  for (const TPVOutOfLineDescriptor& d : given) {
    if (d.address)
      Require(!PVVMRegionFind(d.address, d.size, nullptr), "every request region is released");
  }
  const uint32_t id = pvbase::LoadHost<uint32_t>(message.data() + kGMIdOffset);
  Require(pvbase::LoadHost<uint32_t>(reply.data() + kGMIdOffset) == id + kGMReplyIdOffset,
          "the reply answers the id");
  if (replySize == kGMErrorReplySize) {
    const int32_t code = pvbase::LoadHost<int32_t>(reply.data() + kGMErrorReplyCodeOffset);
    const bool fileCode =
        code > kGMFileErrorReplyBase && code <= kGMFileErrorReplyBase + kGMErrorInvalid;
    Require(code == kGMMalformedRequest || code == kGMAnswerTooLarge || code == kGMAnswerFailed ||
                code == kGMRequestTooLarge || code == kGMOutOfResources || fileCode,
            "an error reply carries a code of the worker's");
  } else if (id == kGMResolveBookmarkRequestId) {
    Require(replySize >= kGMBookmarkReplyBaseSize &&
                replySize <= kGMBookmarkReplyReceiveSize - kGMTrailerSize,
            "a bookmark reply holds its URL");
  } else if (id == kGMGetORVRegistrationInfoForFontRequestId) {
    Require(replySize >= kGMRegistrationReplyBaseSize &&
                replySize <= kGMRegistrationReplyReceiveSize - kGMTrailerSize,
            "a registration reply holds its URL");
    const TPVOutOfLineDescriptor d = PVIPCLoadDescriptor(reply.data() + kGMFirstDescriptorOffset);
    if (d.address != 0) PVVMDeallocate(d.address, d.size);
  } else {
    Require(replySize == kGMRegionReplySize, "a reply is an error reply or a region reply");
    const TPVOutOfLineDescriptor d = PVIPCLoadDescriptor(reply.data() + kGMFirstDescriptorOffset);
    const uint32_t count = pvbase::LoadHost<uint32_t>(reply.data() + kGMRegionReplyCountOffset);
    Require(d.address != 0 && count != 0, "a region reply has its region");
    TPVResurrectContext context(d.address, count);
    PVRelease(context.Resurrect());
    Require(!context.HasFailed(), "the answer resurrects");
    PVVMDeallocate(d.address, count);
  }
  return 0;
}
