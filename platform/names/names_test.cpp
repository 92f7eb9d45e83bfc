/*
 * Drives the name server and message ports from both ends inside one process. A check-in yields
 * the service's port and puts a socket named after the service in the runtime directory; a look-up
 * through that socket yields a client port. A request then travels from the test's thread to a
 * server thread and back. The fixture gives each of its tests a private directory through the
 * environment, so check-ins never meet a real service. A server thread is joined before its
 * results are read, and ports are released while the directory still exists.
 */
#include "platform/names/names.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ipc/ipc.h"
#include "platform/names/private_runtime_directory_testing.h"

namespace {

// Doubles as the file name of the socket, so it has to pass the same name check that the table
// below exercises.
constexpr const char* kService = "org.glyphmill.names-test";

// One request and its answer through a server thread of this process: the echo of the id.
bool RoundTrip(PVPortName service, PVPortName client) {
  // The receive waits for a request while the caller's thread waits for the answer, so the two
  // sides need a thread each.
  std::thread server([service] {
    alignas(8) uint8_t message[256];
    if (PVIPCMessage(message, kPVIPCReceiveMsg, 0, sizeof message, service, 0, 0) != kPVIPCSuccess)
      return;
    // The right-hand side is built completely before the assignment, so remotePort and id are
    // still those of the request although the answer overwrites it in the same buffer: id 42 goes
    // back as 142.
    auto* header = reinterpret_cast<TPVMessageHeader*>(message);
    *header =
        TPVMessageHeader{kPVMsgTypeMoveSendOnce, 0, header->remotePort, 0, 0, header->id + 100};
    PVIPCMessage(message, kPVIPCSendMsg, sizeof *header, 0, 0, 0, 0);
  });
  alignas(8) uint8_t message[256];
  const PVPortName reply = PVIPCReplyPortGet();
  auto* header = reinterpret_cast<TPVMessageHeader*>(message);
  *header = TPVMessageHeader{
      PVMsgBits(kPVMsgTypeCopySend, kPVMsgTypeMakeSendOnce), 0, client, reply, 0, 42};
  // One call sends the request and waits on the reply port. The answer lands in the buffer that
  // held the request, so an id of 142 afterwards proves that the server's message arrived; the
  // request's own would read 42.
  const int32_t result = PVIPCMessage(message, kPVIPCSendMsg | kPVIPCReceiveMsg, sizeof *header,
                                      sizeof message, reply, 0, 0);
  // Joined ahead of any return, since destroying a std::thread that is still joinable terminates
  // the process.
  server.join();
  return result == kPVIPCSuccess && header->id == 142;
}

// A socket file that nobody listens on, as a server that was killed leaves it.
void MakeStaleSocket(const std::string& path) {
  // bind creates the file and close does not remove it, which is what leaves a socket behind
  // without an owner. The path must not exist yet, or bind fails.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  close(fd);
}

// GoogleTest builds a new fixture for each test, so fRuntime has set the environment before SetUp
// runs and restores it after the body. The assertion in SetUp keeps the body from running when no
// directory could be made.
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fRuntime.Path().empty()); }
  std::string SocketPath() const { return fRuntime.Path() + "/" + kService; }
  TPrivateRuntimeDirectory fRuntime;
};

// The longest accepted name has 63 bytes. Dots are fine within a name, but "." and ".." alone and
// anything with a slash would lead to another place than a file in the directory. Only refused
// names go on to look-up and check-in, so no private directory is needed here.
TEST(PVNames, ServiceNamesThatCannotBeFileNames) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"org.glyphmill.Glyphmill", true},
      {"org.glyphmill.Glyphmill.ORV_qa", true},
      {"a..b", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"../token.key", false},
      {"123456789012345678901234567890123456789012345678901234567890123", true},   // 63
      {"1234567890123456789012345678901234567890123456789012345678901234", false}, // 64
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PVNamesIsValidServiceName(c.name), c.valid) << c.name;
    if (!c.valid) {
      // A nonzero marker: a failing call that cleared or set its out-parameter would show up in
      // the last comparison.
      PVPortName port = 7;
      EXPECT_EQ(PVNamesLookUp(c.name, &port), kPVNamesInvalidName) << c.name;
      EXPECT_EQ(PVNamesCheckIn(c.name, &port), kPVNamesInvalidName) << c.name;
      EXPECT_EQ(port, 7u) << "left untouched";
    }
  }
  EXPECT_FALSE(PVNamesIsValidServiceName(nullptr));
}

TEST_F(NamesTest, CheckInThenLookUpThenRelease) {
  PVPortName service = 0, client = 0, again = 0;
  ASSERT_EQ(PVNamesCheckIn(kService, &service), kPVNamesSuccess);
  ASSERT_EQ(PVNamesLookUp(kService, &client), kPVNamesSuccess);
  ASSERT_EQ(PVNamesLookUp(kService, &again), kPVNamesSuccess);
  EXPECT_EQ(again, client) << "one name per service, with a reference per look-up";
  EXPECT_TRUE(RoundTrip(service, client));
  // again and client hold the same number, so this gives back one of two references and client
  // stays usable.
  EXPECT_EQ(PVIPCPortRelease(again), kPVIPCSuccess);
  EXPECT_TRUE(RoundTrip(service, client)) << "one reference is left";
  EXPECT_EQ(PVIPCPortRelease(client), kPVIPCSuccess);
  EXPECT_EQ(PVIPCPortRelease(client), kPVIPCReceiveInvalidName)
      << "the name is gone with its last reference";
  EXPECT_EQ(PVIPCPortRelease(service), kPVIPCSuccess);
  EXPECT_FALSE(std::filesystem::exists(SocketPath())) << "closing the service removes its socket";
  std::string reason;
  // The service is gone by now, so the look-up has to fail, and its reason must name the service
  // that was asked for.
  EXPECT_EQ(PVNamesLookUp(kService, &client, &reason), kPVNamesUnknownService);
  EXPECT_NE(reason.find(kService), std::string::npos) << reason;
}

TEST_F(NamesTest, LiveSocketIsNotStolenStaleOneIsReplaced) {
  PVPortName first = 0, second = 0;
  ASSERT_EQ(PVNamesCheckIn(kService, &first), kPVNamesSuccess);
  // The inode number identifies the file itself: a socket removed and bound again at the same path
  // would normally show a different one, which a mere existence check would miss.
  struct stat before;
  ASSERT_EQ(stat(SocketPath().c_str(), &before), 0);
  EXPECT_EQ(PVNamesCheckIn(kService, &second), kPVNamesServiceActive);
  struct stat after;
  ASSERT_EQ(stat(SocketPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the live socket stays where it was";
  PVPortName client = 0;
  ASSERT_EQ(PVNamesLookUp(kService, &client), kPVNamesSuccess);
  EXPECT_TRUE(RoundTrip(first, client));
  PVIPCPortRelease(client);
  PVIPCPortRelease(first);

  // Releasing first has removed the live socket, which frees the path; bind would fail with
  // EADDRINUSE if the file were still there.
  MakeStaleSocket(SocketPath());
  EXPECT_EQ(PVNamesLookUp(kService, &client), kPVNamesUnknownService)
      << "a stale socket serves nobody";
  ASSERT_EQ(PVNamesCheckIn(kService, &second), kPVNamesSuccess) << "a stale socket is replaced";
  PVIPCPortRelease(second);
}

// The temporary stream in its own statement is closed at once, so the file is complete on disk
// before the check-in finds it.
TEST_F(NamesTest, AFileThatIsNoSocketIsNeverRemoved) {
  { std::ofstream(SocketPath()) << "not a socket"; }
  PVPortName port = 0;
  std::string reason;
  EXPECT_EQ(PVNamesCheckIn(kService, &port, &reason), kPVNamesFailed);
  EXPECT_NE(reason.find("no socket"), std::string::npos) << reason;
  EXPECT_TRUE(std::filesystem::exists(SocketPath()));
}

TEST_F(NamesTest, RuntimeDirectoryOpenToOthersIsRefused) {
  // The fixture's directory starts with mode 0700. With 0755 the bits for group and others are
  // 0755 & 077 = 055, and any nonzero result is refused.
  ASSERT_EQ(chmod(fRuntime.Path().c_str(), 0755), 0);
  PVPortName port = 0;
  std::string reason;
  EXPECT_EQ(PVNamesCheckIn(kService, &port, &reason), kPVNamesDirectoryRefused);
  EXPECT_NE(reason.find("0755"), std::string::npos) << reason;
  EXPECT_EQ(PVNamesLookUp(kService, &port, &reason), kPVNamesDirectoryRefused);
  // The refusal comes before anything is created, so no socket may turn up in the directory.
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

// Socket paths past the 108 bytes of a socket address are reached through the directory's
// descriptor, never cut.
TEST_F(NamesTest, LongRuntimeDirectoryStillWorks) {
  std::string deep = fRuntime.Path();
  // mkdir makes one level at a time, so each round creates its own. A round adds 18 bytes: from
  // /tmp/gm-sandbox-abcdef with 22 bytes, ten rounds give 202, well past what a socket address
  // holds.
  while (deep.size() < 200) {
    deep += "/deeper-and-deeper";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  // Replaces the value the fixture set. An early return from a failed assertion is harmless,
  // because the fixture's destructor restores the older value and removes the whole tree by its
  // own stored path.
  setenv("GLYPHMILL_RUNTIME_DIR", deep.c_str(), 1);
  PVPortName service = 0, client = 0;
  std::string reason;
  ASSERT_EQ(PVNamesCheckIn(kService, &service, &reason), kPVNamesSuccess) << reason;
  EXPECT_TRUE(std::filesystem::exists(deep + "/" + kService))
      << "bound where it belongs, not at a cut path";
  ASSERT_EQ(PVNamesLookUp(kService, &client, &reason), kPVNamesSuccess) << reason;
  EXPECT_TRUE(RoundTrip(service, client));
  PVIPCPortRelease(client);
  PVIPCPortRelease(service);
  EXPECT_FALSE(std::filesystem::exists(deep + "/" + kService));
  setenv("GLYPHMILL_RUNTIME_DIR", fRuntime.Path().c_str(), 1);
}

// A reply right answers once: a second answer on it, or a refused one, reaches nobody, and a
// refused answer still tells the client that none will come.
TEST_F(NamesTest, ReplyRightAnswersExactlyOnce) {
  PVPortName service = 0, client = 0;
  ASSERT_EQ(PVNamesCheckIn(kService, &service), kPVNamesSuccess);
  ASSERT_EQ(PVNamesLookUp(kService, &client), kPVNamesSuccess);
  // The first round sends a valid answer and then a surplus one; the second starts with an answer
  // that is refused. In both, the right must be spent after the first attempt.
  for (bool refused : {false, true}) {
    int32_t first = -1, second = -1;
    std::thread server([&] {
      alignas(8) uint8_t message[256];
      if (PVIPCMessage(message, kPVIPCReceiveMsg, 0, sizeof message, service, 0, 0) !=
          kPVIPCSuccess)
        return;
      auto* header = reinterpret_cast<TPVMessageHeader*>(message);
      // Copied out because the header is overwritten twice below, and both attempts have to name
      // the same right.
      const PVPortName right = header->remotePort;
      // Refused: an answer that asks for an answer itself.
      *header =
          TPVMessageHeader{PVMsgBits(kPVMsgTypeMoveSendOnce, refused ? kPVMsgTypeMakeSendOnce : 0),
                           0,
                           right,
                           refused ? PVIPCReplyPortGet() : 0,
                           0,
                           142};
      first = PVIPCMessage(message, kPVIPCSendMsg, sizeof *header, 0, 0, 0, 0);
      *header = TPVMessageHeader{kPVMsgTypeMoveSendOnce, 0, right, 0, 0, 143};
      second = PVIPCMessage(message, kPVIPCSendMsg, sizeof *header, 0, 0, 0, 0);
    });
    alignas(8) uint8_t message[256];
    const PVPortName reply = PVIPCReplyPortGet();
    auto* header = reinterpret_cast<TPVMessageHeader*>(message);
    *header = TPVMessageHeader{
        PVMsgBits(kPVMsgTypeCopySend, kPVMsgTypeMakeSendOnce), 0, client, reply, 0, 42};
    // The receive succeeds in the refused round too: what arrives then is the notification that no
    // reply will come, told apart by its id below, so the client does not wait forever.
    EXPECT_EQ(PVIPCMessage(message, kPVIPCSendMsg | kPVIPCReceiveMsg, sizeof *header,
                           sizeof message, reply, 0, 0),
              kPVIPCSuccess);
    // first and second are written by the server thread through references; only after the join
    // may they be read here.
    server.join();
    EXPECT_EQ(first, refused ? kPVIPCSendInvalidHeader : kPVIPCSuccess);
    EXPECT_EQ(second, kPVIPCSendInvalidDestination) << "the right is used up";
    EXPECT_EQ(header->id, refused ? kPVIPCNoReplyNotificationID : 142);
  }
  PVIPCPortRelease(client);
  PVIPCPortRelease(service);
}

}  // namespace
