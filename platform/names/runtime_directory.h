// The runtime directory: the one per-user directory that holds the sandbox's token key and the
// sockets of the name server.
//
// Chosen from the environment: $GLYPHMILL_RUNTIME_DIR, else $XDG_RUNTIME_DIR/glyphmill when
// XDG_RUNTIME_DIR is an absolute path, else /tmp/glyphmill-<effective uid>. An empty variable
// counts as unset. The directory is created (mode 0700, its parent must exist) when it is
// missing, and refused when it is a symbolic link, not a directory, not owned by the effective
// uid, or open to its group or others in any mode bit: a directory someone else could write to
// would let them replace the key or the sockets. A refused directory is never replaced by
// another one silently (a client and its worker must meet in one place): the refusal's reason
// is one line naming the directory, what is wrong with it and what the user can do.
//
// Any thread may call these; they read the environment on every call, so a test may point a
// process at a private directory with setenv.
#pragma once

#include <string>

// Longest runtime directory path accepted (bytes, without the zero): room is left below
// PATH_MAX for the names of the files inside it.
inline constexpr size_t kPVRuntimeDirectoryMaxPathLength = 3072;

// The path the environment chooses, without touching the file system. Empty (errno EINVAL or
// ENAMETOOLONG) when $GLYPHMILL_RUNTIME_DIR is relative or the path is too long.
std::string PVRuntimeDirectoryCopyPath();

// Makes sure the runtime directory exists and may be trusted. On success returns 0, *path (may
// be null) holds its path and *directoryFd (may be null) an O_DIRECTORY descriptor of it, opened
// close-on-exec, that the caller closes. On failure returns -1 with errno set (ENOTDIR, ELOOP
// for a symbolic link, EPERM for a foreign owner or a wider mode, or what mkdir or open gave)
// and *reason (may be null) a readable sentence naming the path; the out-parameters for path and
// descriptor are left untouched.
int PVRuntimeDirectoryPrepare(std::string* path, int* directoryFd, std::string* reason);
