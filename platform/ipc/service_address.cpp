/*
 * Turns a service's directory and name into a Unix socket address and connects to it.
 * PVIPCConnectService builds the address first, then makes the socket, connects, and compares the
 * peer's uid before it hands the descriptor out, so a caller gets a connection only after all four
 * steps. Each failing step returns an invalid descriptor and, when asked, a reason in words.
 */
#include "platform/ipc/service_address.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/base/eintr.h"

int PVIPCServiceSocketAddress(const TPVServiceAddress& address, sockaddr_un* out,
                              socklen_t* length) {
  *out = sockaddr_un{};
  out->sun_family = AF_UNIX;
  std::string path = address.directoryPath + "/" + address.name;
  // The bound keeps one byte for the terminator: with Linux's 108-byte sun_path, 107 characters
  // still fit.
  if (path.size() >= sizeof out->sun_path) {
    path = "/proc/self/fd/" + std::to_string(address.directory.Get()) + "/" + address.name;
    if (path.size() >= sizeof out->sun_path) {
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  // Copies no terminator; the zeroed *out supplies it, and the length counts it.
  std::memcpy(out->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return 0;
}

bool PVIPCPeerIsSameUser(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         size == sizeof credentials && credentials.uid == geteuid();
}

pvbase::TUniqueFd PVIPCConnectService(const TPVServiceAddress& address, std::string* reason) {
  sockaddr_un where;
  socklen_t length;
  if (PVIPCServiceSocketAddress(address, &where, &length) != 0) {
    if (reason)
      *reason = "the socket path of service " + address.name + " does not fit a socket address";
    return {};
  }
  pvbase::TUniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) {
    if (reason) *reason = std::string("cannot make a socket: ") + std::strerror(errno);
    return fd;
  }
  const int result = pvbase::RetryOnEINTR(
      [&] { return connect(fd.Get(), reinterpret_cast<const sockaddr*>(&where), length); });
  if (result != 0) {
    // Saved at once, because building the reason allocates and may change errno.
    const int error = errno;
    if (reason)
      *reason = "nobody serves " + address.name + " in " + address.directoryPath + ": " +
                std::strerror(error);
    errno = error;
    return {};
  }
  if (!PVIPCPeerIsSameUser(fd.Get())) {
    if (reason) *reason = "the server of " + address.name + " runs under another user";
    errno = EPERM;
    return {};
  }
  return fd;
}
