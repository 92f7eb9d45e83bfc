// Where a service's socket is, and the connections to it: shared by the message layer (which
// reconnects a send right after the server restarts) and the name server (look-up, check-in).
// Not for clients.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <memory>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/ipc/ipc.h"

struct TPVServiceAddress {
  pvbase::TUniqueFd directory;  // the runtime directory (O_DIRECTORY), checked when it was opened
  std::string directoryPath;
  std::string name;             // a checked service name: a file name of the directory
  dev_t directoryDevice = 0;
  ino_t directoryInode = 0;
};

// The socket address of the service: the path of its socket when that fits a socket address,
// else the same file reached through the directory's descriptor (/proc/self/fd/N/name). -1
// with errno ENAMETOOLONG when neither fits; never a cut path.
int PVIPCServiceSocketAddress(const TPVServiceAddress& address, sockaddr_un* out,
                              socklen_t* length);

// A close-on-exec SOCK_SEQPACKET connection to the service whose peer runs under this
// process's effective uid. Invalid with errno on failure: ENOENT or ECONNREFUSED when nobody
// serves it, EPERM when the server runs under another uid (reason, when given, says which).
pvbase::TUniqueFd PVIPCConnectService(const TPVServiceAddress& address, std::string* reason);

// True when the connected socket's peer runs under this process's effective uid.
bool PVIPCPeerIsSameUser(int socket);

// A send right to the service: a new name, or one more reference to the name this process
// already has for it. connection (may be invalid) becomes the calling thread's connection to it
// when the thread has none yet.
PVPortName PVIPCInsertSendRight(std::shared_ptr<TPVServiceAddress> address,
                                pvbase::TUniqueFd connection);

// A receive right over a bound, listening socket of the service; socketInode is the socket
// file's, so that closing the service removes its own socket and no successor's.
PVPortName PVIPCInsertReceiveRight(std::shared_ptr<TPVServiceAddress> address,
                                   pvbase::TUniqueFd listener, ino_t socketInode);
