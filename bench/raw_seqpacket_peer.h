// The floor the transport benchmarks measure against: a forked peer on a SOCK_SEQPACKET socket
// pair that answers every datagram with the same reply, blocking in recv, with nothing of the
// message layer in between. The peer is ended by its pid when the holder goes.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/unique_fd.h"

namespace gmbench {

class TRawSeqpacketPeer {
 public:
  // requestBytes: the largest datagram the peer reads; reply: what it answers each with.
  TRawSeqpacketPeer(size_t requestBytes, const std::vector<uint8_t>& reply) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    pvbase::TUniqueFd peerEnd(pair[1]);
    fClient.Reset(pair[0]);
    fPid = fork();
    if (fPid == 0) {
      fClient.Reset();
      auto buffer = std::make_unique<uint8_t[]>(requestBytes);
      for (;;) {
        if (recv(peerEnd.Get(), buffer.get(), requestBytes, 0) <= 0) _exit(0);
        if (send(peerEnd.Get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) _exit(0);
      }
    }
    if (fPid < 0) fClient.Reset();
  }
  ~TRawSeqpacketPeer() {
    fClient.Reset();
    if (fPid > 0) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
  }
  TRawSeqpacketPeer(const TRawSeqpacketPeer&) = delete;
  TRawSeqpacketPeer& operator=(const TRawSeqpacketPeer&) = delete;

  // False when the socket pair or the peer could not be made.
  bool Valid() const { return fClient.Valid(); }
  // The client's end: send a request, receive the reply.
  int Fd() const { return fClient.Get(); }
  // The peer's process, for its CPU time.
  pid_t Pid() const { return fPid; }

 private:
  pvbase::TUniqueFd fClient;
  pid_t fPid = -1;
};

}  // namespace gmbench
