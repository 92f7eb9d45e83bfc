// The name server: a service name stands for a socket in the runtime directory
// (platform/names/runtime_directory.h). Servers check a service in; clients look it up and get
// a send right (platform/ipc/ipc.h). Both ends make sure the peer runs under their own
// effective uid: a client and a server of different users never exchange a message.
//
// A service name becomes a file name of the runtime directory, so a name that is empty, ".",
// "..", holds a '/' or is longer than kPVNamesMaxServiceNameLength is refused. A runtime
// directory whose socket paths would not fit a socket address is reached through a descriptor
// of it; a path is never cut.
//
// Any thread may call these; each prepares the runtime directory afresh, so a test may point
// the process at a private directory with setenv. Out-parameters are left untouched on failure.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ipc/ipc.h"

enum : int32_t {
  kPVNamesSuccess = 0,
  kPVNamesInvalidName = 0x4E01,       // the service name cannot be a file name
  kPVNamesUnknownService = 0x4E02,    // nobody serves the name (no socket, or a stale one)
  kPVNamesNotPermitted = 0x4E03,      // the server runs under another uid
  kPVNamesDirectoryRefused = 0x4E04,  // the runtime directory is missing, foreign or open to others
  kPVNamesServiceActive = 0x4E05,     // check-in: someone still serves the name
  kPVNamesFailed = 0x4E06,            // a system call failed; reason says which
};

// Longest service name (bytes, without the zero).
inline constexpr size_t kPVNamesMaxServiceNameLength = 63;

// True when the name may become a file name of the runtime directory.
bool PVNamesIsValidServiceName(const char* name);

// Looks the service up and, when someone serves it under this uid, stores a send right to it
// in *port (the same name again for a service already looked up, with one reference more;
// release each with PVIPCPortRelease). The look-up connects, so a name whose socket is stale
// fails here rather than at the first send. reason (may be null) receives a readable sentence
// on failure.
int32_t PVNamesLookUp(const char* serviceName, PVPortName* port, std::string* reason = nullptr);

// Checks the service in: binds its socket in the runtime directory (a stale socket left by a
// server that ended is replaced; one that someone still listens on is not touched and gives
// kPVNamesServiceActive; a file that is no socket is never removed) and stores the service's
// receive right in *port. Requests are received with PVIPCMessage(kPVIPCReceiveMsg) on it;
// PVIPCPortRelease closes the service and removes its socket.
int32_t PVNamesCheckIn(const char* serviceName, PVPortName* port, std::string* reason = nullptr);
