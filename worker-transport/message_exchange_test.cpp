// The routines over the real transport, against a scripted peer: every reply check with the
// reply as a peer sends it, what becomes of the regions both ways, the reply-port rules, and
// several threads on one service.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/vm/vm_region.h"
#include "worker-transport/message_format.h"
#include "worker-transport/message_routines.h"
#include "worker-transport/out_of_line_regions.h"
#include "worker-transport/scripted_peer_test_support.h"

namespace {

using transport_test::MappedMemfdRegions;
using transport_test::PeerRegion;
using transport_test::TPeerAnswer;
using transport_test::TPeerRequest;
using transport_test::TScriptedPeer;

// The first word of a request region, and of the reply regions whose content is compared, so that
// a region arriving with other content shows.
constexpr uint32_t kPattern = 0x5EED1234;
// Above the layer's pooled size, so that a region travels as a mapping and a leaked one stays
// visible in /proc/self/maps.
constexpr uint32_t kLarge = 256 * 1024;

// Handing the port straight back leaves it for the thread's next call, so reading its name changes
// nothing. Names taken before and after a routine tell whether the routine kept the port or gave
// it up.
PVPortName CurrentReplyPort() {
  const PVPortName port = PVIPCReplyPortGet();
  PVIPCReplyPortHandBack(port);
  return port;
}

// Replies a peer sends. Each builds its reply with the builders and then spoils what the case
// is about; the reply's id is the request's + 100 unless a case says otherwise.
using TBuild = std::function<void(const TPeerRequest&, TPeerAnswer&)>;

// The region's size and the count are set apart, so that a case can make them disagree. The
// builder is told only the count; the descriptor's size word, 12 bytes into it, is then written
// with the real size. With 8192 and 5000 the peer sends 8192 bytes, of which 5000 are the answer.
void RegionReply(TPeerAnswer& a, uint32_t id, uint64_t regionSize, uint32_t count) {
  a.size = GMBuildRegionReply(a.bytes, id, TGMRegion{PeerRegion(regionSize, kPattern), count});
  pvbase::StoreHost(a.bytes + kGMFirstDescriptorOffset + 12, static_cast<uint32_t>(regionSize));
}

void SetWord(TPeerAnswer& a, uint32_t offset, uint32_t value) {
  pvbase::StoreHost(a.bytes + offset, value);
}

// Puts a second large region after the first descriptor of a complex reply.
void InsertSecondRegion(TPeerAnswer& a) {
  // The tail moves up by one descriptor before the new one is written into the gap. The move uses
  // the old size, so the size grows last, and the two ranges overlap, hence memmove.
  const uint32_t after = kGMFirstDescriptorOffset + kGMDescriptorSize;
  std::memmove(a.bytes + after + kGMDescriptorSize, a.bytes + after, a.size - after);
  PVIPCStoreDescriptor(a.bytes + after, TPVOutOfLineDescriptor{PeerRegion(kLarge), 1, 1, 0,
                                                               kPVMsgOutOfLineDescriptor, kLarge});
  // Without the new count the added bytes would not be read as a descriptor, and its region would
  // not travel.
  SetWord(a, kGMDescriptorCountOffset, 2);
  a.size += kGMDescriptorSize;
}

// One scripted reply and what the caller must see of it. On a status other than 0 the caller gets
// no region, a size of 0 and an untouched URL, whatever the reply held.
struct TExchangeCase {
  const char* label;
  uint32_t requestId;  // which routine
  TBuild reply;
  int32_t status;
  uint32_t count;       // handed on, on status 0
  std::string url;      // handed on, on status 0, by 14002 and 14006
  bool samePort;        // the thread's reply port afterwards
};

// For the replies whose builder takes an id. The registration and bookmark builders take none, so
// their cases leave the request unused.
uint32_t ReplyId(const TPeerRequest& r) { return r.parsed.id + kGMReplyIdOffset; }

// In the table the thread keeps its reply port after an accepted reply, after an error code the
// peer sent, and after a dropped right. It loses the port whenever the reply itself is refused,
// whether by the transport or by the checks. Most refused replies carry a large region, so that
// one left behind would show in the mappings.
const TExchangeCase kCases[] = {
    {"a region reply", 14001, [](auto& r, auto& a) { RegionReply(a, ReplyId(r), 8192, 5000); }, 0,
     5000, "", true},
    {"a large region reply", 14000,
     [](auto& r, auto& a) { RegionReply(a, ReplyId(r), kLarge, kLarge - 1); }, 0, kLarge - 1, "",
     true},
    {"no region, count 0", 14003,
     [](auto& r, auto& a) { a.size = GMBuildRegionReply(a.bytes, ReplyId(r), {}); }, 0, 0, "",
     true},
    {"an error reply", 14004,
     [](auto& r, auto& a) { a.size = GMBuildErrorReply(a.bytes, ReplyId(r), 5); }, 5, 0, "", true},
    {"an error reply with code 0", 14005,
     [](auto& r, auto& a) { a.size = GMBuildErrorReply(a.bytes, ReplyId(r), 0); }, kReplyTypeError,
     0, "", false},
    {"an error reply of 40 bytes", 14001,
     [](auto& r, auto& a) { a.size = GMBuildErrorReply(a.bytes, ReplyId(r), 5) + 4; },
     kReplyTypeError, 0, "", false},
    {"the right dropped", 14001, [](auto&, auto& a) { a.size = 0; }, kServerDied, 0, "", true},
    {"a region reply cut to 52 bytes", 14001,
     [](auto& r, auto& a) {
       RegionReply(a, ReplyId(r), kLarge, kLarge);
       // Only the size is cut: the descriptor near the front still carries its region, which has
       // to be released although the reply is refused.
       a.size = 52;
     },
     kReplyTypeError, 0, "", false},
    // Past the receive size of a region reply (64 with the trailer): the transport refuses it.
    {"a region reply of 60 bytes", 14001,
     [](auto& r, auto& a) {
       RegionReply(a, ReplyId(r), kLarge, kLarge);
       a.size = 60;
     },
     kPVIPCReceiveTooLarge, 0, "", false},
    {"a region reply with two regions", 14003,
     [](auto& r, auto& a) {
       RegionReply(a, ReplyId(r), kLarge, kLarge);
       InsertSecondRegion(a);
     },
     kPVIPCReceiveTooLarge, 0, "", false},
    {"a registration reply with two regions", 14002,
     [](auto&, auto& a) {
       a.size = GMBuildRegistrationReply(a.bytes, "abc", {PeerRegion(kLarge), kLarge});
       // The receive for this routine has room for a long URL, so with "abc" the extra descriptor
       // fits. The reply arrives and the descriptor count is what refuses it, unlike the region
       // reply above, which the transport stops.
       InsertSecondRegion(a);
     },
     kReplyTypeError, 0, "", false},
    // The count says how much of the region is the answer; the whole region is released.
    {"count 0 with a region", 14001,
     [](auto& r, auto& a) { RegionReply(a, ReplyId(r), kLarge, 0); }, 0, 0, "", true},
    {"a count short of the region", 14004,
     [](auto& r, auto& a) { RegionReply(a, ReplyId(r), kLarge, 4096); }, 0, 4096, "", true},
    {"a registration reply with a count short of its region", 14002,
     [](auto&, auto& a) {
       a.size =
           GMBuildRegistrationReply(a.bytes, "file:///s.ttf", {PeerRegion(kLarge, kPattern), 10});
       // The builder knew only the count of 10; the descriptor must name the whole region for the
       // two to differ.
       SetWord(a, kGMFirstDescriptorOffset + 12, kLarge);
     },
     0, 10, "file:///s.ttf", true},
    {"a count past the region", 14005,
     [](auto& r, auto& a) { RegionReply(a, ReplyId(r), kLarge, kLarge + 1); }, kReplyTypeError, 0,
     "", false},
    {"a count and no region", 14005,
     [](auto& r, auto& a) {
       // Address 0 with a count of 9 claims bytes that no region brings.
       a.size = GMBuildRegionReply(a.bytes, ReplyId(r), {0, 9});
     },
     kReplyTypeError, 0, "", false},
    {"another id", 14001, [](auto& r, auto& a) { RegionReply(a, ReplyId(r) + 1, kLarge, kLarge); },
     kReplyMismatch, 0, "", false},
    {"the request's own id", 14000,
     [](auto& r, auto& a) { RegionReply(a, r.parsed.id, kLarge, kLarge); }, kReplyMismatch, 0, "",
     false},
    {"a reply too large for the receive", 14001,
     [](auto& r, auto& a) {
       RegionReply(a, ReplyId(r), kLarge, kLarge);
       a.size = 96;
     },
     kPVIPCReceiveTooLarge, 0, "", false},
    {"a registration reply", 14002,
     [](auto&, auto& a) {
       a.size = GMBuildRegistrationReply(a.bytes, "file:///r.ttf", {PeerRegion(4096), 10});
     },
     0, 10, "file:///r.ttf", true},
    {"a registration reply without a region", 14002,
     [](auto&, auto& a) { a.size = GMBuildRegistrationReply(a.bytes, "file:///s.ttf", {}); }, 0, 0,
     "file:///s.ttf", true},
    {"a registration reply with 2047 bytes of URL", 14002,
     [](auto&, auto& a) {
       // 2047 characters and the zero make 2048 bytes, exactly the caller's buffer.
       a.size = GMBuildRegistrationReply(a.bytes, std::string(2047, 'u').c_str(), {});
     },
     0, 0, std::string(2047, 'u'), true},
    {"a registration reply with n = 2049", 14002,
     [](auto&, auto& a) {
       a.size = GMBuildRegistrationReply(a.bytes, std::string(2047, 'u').c_str(),
                                         {PeerRegion(kLarge), kLarge});
       // The word at 56 is n, the length of the URL with its zero. The builder's 2048 becomes
       // 2049, one more than the caller's buffer holds.
       SetWord(a, 56, 2049);
     },
     kReplyTypeError, 0, "", false},
    {"a registration reply without its zero", 14002,
     [](auto&, auto& a) {
       a.size = GMBuildRegistrationReply(a.bytes, "abc", {PeerRegion(kLarge), kLarge});
       // The URL starts at 60, after n, so "abc" fills 60 to 62 and its zero is byte 63.
       // Overwriting it leaves four characters with no end within n.
       a.bytes[63] = 'd';
     },
     kReplyTypeError, 0, "", false},
    {"a registration reply with n = 0", 14002,
     [](auto&, auto& a) {
       a.size = GMBuildRegistrationReply(a.bytes, "abc", {PeerRegion(kLarge), kLarge});
       // With n = 0 there are no URL bytes, so the count moves up to 60 and the reply ends at 64.
       // Everything else agrees, which leaves n itself as the reason to refuse.
       SetWord(a, 56, 0);
       SetWord(a, 60, kLarge);
       a.size = 64;
     },
     kReplyTypeError, 0, "", false},
    {"a registration reply of size 72 for n = 10", 14002,
     [](auto&, auto& a) {
       a.size = GMBuildRegistrationReply(a.bytes, "123456789", {PeerRegion(kLarge), kLarge});
       // Nine characters and a zero give n = 10, padded to 12. The count then lies at 60 + 12 = 72
       // and the right size is 76, so 72 cuts the count off.
       a.size = 72;
     },
     kReplyTypeError, 0, "", false},
    {"a bookmark reply", 14006,
     [](auto&, auto& a) { a.size = GMBuildBookmarkReply(a.bytes, 0, "file:///b.ttf"); }, 0, 0,
     "file:///b.ttf", true},
    {"a bookmark reply with a code", 14006,
     [](auto&, auto& a) { a.size = GMBuildBookmarkReply(a.bytes, 5, "x"); }, 5, 0, "", true},
    {"a bookmark error reply", 14006,
     [](auto& r, auto& a) { a.size = GMBuildErrorReply(a.bytes, ReplyId(r), 9); }, 9, 0, "", true},
    {"a complex bookmark reply", 14006,
     [](auto& r, auto& a) { RegionReply(a, ReplyId(r), kLarge, kLarge); }, kReplyTypeError, 0, "",
     false},
    {"a bookmark reply without its zero", 14006,
     [](auto&, auto& a) {
       a.size = GMBuildBookmarkReply(a.bytes, 0, "abc");
       // In a bookmark reply n is at 40 and the URL starts at 44, so the zero of "abc" is byte 47.
       a.bytes[47] = 'd';
     },
     kReplyTypeError, 0, "", false},
    {"a bookmark reply with n = 0", 14006,
     [](auto&, auto& a) {
       a.size = GMBuildBookmarkReply(a.bytes, 0, "");
       // An empty URL still has its zero, so n = 0 is not how one is sent. The size of 44 ends the
       // reply right after n, in step with it.
       SetWord(a, 40, 0);
       a.size = 44;
     },
     kReplyTypeError, 0, "", false},
    {"a bookmark reply of 2092 bytes", 14006,
     [](auto&, auto& a) {
       // 44 bytes before the URL and 2048 of URL with its zero make 2092.
       a.size = GMBuildBookmarkReply(a.bytes, 0, std::string(2047, 'b').c_str());
     },
     0, 0, std::string(2047, 'b'), true},
    {"a bookmark reply of 2096 bytes: past the receive size", 14006,
     [](auto&, auto& a) {
       a.size = GMBuildBookmarkReply(a.bytes, 0, std::string(2047, 'b').c_str()) + 4;
     },
     kPVIPCReceiveTooLarge, 0, "", false},
};

// Calls the routine of requestId with request, a one-page region, and the reply's out-parameters.
int32_t Call(uint32_t requestId, PVPortName port, uint64_t request, OOLMemory& reply, char* url) {
  // Only 14002 and 14006 are given url, and 14006 alone has no region to return, so for it reply
  // stays as constructed and the size of 0 in the table holds.
  switch (requestId) {
    case 14000:
      return GMSendGetRegistrationInfoForFontsSandboxed(port, request, 4096, 0, 0, &reply.fAddress,
                                                        &reply.fSize);
    case 14001:
      return GMSendGetRegistrationInfoForFontSandboxed(port, "file:///a", request, 4096,
                                                       &reply.fAddress, &reply.fSize);
    case 14002:
      return GMSendGetORVRegistrationInfoForFonttSandboxed(port, "file:///a", request, 4096, 1, url,
                                                           &reply.fAddress, &reply.fSize);
    case 14003:
      return GMSendGetDomainInfoSandboxed(port, 0xF, 1, request, 4096, &reply.fAddress,
                                          &reply.fSize);
    case 14004:
      return GMSendGetDirectoryInfoSandboxed(port, "file:///d/", request, 4096, &reply.fAddress,
                                             &reply.fSize);
    case 14005:
      return GMSendResolveBookmarks(port, request, 4096, &reply.fAddress, &reply.fSize);
    default:
      return GMSendResolveBookmark(port, request, 4096, url);
  }
}

// One peer serves the whole table, so a case also shows that the refusals before it left the
// service usable. The handler holds current by reference and reads it when a request comes, so it
// must be set before the call.
TEST(MessageExchange, EveryReplyCheckOverTheTransport) {
  const TExchangeCase* current = nullptr;
  TScriptedPeer peer([&current](const TPeerRequest& request, TPeerAnswer& answer) {
    EXPECT_EQ(request.parsed.id, current->requestId) << current->label;
    current->reply(request, answer);
  });
  // Taken once the peer exists, so that whatever it maps for itself is part of the baseline.
  const int mappedBefore = MappedMemfdRegions();
  const uint64_t regionsBefore = PVVMRegionCount();
  for (const TExchangeCase& c : kCases) {
    current = &c;
    // Read anew for each case, because a refused reply before it has cost the thread its port.
    const PVPortName before = CurrentReplyPort();
    const uint64_t request = PeerRegion(4096, kPattern);
    char url[2048];
    // A known text, so that a routine that writes the URL before it has accepted the reply is
    // noticed.
    std::strcpy(url, "untouched");
    {
      // The block ends before the mappings are counted: an accepted region has to be gone with its
      // owner by then, or it would count as leaked.
      OOLMemory reply;
      EXPECT_EQ(Call(c.requestId, peer.Port(), request, reply, url), c.status) << c.label;
      // The request must arrive with its region intact in the refused cases too.
      EXPECT_EQ(peer.LastFirstWord(), kPattern) << c.label;
      EXPECT_EQ(reply.fSize, c.status == 0 ? c.count : 0) << c.label;
      // A count of 0 gives no address even when the reply carried a region.
      if (c.status == 0 && c.count != 0) {
        ASSERT_NE(reply.fAddress, 0u);
        // The region in the plain registration reply is made without the pattern, so this
        // routine's content is not compared.
        if (c.requestId != 14002) {
          EXPECT_EQ(*reinterpret_cast<const uint32_t*>(reply.fAddress), kPattern) << c.label;
        }
      } else {
        EXPECT_EQ(reply.fAddress, 0u) << c.label;
      }
      if (c.requestId == 14002 || c.requestId == 14006) {
        EXPECT_EQ(std::string(url), c.status == 0 ? c.url : "untouched") << c.label;
      }
    }
    // The counts below mean something only once the peer has settled, so a failure ends the test
    // here.
    ASSERT_TRUE(peer.Settle()) << c.label;
    // The request region left with the send.
    EXPECT_EQ(PVVMDeallocate(request, 4096), kPVVMInvalidAddress) << c.label;
    // Compared both ways: keeping the port after a refused reply is as wrong as losing it after an
    // accepted one.
    EXPECT_EQ(CurrentReplyPort() == before, c.samePort) << c.label;
    // Nothing a refused reply carried stays mapped; an accepted one went with its OOLMemory.
    EXPECT_EQ(MappedMemfdRegions(), mappedBefore) << c.label;
    // Also covers the regions of 4096 and 8192 bytes, which are below the pooled size and need not
    // show as mappings of their own.
    EXPECT_EQ(PVVMRegionCount(), regionsBefore) << c.label;
  }
  // One request for each case: no routine sends a second time after a failure.
  EXPECT_EQ(peer.Requests(), static_cast<int>(std::size(kCases)));
}

// A send that fails at once must still consume the request region, leave the out-parameters alone
// and keep the thread's reply port, since no reply can be on its way to it.
TEST(MessageExchange, ARequestToNoServiceIsNotSentAndKeepsThePort) {
  TPrivateRuntimeDirectory directory;
  const PVPortName before = CurrentReplyPort();
  // A large request region, so that its release shows in the mappings.
  const int mappedBefore = MappedMemfdRegions();
  uint64_t region = PeerRegion(kLarge);
  // Neither 0 nor a likely result, so that clearing the out-parameters would show as well as
  // filling them.
  uint64_t address = 3;
  uint32_t size = 3;
  EXPECT_EQ(GMSendResolveBookmarks(kPVPortNull, region, kLarge, &address, &size),
            kPVIPCSendInvalidDestination);
  EXPECT_EQ(address, 3u);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(CurrentReplyPort(), before);
  EXPECT_EQ(MappedMemfdRegions(), mappedBefore);
  // Releasing the region again must fail, which shows that the routine gave it up although nothing
  // was sent.
  EXPECT_EQ(PVVMDeallocate(region, kLarge), kPVVMInvalidAddress);

  // A service that was looked up and then went away.
  PVPortName service = kPVPortNull;
  PVPortName port = kPVPortNull;
  // The order matters: the lookup needs the service present, and releasing the service afterwards
  // leaves port naming something that is gone. Such a port is not null, so the send itself has to
  // find out.
  ASSERT_EQ(PVNamesCheckIn("org.glyphmill.test.gone", &service), 0);
  ASSERT_EQ(PVNamesLookUp("org.glyphmill.test.gone", &port), 0);
  ASSERT_EQ(PVIPCPortRelease(service), 0);
  region = PeerRegion(4096);
  char url[2048] = "untouched";
  EXPECT_EQ(GMSendResolveBookmark(port, region, 4096, url), kPVIPCSendInvalidDestination);
  EXPECT_STREQ(url, "untouched");
  EXPECT_EQ(CurrentReplyPort(), before);
  EXPECT_EQ(PVVMDeallocate(region, 4096), kPVVMInvalidAddress);
  // The failed send took the region but not the looked-up port, which is still the caller's to
  // release.
  PVIPCPortRelease(port);
}

// Every call carries a different word and expects it back, so a reply delivered to the wrong
// thread, or left over from an earlier call, gives a URL that does not match.
TEST(MessageExchange, ThreadsOnOneServiceEachGetTheirOwnAnswer) {
  // The peer answers each request with the first word of its region, as a URL.
  TScriptedPeer peer([](const TPeerRequest& request, TPeerAnswer& answer) {
    const uint32_t word =
        request.parsed.regions[0].address != 0
            ? *reinterpret_cast<const uint32_t*>(request.parsed.regions[0].address)
            : 0;
    answer.size =
        GMBuildBookmarkReply(answer.bytes, 0, ("file:///" + std::to_string(word)).c_str());
  });
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared by
    // reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const uint32_t word = static_cast<uint32_t>(t * 100000 + i);
        const uint64_t region = PeerRegion(4096, word);
        char url[2048] = "";
        if (GMSendResolveBookmark(peer.Port(), region, 4096, url) != 0 ||
            std::string(url) != "file:///" + std::to_string(word)) {
          // Counted here and checked once after the joins, so a failing call does not stop its
          // thread and the request total still holds.
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads of 200 calls make 1600 requests, none lost or sent twice.
  EXPECT_EQ(peer.Requests(), kThreads * kCalls);
}

}  // namespace
