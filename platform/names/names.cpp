/*
 * Resolves a service name to a Unix socket in the runtime directory and makes a port from it.
 * Look-up and check-in both start in PrepareAddress, which checks the name and gathers the
 * directory's path, descriptor and identity into a shared address. A look-up then connects and
 * turns the connection into a send right; a check-in locks the directory, clears a stale socket,
 * binds, listens and turns the listener into a receive right. The caller's port is written only on
 * success.
 */
#include "platform/names/names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/ipc/service_address.h"
#include "platform/names/runtime_directory.h"

namespace {

int32_t Refuse(int32_t status, std::string* reason, const std::string& text) {
  if (reason) *reason = text;
  return status;
}

// The runtime directory, checked, with the service's name: what a look-up connects to and a
// check-in binds.
int32_t PrepareAddress(const char* serviceName, std::shared_ptr<TPVServiceAddress>* out,
                       std::string* reason) {
  if (!PVNamesIsValidServiceName(serviceName)) {
    return Refuse(kPVNamesInvalidName, reason,
                  "service name is empty, \".\", \"..\", holds a '/' or is longer than " +
                      std::to_string(kPVNamesMaxServiceNameLength) + " bytes");
  }
  auto address = std::make_shared<TPVServiceAddress>();
  int directoryFd = -1;
  std::string why;
  if (PVRuntimeDirectoryPrepare(&address->directoryPath, &directoryFd, &why) != 0) {
    return Refuse(kPVNamesDirectoryRefused, reason, why);
  }
  // From here the address owns the descriptor, and the returns below need not close it.
  address->directory.Reset(directoryFd);
  struct stat info;
  if (fstat(directoryFd, &info) != 0) {
    return Refuse(kPVNamesFailed, reason,
                  std::string("cannot examine the runtime directory: ") + std::strerror(errno));
  }
  // Device and inode together identify the directory itself, even if its path later names another.
  address->directoryDevice = info.st_dev;
  address->directoryInode = info.st_ino;
  address->name = serviceName;
  // Built only to learn that this address can be expressed at all; check-in builds it again for
  // bind.
  sockaddr_un unused;
  socklen_t length;
  if (PVIPCServiceSocketAddress(*address, &unused, &length) != 0) {
    return Refuse(kPVNamesFailed, reason,
                  "the socket of service " + address->name + " in " + address->directoryPath +
                      " cannot be given a socket address");
  }
  *out = std::move(address);
  return kPVNamesSuccess;
}

}  // namespace

bool PVNamesIsValidServiceName(const char* name) {
  if (!name || !*name) return false;
  const size_t length = std::strlen(name);
  // Counts bytes, not characters: 63 pass, 64 are refused.
  if (length > kPVNamesMaxServiceNameLength) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

int32_t PVNamesLookUp(const char* serviceName, PVPortName* port, std::string* reason) {
  std::shared_ptr<TPVServiceAddress> address;
  if (const int32_t prepared = PrepareAddress(serviceName, &address, reason);
      prepared != kPVNamesSuccess)
    return prepared;
  std::string why;
  pvbase::TUniqueFd connection = PVIPCConnectService(*address, &why);
  if (!connection) {
    const int error = errno;
    if (error == EPERM) return Refuse(kPVNamesNotPermitted, reason, why);
    // ENOENT means no socket file, ECONNREFUSED a file nobody listens on; to a client both mean no
    // service.
    if (error == ENOENT || error == ECONNREFUSED)
      return Refuse(kPVNamesUnknownService, reason, why);
    return Refuse(kPVNamesFailed, reason, why);
  }
  const PVPortName name = PVIPCInsertSendRight(std::move(address), std::move(connection));
  if (!PVPortIsValid(name)) return Refuse(kPVNamesFailed, reason, "no port could be made");
  if (port) *port = name;
  return kPVNamesSuccess;
}

int32_t PVNamesCheckIn(const char* serviceName, PVPortName* port, std::string* reason) {
  std::shared_ptr<TPVServiceAddress> address;
  if (const int32_t prepared = PrepareAddress(serviceName, &address, reason);
      prepared != kPVNamesSuccess)
    return prepared;
  const int dir = address->directory.Get();
  const std::string quoted = "service " + address->name + " in " + address->directoryPath;

  // Two servers checking the same name in at once must not both find it stale and take turns
  // replacing each other's socket: the check and the bind run under a lock of the directory.
  pvbase::TUniqueFd lock(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The lock belongs to this separate open of the directory, so it also holds off other threads of
  // this process, and it lasts until return. It has to cover listen too: a socket that is bound
  // but not yet listening refuses connections and would look stale to another check-in.
  if (!lock || flock(lock.Get(), LOCK_EX) != 0) {
    return Refuse(kPVNamesFailed, reason,
                  "cannot lock the runtime directory: " + std::string(std::strerror(errno)));
  }

  struct stat existing;
  if (fstatat(dir, address->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(existing.st_mode))
      return Refuse(kPVNamesFailed, reason, quoted + " is a file that is no socket");
    std::string ignored;
    pvbase::TUniqueFd probe = PVIPCConnectService(*address, &ignored);
    // EPERM comes from a server under another uid, which also holds the name.
    if (probe || errno == EPERM)
      return Refuse(kPVNamesServiceActive, reason, quoted + " is still served");
    // Only a refused connection shows that nobody listens; after any other error the socket is
    // left alone.
    if (errno != ECONNREFUSED) {
      return Refuse(kPVNamesFailed, reason,
                    "cannot examine " + quoted + ": " + std::strerror(errno));
    }
    // Nobody listens: a server that ended left it.
    if (unlinkat(dir, address->name.c_str(), 0) != 0 && errno != ENOENT) {
      return Refuse(kPVNamesFailed, reason,
                    "cannot remove the stale socket of " + quoted + ": " + std::strerror(errno));
    }
  } else if (errno != ENOENT) {
    return Refuse(kPVNamesFailed, reason, "cannot examine " + quoted + ": " + std::strerror(errno));
  }

  // Close-on-exec matters here: a child program that inherited the listener would keep the socket
  // looking served after this server ended.
  pvbase::TUniqueFd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!listener)
    return Refuse(kPVNamesFailed, reason,
                  std::string("cannot make a socket: ") + std::strerror(errno));
  sockaddr_un where;
  socklen_t length;
  PVIPCServiceSocketAddress(*address, &where, &length);
  if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
    return Refuse(kPVNamesFailed, reason, "cannot bind " + quoted + ": " + std::strerror(errno));
  }
  // The inode is taken from the directory entry, because fstat on the listener describes the
  // socket, not its file.
  struct stat bound;
  if (fstatat(dir, address->name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0 ||
      listen(listener.Get(), SOMAXCONN) != 0) {
    // Kept for the message, since unlinkat may change errno. The file is removed because bind has
    // already created it.
    const int error = errno;
    unlinkat(dir, address->name.c_str(), 0);
    return Refuse(kPVNamesFailed, reason,
                  "cannot listen on " + quoted + ": " + std::strerror(error));
  }
  const PVPortName name =
      PVIPCInsertReceiveRight(std::move(address), std::move(listener), bound.st_ino);
  if (!PVPortIsValid(name)) {
    unlinkat(dir, serviceName, 0);
    return Refuse(kPVNamesFailed, reason, "no port could be made for " + quoted);
  }
  if (port) *port = name;
  return kPVNamesSuccess;
}
