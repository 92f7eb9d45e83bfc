#include "worker/request_handler.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/byte_order.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/grant_set.h"
#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"
#include "sandbox/consume_into_grant_set.h"
#include "sandbox/extensions.h"
#include "stream/stream_elements.h"
#include "worker/domain_answer.h"
#include "worker/parsing/worker_limits_testing.h"

namespace {

PVRef<const PVURL> URLOfLength(size_t length) {
  std::string text = "file:///";
  text.append(length - text.size(), 'a');
  return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<PVIndex>(text.size()), kPVStringEncodingUTF8,
                                      nullptr));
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
  for (const uint64_t size :
       {uint64_t{PVVMPageSize()}, uint64_t{kGMMaxRequestRegionBytes} + PVVMPageSize()}) {
    uint64_t address = 0;
    ASSERT_EQ(PVVMAllocate(&address, size, kPVVMFlagsRegion), kPVVMSuccess);
    alignas(8) uint8_t message[kGMRequestReceiveSize] = {};
    // 14003 with the flag 0 asks nothing of the pool: a blob of no record grants no directory,
    // and the answer is the empty dictionary once the checks pass.
    const uint32_t length =
        GMBuildScalarRequest(message, 1, 0, 0, TGMRegion{address, static_cast<uint32_t>(size)});
    pvbase::StoreHost(message + kGMSizeOffset, length);
    TWorkerContext context;
    alignas(8) uint8_t reply[kGMReplyBufferSize] = {};
    const uint32_t replySize = QNHandleRequest(context, message, reply);
    EXPECT_EQ(ErrorCode(reply, replySize),
              size > kGMMaxRequestRegionBytes ? kGMMalformedRequest : 0)
        << size;
    if (replySize == kGMRegionReplySize) {
      const TPVOutOfLineDescriptor answer = PVIPCLoadDescriptor(reply + kGMFirstDescriptorOffset);
      PVVMDeallocate(answer.address, answer.size);
    }
    EXPECT_FALSE(PVVMRegionFind(address, size, nullptr));
  }
}

// The descriptors' sizes as the transport delivers them: whole pages, the counts unchanged.
void ArrivedAsPages(uint8_t* message, uint32_t regions) {
  for (uint32_t i = 0; i < regions; ++i) {
    uint8_t* size =
        message + kGMFirstDescriptorOffset + i * kGMDescriptorSize + kGMDescriptorSizeOffset;
    pvbase::StoreHost(size,
                      static_cast<uint32_t>(PVVMRoundToPage(pvbase::LoadHost<uint32_t>(size))));
  }
}

// A value stream of an array that claims `claimed` elements and holds `present` empty strings.
std::vector<uint8_t> EmptyStringArray(uint32_t claimed, uint32_t present) {
  std::string bytes;
  TStreamElementWriter writer(bytes);
  writer.AppendArrayHeader(claimed);
  for (uint32_t i = 0; i < present; ++i) writer.AppendString("");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A request whose value passes the request limits is refused with kGMRequestTooLarge before its
// elements are read; one within them is answered. Limits lowered to 50 elements.
TEST(RequestHandler, AValuePastTheRequestLimitsIsRefusedAsTooLarge) {
  struct {
    const char* what;
    uint32_t id;
    uint32_t claimed, present;
    int32_t code;
  } const cases[] = {
      {"bookmarks: 50 elements", kGMResolveBookmarksRequestId, 50, 50, 0},
      {"bookmarks: 51 elements", kGMResolveBookmarksRequestId, 51, 51, kGMRequestTooLarge},
      {"bookmarks: 8 M claimed, 1 present", kGMResolveBookmarksRequestId, 8u << 20, 1,
       kGMRequestTooLarge},
      {"bookmark: 51 elements", kGMResolveBookmarkRequestId, 51, 51, kGMRequestTooLarge},
      {"files: 51 elements", kGMGetRegistrationInfoForFontsRequestId, 51, 51, kGMRequestTooLarge},
  };
  TRequestLimits lowered;
  lowered.maxElements = 50;
  QNSetRequestLimitsForTesting(lowered);
  for (const auto& c : cases) {
    const std::vector<uint8_t> stream = EmptyStringArray(c.claimed, c.present);
    const auto size = static_cast<uint32_t>(stream.size());
    auto region = [&](const void* bytes, uint32_t length) {
      uint64_t address = 0;
      EXPECT_EQ(PVVMAllocate(&address, length, kPVVMFlagsRegion), kPVVMSuccess);
      std::memcpy(reinterpret_cast<void*>(address), bytes, length);
      return TGMRegion{address, length};
    };
    alignas(8) uint8_t message[kGMRequestReceiveSize] = {};
    const TGMRegion value = region(stream.data(), size);
    const uint32_t noRecords = 0;
    const bool two = c.id == kGMGetRegistrationInfoForFontsRequestId;
    const uint32_t length = two ? GMBuildTwoRegionRequest(message, 1, value, region(&noRecords, 4))
                                : GMBuildOneRegionRequest(message, c.id, 1, value);
    pvbase::StoreHost(message + kGMSizeOffset, length);
    ArrivedAsPages(message, two ? 2 : 1);
    TWorkerContext context;  // no pool: a request that reached it would crash the test
    alignas(8) uint8_t reply[kGMReplyBufferSize] = {};
    const uint32_t replySize = QNHandleRequest(context, message, reply);
    EXPECT_EQ(ErrorCode(reply, replySize), c.code) << c.what;
    if (replySize == kGMRegionReplySize) {
      const TPVOutOfLineDescriptor answer = PVIPCLoadDescriptor(reply + kGMFirstDescriptorOffset);
      PVVMDeallocate(answer.address, answer.size);
    }
  }
  QNSetRequestLimitsForTesting(TRequestLimits{});
}

// The default limits: a stream whose counts claim more elements than its bytes could hold is
// refused however small, before anything is made.
TEST(RequestHandler, AClaimPastWhatTheStreamHoldsIsTooLargeUnderTheDefaultLimits) {
  for (const uint32_t claimed : {uint32_t{1000}, uint32_t{kGMMaxRequestElements + 1}}) {
    const std::vector<uint8_t> stream = EmptyStringArray(claimed, claimed > 1000 ? 2 : 1000);
    uint64_t address = 0;
    ASSERT_EQ(PVVMAllocate(&address, stream.size(), kPVVMFlagsRegion), kPVVMSuccess);
    std::memcpy(reinterpret_cast<void*>(address), stream.data(), stream.size());
    alignas(8) uint8_t message[kGMRequestReceiveSize] = {};
    const uint32_t length =
        GMBuildOneRegionRequest(message, kGMResolveBookmarksRequestId, 1,
                                TGMRegion{address, static_cast<uint32_t>(stream.size())});
    pvbase::StoreHost(message + kGMSizeOffset, length);
    ArrivedAsPages(message, 1);
    TWorkerContext context;
    alignas(8) uint8_t reply[kGMReplyBufferSize] = {};
    const uint32_t replySize = QNHandleRequest(context, message, reply);
    EXPECT_EQ(ErrorCode(reply, replySize), claimed > 1000 ? kGMRequestTooLarge : 0) << claimed;
    if (replySize == kGMRegionReplySize) {
      const TPVOutOfLineDescriptor answer = PVIPCLoadDescriptor(reply + kGMFirstDescriptorOffset);
      PVVMDeallocate(answer.address, answer.size);
    }
  }
}

// A user library directory of its own (XDG_DATA_HOME, restored afterwards) with a fonts folder,
// and the blob that grants it as a client grants it.
class TGrantedLibrary {
 public:
  TGrantedLibrary() : fLibrary(fRuntime.Path() + "/data"), fFonts(fLibrary + "/fonts") {
    std::filesystem::create_directories(fFonts);
    if (const char* old = std::getenv("XDG_DATA_HOME")) fOldDataHome = old;
    setenv("XDG_DATA_HOME", fLibrary.c_str(), 1);
    std::vector<PVRef<const PVURL>> urls;
    for (const std::string& path : {fLibrary, fLibrary + "/Fonts"}) {
      PVRef<const PVString> text = PVAdopt(PVStringCreateWithCString(path.c_str()));
      urls.push_back(PVAdopt(PVURLCreateWithFileSystemPath(text.get(), true)));
    }
    const void* elements[] = {urls[0].get(), urls[1].get()};
    PVRef<const PVArray> list = PVAdopt(PVArrayCreate(elements, 2, nullptr));
    PVData* blob = nullptr;
    if (QNIssueSandboxExtensionsForURLs(0, list.get(), &blob, false) && blob) {
      fBlob.assign(PVDataGetBytePtr(blob), PVDataGetBytePtr(blob) + PVDataGetLength(blob));
    }
    PVRelease(blob);
  }
  ~TGrantedLibrary() {
    if (fOldDataHome.empty()) {
      unsetenv("XDG_DATA_HOME");
    } else {
      setenv("XDG_DATA_HOME", fOldDataHome.c_str(), 1);
    }
  }

  const std::string& Fonts() const { return fFonts; }
  const std::vector<uint8_t>& Blob() const { return fBlob; }

  // The flag 0 answer's stream as the listing makes it now, for the blob.
  std::vector<uint8_t> ExpectedFileURLStream() const {
    TPVSandboxGrantSet grants;
    const auto count = static_cast<uint32_t>(fBlob.size());
    if (!QNConsumeSandboxExtensionsIntoGrantSet(fBlob.data(), count, grants)) return {};
    PVRef<PVData> stream = QNCopyDomainFileURLStream(
        grants, QNExtensionBlobPaths(fBlob.data(), count), kPVUserDomainMask);
    if (!stream) return {};
    return std::vector<uint8_t>(PVDataGetBytePtr(stream.get()),
                                PVDataGetBytePtr(stream.get()) + PVDataGetLength(stream.get()));
  }

 private:
  TPrivateRuntimeDirectory fRuntime;
  const std::string fLibrary, fFonts;
  std::string fOldDataHome;
  std::vector<uint8_t> fBlob;
};

// The reply to a flag 0 domain request for the user domain with blob, its region's bytes (to the
// end of its last page) and the region order it made.
std::vector<uint8_t> AskFileURLs(TWorkerContext& context, const std::vector<uint8_t>& blob,
                                 uint32_t* length, TKeptRegionOrder* order) {
  uint64_t address = 0;
  if (PVVMAllocateCopy(&address, blob.data(), blob.size()) != kPVVMSuccess) return {};
  alignas(8) uint8_t message[kGMRequestReceiveSize] = {};
  const uint32_t size =
      GMBuildScalarRequest(message, 1, kPVUserDomainMask, kGMDomainFileURLsOnly,
                           TGMRegion{address, static_cast<uint32_t>(blob.size())});
  pvbase::StoreHost(message + kGMSizeOffset, size);
  // As the transport delivers it: the region in whole pages, the count the blob's bytes.
  TPVOutOfLineDescriptor region = PVIPCLoadDescriptor(message + kGMFirstDescriptorOffset);
  region.size = static_cast<uint32_t>(PVVMRoundToPage(blob.size()));
  PVIPCStoreDescriptor(message + kGMFirstDescriptorOffset, region);
  alignas(8) uint8_t reply[kGMReplyBufferSize] = {};
  const uint32_t replySize = QNHandleRequest(context, message, reply, order);
  if (replySize != kGMRegionReplySize) {
    ADD_FAILURE() << "reply of " << replySize << " bytes, code " << std::hex
                  << ErrorCode(reply, replySize);
    return {};
  }
  const TPVOutOfLineDescriptor answer = PVIPCLoadDescriptor(reply + kGMFirstDescriptorOffset);
  *length = answer.size;
  const auto* bytes = reinterpret_cast<const uint8_t*>(answer.address);
  std::vector<uint8_t> whole(bytes, bytes + PVVMRoundToPage(answer.size));
  PVVMDeallocate(answer.address, answer.size);
  return whole;
}

// With kept regions, each reply of a request goes into the region kept since the last reply of
// the same request when the page count is the same, else into one made for it: either way its
// bytes are the answer's as it is now and the rest of the last page zeros, through an answer
// that grows past a page, shrinks within its pages and shrinks back.
TEST(RequestHandler, AKeptRegionCarriesOnlyTheReplyItIsTakenFor) {
  TGrantedLibrary library;
  ASSERT_FALSE(library.Blob().empty());
  std::filesystem::create_directories(library.Fonts() + "/folder");
  for (int i = 0; i < 40; ++i)
    std::ofstream(library.Fonts() + "/folder/font-" + std::to_string(i) + ".ttf") << "x";
  const std::string many = library.Fonts() + "/many";
  const std::string longName =
      library.Fonts() + "/folder/a-name-of-some-length-" + std::string(40, 'n') + ".otf";

  std::ofstream(longName) << "x";

  TKeptRegions kept(
      TKeptRegionRules{PVVMPageSize(), 64 * PVVMPageSize(), std::chrono::seconds(60)});
  TWorkerContext context;
  context.keptRegions = &kept;
  enum TShape { kFirst, kSame, kMorePages, kFewerBytesSamePages, kFewerPages };
  const struct {
    const char* label;
    TShape shape;
    void (*change)(const std::string& folder, const std::string& file);
  } steps[] = {
      {"first", kFirst, [](const std::string&, const std::string&) {}},
      {"again", kSame, [](const std::string&, const std::string&) {}},
      {"grown past a page", kMorePages,
       [](const std::string& folder, const std::string&) {
         std::filesystem::create_directories(folder);
         for (int i = 0; i < 60; ++i)
           std::ofstream(folder + "/added-font-file-" + std::to_string(i) + ".ttf") << "x";
       }},
      {"shrunk within its pages", kFewerBytesSamePages,
       [](const std::string&, const std::string& file) { std::filesystem::remove(file); }},
      {"shrunk back", kFewerPages,
       [](const std::string& folder, const std::string&) { std::filesystem::remove_all(folder); }},
  };
  uint32_t last = 0;
  for (const auto& step : steps) {
    step.change(many, longName);
    const std::vector<uint8_t> expected = library.ExpectedFileURLStream();
    ASSERT_FALSE(expected.empty()) << step.label;
    uint32_t length = 0;
    TKeptRegionOrder order;
    const std::vector<uint8_t> whole = AskFileURLs(context, library.Blob(), &length, &order);
    ASSERT_EQ(length, expected.size()) << step.label;
    ASSERT_GE(whole.size(), expected.size()) << step.label;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), whole.begin())) << step.label;
    EXPECT_TRUE(
        std::all_of(whole.begin() + expected.size(), whole.end(), [](uint8_t b) { return b == 0; }))
        << step.label << ": the rest of the last page";
    // The tree changes as the step says, or the step does not test what it is named for.
    const uint64_t pages = PVVMRoundToPage(length), lastPages = PVVMRoundToPage(last);
    switch (step.shape) {
      case kFirst: break;
      case kSame: EXPECT_EQ(length, last) << step.label; break;
      case kMorePages: EXPECT_GT(pages, lastPages) << step.label; break;
      case kFewerBytesSamePages:
        EXPECT_TRUE(length < last && pages == lastPages) << step.label;
        break;
      case kFewerPages: EXPECT_LT(pages, lastPages) << step.label; break;
    }
    last = length;
    // What the daemon does once the reply is sent: a region of its pages kept for the next one.
    EXPECT_EQ(order.bytes, pages) << step.label;
    kept.Order(order.key, order.bytes);
    kept.WaitUntilMade();
    EXPECT_EQ(kept.KeptBytes(), pages) << step.label;
  }
}

}  // namespace

namespace {

// A blob granting paths (directories), as a client issues it.
std::vector<uint8_t> BlobFor(const std::vector<std::string>& paths) {
  PVRef<PVArray> urls = PVAdopt(PVArrayCreateMutable(0, nullptr));
  for (const std::string& path : paths) {
    PVRef<const PVString> text = PVAdopt(PVStringCreateWithCString(path.c_str()));
    PVArrayAppendValue(
        urls.get(),
        PVRef<const PVURL>::Adopt(PVURLCreateWithFileSystemPath(text.get(), true)).get());
  }
  PVData* blob = nullptr;
  std::vector<uint8_t> bytes;
  if (QNIssueSandboxExtensionsForURLs(0, urls.get(), &blob, false) && blob) {
    bytes.assign(PVDataGetBytePtr(blob), PVDataGetBytePtr(blob) + PVDataGetLength(blob));
  }
  PVRelease(blob);
  return bytes;
}

// The key a domain reply's length and kept region are remembered by is a digest: the same for
// the same request, another for other grants, and short however many paths the blob grants.
TEST(RequestHandler, AReplyIsRememberedByADigestOfWhatItsRequestNamed) {
  TGrantedLibrary library;
  ASSERT_FALSE(library.Blob().empty());
  const std::string data = std::filesystem::path(library.Fonts()).parent_path().string();
  std::vector<std::string> paths = {data, data + "/Fonts"};
  const std::vector<uint8_t> plain = BlobFor(paths);
  for (int i = 0; i < 500; ++i)
    paths.push_back(data + "/elsewhere/" + std::to_string(i) + std::string(200, 'p'));
  const std::vector<uint8_t> many = BlobFor(paths);
  ASSERT_GT(many.size(), 100000u);

  TKeptRegions kept;
  TWorkerContext context;
  context.keptRegions = &kept;
  std::vector<std::string> keys;
  for (const std::vector<uint8_t>* blob : {&plain, &plain, &many}) {
    uint32_t length = 0;
    TKeptRegionOrder order;
    AskFileURLs(context, *blob, &length, &order);
    EXPECT_LE(order.key.size(), 100u);
    keys.push_back(order.key);
  }
  ASSERT_FALSE(keys[0].empty());
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[0], keys[2]);
}

}  // namespace
