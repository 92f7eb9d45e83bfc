// The routines over a stand-in for the send-and-receive call: what the send is given, byte for
// byte, and what becomes of the reply port and of a reply's region. message_exchange_test.cpp
// runs the same routines over the real transport.
#include "worker-transport/message_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/vm/vm.h"
#include "worker-transport/message_format.h"
#include "worker-transport/message_routines_internal.h"

namespace {

// The arguments of one send-and-receive call. sent is a copy of the message's first sendSize
// bytes, because the routine's buffer is in automatic storage and is gone by the time a test
// compares it.
struct TCall {
  std::vector<uint8_t> sent;
  uint32_t options = 0, sendSize = 0, receiveSize = 0, timeout = 0;
  PVPortName receivePort = 0, notifyPort = 0;
};

// What the stand-in saw, and what it answers: writes a reply into the buffer (setting the size
// word, as the transport does) and returns the call's result.
std::vector<TCall> sCalls;
std::function<int32_t(uint8_t*)> sAnswer;

int32_t StandIn(void* message, uint32_t options, uint32_t sendSize, uint32_t receiveSize,
                PVPortName receivePort, uint32_t timeout, PVPortName notifyPort) {
  const auto* bytes = static_cast<const uint8_t*>(message);
  // The bytes are copied before the answer runs: request and reply share one buffer, and the
  // answer overwrites the request.
  sCalls.push_back(TCall{std::vector<uint8_t>(bytes, bytes + sendSize), options, sendSize,
                         receiveSize, timeout, receivePort, notifyPort});
  return sAnswer(static_cast<uint8_t*>(message));
}

class MessageRoutines : public testing::Test {
 protected:
  MessageRoutines() { fPrevious = GMSetSendAndReceiveForTesting(StandIn); }
  ~MessageRoutines() override {
    GMSetSendAndReceiveForTesting(fPrevious);
    sCalls.clear();
    sAnswer = nullptr;
  }
  TGMSendAndReceive fPrevious;
};

// Learns the name of the thread's reply port by taking it and handing it back at once, so that the
// look leaves the port in place for the next routine. Names from two such looks tell whether a
// routine replaced the port.
PVPortName CurrentReplyPort() {
  const PVPortName port = PVIPCReplyPortGet();
  PVIPCReplyPortHandBack(port);
  return port;
}

// A reply written as the transport would deliver it.
std::function<int32_t(uint8_t*)> Reply(std::function<uint32_t(uint8_t*)> build) {
  return [build](uint8_t* message) {
    // The builder's return value, the size it wrote, is dropped here; the 0 below is the call's
    // own success code.
    build(message);
    return 0;
  };
}

constexpr PVPortName kServer = 0x4321;
constexpr uint64_t kValue = 0x00007F0001000000;
constexpr uint64_t kBlob = 0x00007F0002000000;

// One routine behind a common signature. call is offered all the out-parameters and ignores those
// its routine lacks: 14006 leaves address and size alone, and only 14002 and 14006 use url.
struct TRoutineCase {
  const char* label;
  std::function<int32_t(char* url, uint64_t* address, uint32_t* size)> call;
  std::function<uint32_t(uint8_t*)> expectedRequest;  // the builder's bytes, local port 0
  uint32_t receiveSize;
  uint32_t replyId;
};

// Each reply id is its request id plus 100. The receive size is 64 for replies that bring only a
// region, and larger for 14102 and 14106 (2120 and 2100), which carry a URL string.
const TRoutineCase kRoutines[] = {
    {"14000",
     [](char*, uint64_t* a, uint32_t* s) {
       return GMSendGetRegistrationInfoForFontsSandboxed(kServer, kValue, 8192, kBlob, 4096, a, s);
     },
     [](uint8_t* m) {
       return GMBuildTwoRegionRequest(m, kServer, {kValue, 8192}, {kBlob, 4096});
     },
     64, 14100},
    {"14001",
     [](char*, uint64_t* a, uint32_t* s) {
       return GMSendGetRegistrationInfoForFontSandboxed(kServer, "file:///a.ttf", kBlob, 4096, a,
                                                        s);
     },
     [](uint8_t* m) {
       return GMBuildStringRequest(m, 14001, kServer, "file:///a.ttf", {kBlob, 4096});
     },
     64, 14101},
    {"14002",
     [](char* url, uint64_t* a, uint32_t* s) {
       return GMSendGetORVRegistrationInfoForFonttSandboxed(kServer, "file:///b.otf", kBlob, 4096,
                                                            3, url, a, s);
     },
     [](uint8_t* m) {
       return GMBuildStringAndOptionRequest(m, 14002, kServer, "file:///b.otf", {kBlob, 4096}, 3);
     },
     2120, 14102},
    {"14003",
     [](char*, uint64_t* a, uint32_t* s) {
       return GMSendGetDomainInfoSandboxed(kServer, 0xB, 1, kBlob, 4096, a, s);
     },
     [](uint8_t* m) {
       return GMBuildScalarRequest(m, kServer, 0xB, 1, {kBlob, 4096});
     },
     64, 14103},
    {"14004",
     [](char*, uint64_t* a, uint32_t* s) {
       return GMSendGetDirectoryInfoSandboxed(kServer, "file:///fonts/", kBlob, 4096, a, s);
     },
     [](uint8_t* m) {
       return GMBuildStringRequest(m, 14004, kServer, "file:///fonts/", {kBlob, 4096});
     },
     64, 14104},
    {"14005",
     [](char*, uint64_t* a, uint32_t* s) {
       return GMSendResolveBookmarks(kServer, kValue, 8192, a, s);
     },
     [](uint8_t* m) {
       return GMBuildOneRegionRequest(m, 14005, kServer, {kValue, 8192});
     },
     64, 14105},
    {"14006",
     [](char* url, uint64_t*, uint32_t*) {
       return GMSendResolveBookmark(kServer, kValue, 8192, url);
     },
     [](uint8_t* m) {
       return GMBuildOneRegionRequest(m, 14006, kServer, {kValue, 8192});
     },
     2100, 14106},
};

// A successful reply of each routine's form, without a region.
uint32_t SuccessReply(uint8_t* message, uint32_t replyId) {
  // The form follows the id asked for, not the routine under test. A port rule that asks for id +
  // 1 therefore gets a whole reply of that other id: from 14101 it is a registration reply for
  // 14102, and 14107 falls through to the plain region reply.
  if (replyId == 14102) return GMBuildRegistrationReply(message, "file:///r", {});
  if (replyId == 14106) return GMBuildBookmarkReply(message, 0, "file:///r");
  return GMBuildRegionReply(message, replyId, {});
}

TEST_F(MessageRoutines, EachSendsItsLayoutWithItsSizesAndTheThreadsReplyPort) {
  for (const TRoutineCase& c : kRoutines) {
    sCalls.clear();
    sAnswer = Reply([&c](uint8_t* m) { return SuccessReply(m, c.replyId); });
    char url[2048] = "untouched";
    // Starting from 1 shows that the routine itself wrote the zeros of a reply without a region.
    // 14106 hands on no region, so it is left out of that check.
    uint64_t address = 1;
    uint32_t size = 1;
    ASSERT_EQ(c.call(url, &address, &size), 0) << c.label;
    ASSERT_EQ(sCalls.size(), 1u);
    const TCall& call = sCalls[0];
    uint8_t expected[kGMMessageBufferSize];
    const uint32_t expectedSize = c.expectedRequest(expected);
    // The expected bytes were built with local port 0, and the port's name is known only at run
    // time, so it is patched in before the comparison. It can be looked up after the call because
    // a completed exchange keeps the port.
    const PVPortName replyPort = CurrentReplyPort();
    pvbase::StoreHost(expected + kGMLocalPortOffset, replyPort);
    EXPECT_EQ(call.sendSize, expectedSize) << c.label;
    EXPECT_EQ(call.sent, std::vector<uint8_t>(expected, expected + expectedSize)) << c.label;
    EXPECT_EQ(call.options, kPVIPCSendMsg | kPVIPCReceiveMsg) << c.label;
    EXPECT_EQ(call.options, 3u);
    EXPECT_EQ(call.receiveSize, c.receiveSize) << c.label;
    EXPECT_EQ(call.receivePort, replyPort) << c.label;
    EXPECT_EQ(call.timeout, 0u);
    EXPECT_EQ(call.notifyPort, kPVPortNull);
    if (c.replyId == 14102 || c.replyId == 14106) {
      EXPECT_STREQ(url, "file:///r") << c.label;
    }
    if (c.replyId != 14106) {
      EXPECT_EQ(address, 0u) << c.label;
      EXPECT_EQ(size, 0u) << c.label;
    }
  }
}

// answer is given the routine's reply id, so that one rule serves all the routines. samePort is
// true both for a port kept and for one handed back, which look alike from here.
struct TPortRuleCase {
  const char* label;
  std::function<int32_t(uint8_t*, uint32_t replyId)> answer;
  int32_t status;
  bool samePort;
};

// Multiplying a builder's size by 0 gives the call's success code. The last two rows are refused
// for different reasons: an error reply with code 0 has the right id but reports no error, giving
// kReplyTypeError, while a well-formed reply under the next id gives kReplyMismatch.
const TPortRuleCase kPortRules[] = {
    {"success", [](uint8_t* m, uint32_t id) { return SuccessReply(m, id) * 0; }, 0, true},
    {"invalid data: not sent", [](uint8_t*, uint32_t) { return kPVIPCSendInvalidData; },
     kPVIPCSendInvalidData, true},
    {"invalid destination: not sent",
     [](uint8_t*, uint32_t) { return kPVIPCSendInvalidDestination; }, kPVIPCSendInvalidDestination,
     true},
    {"invalid header: not sent", [](uint8_t*, uint32_t) { return kPVIPCSendInvalidHeader; },
     kPVIPCSendInvalidHeader, true},
    {"send failed", [](uint8_t*, uint32_t) { return kPVIPCSendFailed; }, kPVIPCSendFailed, false},
    {"reply too large", [](uint8_t*, uint32_t) { return kPVIPCReceiveTooLarge; },
     kPVIPCReceiveTooLarge, false},
    {"receive failed", [](uint8_t*, uint32_t) { return kPVIPCReceiveFailed; }, kPVIPCReceiveFailed,
     false},
    {"an unknown code", [](uint8_t*, uint32_t) { return -1; }, -1, false},
    {"an error reply", [](uint8_t* m, uint32_t id) { return GMBuildErrorReply(m, id, 5) * 0; }, 5,
     true},
    {"the no-reply notification",
     [](uint8_t* m, uint32_t) {
       // The error reply only supplies a filled header, whose size and id are then overwritten. Id
       // 71 is no routine's reply id, so the notification has to be recognised before an
       // unexpected id is refused, or the status would be kReplyMismatch.
       GMBuildErrorReply(m, 0, 0);
       pvbase::StoreHost<uint32_t>(m + kGMSizeOffset, 24);
       pvbase::StoreHost<uint32_t>(m + kGMIdOffset, 71);
       return 0;
     },
     kServerDied, true},
    {"a reply of the wrong form",
     [](uint8_t* m, uint32_t id) { return GMBuildErrorReply(m, id, 0) * 0; }, kReplyTypeError,
     false},
    {"another id", [](uint8_t* m, uint32_t id) { return SuccessReply(m, id + 1) * 0; },
     kReplyMismatch, false},
};

TEST_F(MessageRoutines, TheReplyPortIsKeptHandedBackOrDestroyed) {
  for (const TRoutineCase& routine : kRoutines) {
    for (const TPortRuleCase& rule : kPortRules) {
      sAnswer = [&](uint8_t* m) { return rule.answer(m, routine.replyId); };
      // Read afresh for each rule, because a rule that destroys the port leaves a different one
      // for the next.
      const PVPortName before = CurrentReplyPort();
      char url[2048] = "untouched";
      uint64_t address = 7;
      uint32_t size = 7;
      EXPECT_EQ(routine.call(url, &address, &size), rule.status)
          << routine.label << ": " << rule.label;
      EXPECT_EQ(CurrentReplyPort() == before, rule.samePort) << routine.label << ": " << rule.label;
      if (rule.status != 0) {
        EXPECT_STREQ(url, "untouched") << routine.label << ": " << rule.label;
        EXPECT_EQ(address, 7u);
        EXPECT_EQ(size, 7u);
      }
    }
  }
}

// A region as the transport would map it for the reply: the test's own, from the page layer.
uint64_t MappedRegion(uint64_t size) {
  uint64_t address = 0;
  EXPECT_EQ(PVVMAllocate(&address, size, kPVVMFlagsRegion), kPVVMSuccess);
  return address;
}

// The probe is the release itself. It also cleans up a region that is still held, so it comes
// last, once per region, and has to cover the whole mapped size.
bool StillHeld(uint64_t address, uint64_t size) {
  return PVVMDeallocate(address, size) == kPVVMSuccess;
}

// Places a transport-written descriptor (address, mapped size) over descriptor index.
void Arrived(uint8_t* message, uint32_t index, uint64_t address, uint32_t mapped) {
  const uint32_t at = kGMFirstDescriptorOffset + index * kGMDescriptorSize;
  pvbase::StoreHost(message + at, address);
  pvbase::StoreHost(message + at + 12, mapped);
}

struct TRegionFateCase {
  const char* label;
  uint32_t replyId;  // whose routine is called
  // Writes a reply carrying region (mapped bytes at address) and returns nothing.
  std::function<void(uint8_t*, uint64_t address, uint32_t mapped)> reply;
  uint32_t mapped;
  int32_t status;
  // On status 0: the count handed on; 0 when nothing of the region is the answer, which the
  // routine then releases itself and hands on no region.
  uint32_t count = 0;
};

const TRegionFateCase kRegionFates[] = {
    {"accepted", 14101,
     [](uint8_t* m, uint64_t a, uint32_t s) {
       GMBuildRegionReply(m, 14101, {a, s - 100});
     },
     8192, 0, 8092},
    {"accepted with a URL", 14102,
     [](uint8_t* m, uint64_t a, uint32_t s) {
       GMBuildRegistrationReply(m, "file:///u", {a, s});
     },
     4096, 0, 4096},
    {"count 0 with a region", 14101,
     [](uint8_t* m, uint64_t a, uint32_t) {
       GMBuildRegionReply(m, 14101, {a, 0});
     },
     8192, 0, 0},
    {"count 0 with a region and a URL", 14102,
     [](uint8_t* m, uint64_t a, uint32_t) {
       GMBuildRegistrationReply(m, "file:///u", {a, 0});
     },
     8192, 0, 0},
    {"a count short of the region", 14103,
     [](uint8_t* m, uint64_t a, uint32_t) {
       GMBuildRegionReply(m, 14103, {a, 4096});
     },
     8192, 0, 4096},
    {"a count past the region", 14104,
     [](uint8_t* m, uint64_t a, uint32_t) {
       // 9000 is past the 8192 mapped bytes: a caller given that count would read beyond the
       // region, so the reply is refused.
       GMBuildRegionReply(m, 14104, {a, 9000});
     },
     8192, kReplyTypeError},
    {"descriptor count 2", 14105,
     [](uint8_t* m, uint64_t a, uint32_t s) {
       // A valid one-region reply whose descriptor count is then raised to 2. The second
       // descriptor is empty, so the first region is the one that must still be released when the
       // reply is refused.
       GMBuildRegionReply(m, 14105, {a, s});
       pvbase::StoreHost<uint32_t>(m + kGMDescriptorCountOffset, 2);
       Arrived(m, 1, 0, 0);
     },
     8192, kReplyTypeError},
    {"another reply's id", 14100,
     [](uint8_t* m, uint64_t a, uint32_t s) {
       // The row calls the routine that waits for 14100, while the reply is a well-formed 14101:
       // the id alone refuses it.
       GMBuildRegionReply(m, 14101, {a, s});
     },
     8192, kReplyMismatch},
    {"a registration reply without its zero", 14102,
     [](uint8_t* m, uint64_t a, uint32_t s) {
       GMBuildRegistrationReply(m, "abc", {a, s});  // n = 4
       m[kGMRegistrationReplyStringOffset + 3] = 'd';
     },
     4096, kReplyTypeError},
    {"a complex bookmark reply", 14106,
     [](uint8_t* m, uint64_t a, uint32_t s) {
       // The id is right but the form is not, as a bookmark reply carries no region. The one that
       // arrived must be released all the same.
       GMBuildRegionReply(m, 14106, {a, s});
     },
     8192, kReplyTypeError},
    {"a large region past its count", 14100,
     [](uint8_t* m, uint64_t a, uint32_t) {
       // Five bytes round up to one page, yet 1 MiB was mapped, and all of it must stay with the
       // caller.
       GMBuildRegionReply(m, 14100, {a, 5});
     },
     1 << 20, 0, 5},
};

TEST_F(MessageRoutines, ARefusedReplysRegionIsReleasedAnAcceptedOneIsHandedOn) {
  for (const TRegionFateCase& c : kRegionFates) {
    const uint64_t region = MappedRegion(c.mapped);
    sAnswer = [&](uint8_t* m) {
      c.reply(m, region, c.mapped);
      // Has to follow the builder, whose first descriptor it overwrites with the mapped size. The
      // count must then reach the routine through another field: the last row expects 5 although
      // its descriptor says 1 MiB.
      Arrived(m, 0, region, c.mapped);
      return 0;
    };
    // Each replyId in the fate table is also in kRoutines, so the pointer is set before it is
    // used; a new row must keep to that.
    const TRoutineCase* routine = nullptr;
    for (const TRoutineCase& r : kRoutines) {
      if (r.replyId == c.replyId) routine = &r;
    }
    char url[2048] = "";
    uint64_t address = 0;
    uint32_t size = 0;
    ASSERT_EQ(routine->call(url, &address, &size), c.status) << c.label;
    if (c.status == 0) {
      EXPECT_EQ(address, c.count != 0 ? region : 0) << c.label;
      EXPECT_EQ(size, c.count) << c.label;
    }
    // A region handed on is the caller's whole, however few of its bytes the count covers.
    EXPECT_EQ(StillHeld(region, c.mapped), c.status == 0 && c.count != 0) << c.label;
  }
}

}  // namespace
