// A raw client for the tests of the serving side: a socket connected to a service by hand,
// requests framed by hand, many at once if the test likes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/wire.h"

namespace transport_test {

inline constexpr int32_t kRawRequestId = 7000;

// A raw client: a socket connected to the service, requests framed by hand.
class TRawClient {
 public:
  // Made before it connects, so that a test can connect it when no descriptor is left.
  TRawClient() : fFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {}
  bool Connect(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    return connect(fFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // A request with no region: the header and two body words (how long to take, whose it is).
  bool Send(uint64_t sequence, uint32_t milliseconds, uint32_t tag, int32_t id = kRawRequestId) {
    alignas(8) uint8_t message[32] = {};
    TPVMessageHeader header{PVMsgBits(kPVMsgTypeCopySend, kPVMsgTypeMakeSendOnce), 0, 1, 1, 0, id};
    std::memcpy(message, &header, sizeof header);
    std::memcpy(message + 24, &milliseconds, 4);
    std::memcpy(message + 28, &tag, 4);
    TPVWireOutgoing outgoing;
    if (outgoing.Build(EPVWireKind::kRequest, sequence, message, sizeof message) != kPVIPCSuccess)
      return false;
    return sendmsg(fFd.Get(), outgoing.Message(), MSG_NOSIGNAL) > 0;
  }
  // The next answer's sequence and return code (the word after the data representation), or
  // sequence 0 at end-of-file.
  std::pair<uint64_t, int32_t> Receive() {
    std::vector<uint8_t> buffer(kPVWireMaxDatagram);
    const ssize_t got = recv(fFd.Get(), buffer.data(), buffer.size(), 0);
    if (got < static_cast<ssize_t>(sizeof(TPVWireHeader))) return {0, 0};
    TPVWireHeader frame;
    std::memcpy(&frame, buffer.data(), sizeof frame);
    int32_t code = 0;
    if (static_cast<size_t>(got) >= sizeof frame + 36)
      std::memcpy(&code, buffer.data() + sizeof frame + 32, 4);
    return {frame.sequence, code};
  }
  int Fd() const { return fFd.Get(); }
  void Close() { fFd.Reset(); }

 private:
  pvbase::TUniqueFd fFd;
};

}  // namespace transport_test
