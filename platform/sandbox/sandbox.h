// The platform sandbox: file-read tokens, the grant table of a process and the access check.
//
// A token is a capability to read one path: the path itself and, when it names a directory,
// everything beneath it. It is issued by any process of the user, carried to another process as
// text, and consumed there together with the path it was issued for; consuming records a grant
// in the consuming process, and PVSandboxOpenForReading opens only what the grants cover.
// Tokens are HMAC-SHA256 over the token class, the path, what it grants, an expiry and a random
// nonce, under a per-user key kept in the runtime directory (platform/names/runtime_directory.h)
// as "token.key": 32 bytes, mode 0600, created by whoever needs it first. A key file that is not
// a regular file, is not exactly 32 bytes, belongs to another uid or has any mode bit beyond 0600
// is refused and never used.
//
// What a token grants is fixed when it is issued: the issuer resolves the path (its links, "."
// and "..") and the token names the result. Consuming follows no link at all: a token whose
// granted path now holds a symbolic link in any component is refused, so a directory swapped for
// a link between issuing and consuming grants nothing. Paths are absolute; a relative one is
// refused by both calls. A token verifies for kPVSandboxTokenLifetimeSeconds after it was issued
// (by the wall clock, which the processes of one host share); after that it is refused, so a
// token read from a request or a reply can be replayed for that long at most, and only for the
// path it names.
//
// Every call may run on any thread. Failing calls return -1 and set errno; the out-parameters
// of a failing call are left untouched.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The class of token that PVSandboxOpenForReading honours.
inline constexpr char kPVSandboxClassFileRead[] = "file-read";
// Longest token class (bytes): classes are short names such as the one above.
inline constexpr size_t kPVSandboxMaxClassLength = 64;
// Longest path a token may name (bytes, without the zero): what the kernel accepts.
inline constexpr size_t kPVSandboxMaxPathLength = 4095;
// Most grants one process holds: bounds the memory a stream of tokens can pin.
inline constexpr size_t kPVSandboxMaxGrants = 65536;
// How long a token verifies after it was issued (seconds): a request's tokens are consumed as
// soon as the worker takes the request up, and a reply's as soon as the client reads it; ten
// minutes leave room for a queue behind slow parses and bound how long a token can be replayed.
inline constexpr long kPVSandboxTokenLifetimeSeconds = 10 * 60;

// The operation and filter that PVSandboxCheckAccess understands.
inline constexpr char kPVSandboxOperationFileReadData[] = "file-read-data";
enum : int {
  kPVSandboxFilterPath = 1,                // the check names a path
  kPVSandboxCheckNoReport = 0x40000000,    // flag: a denial is not reported anywhere
};

// Issues a token for reading the absolute path (which need not exist) in the given class
// (letters, digits, '.', '_' and '-'). The path is resolved now (CanonicalPath's rules: its real
// path, or that of its longest existing prefix followed by the missing rest as plain names) and
// the token grants what it resolved to. Returns 0 and sets *token to a zero-terminated string
// from malloc that the caller frees; the token holds no part of the path when the path is
// already canonical, else the canonical path it grants. -1 with errno EINVAL for a null, empty
// or relative path or an unacceptable class, ENAMETOOLONG for a path longer than the limit,
// EACCES when the key file is refused, the error of the runtime directory, or the error of
// resolving path (ENOENT for a ".." after a missing component, EACCES, ELOOP, ENOTDIR...).
int PVSandboxIssueToken(const char* tokenClass, const char* path, char** token);

// Verifies token for path in constant time and records a grant for what the token names in this
// process: the canonical path it was issued for, taken as text and walked without following any
// link (it need not exist; what exists of it must hold no link). Returns 0, or -1 with errno
// EINVAL (malformed token, null, empty or relative path), ENAMETOOLONG, EPERM (the token does
// not verify: forged, issued for another path or class, or under another key), EKEYEXPIRED (its
// lifetime is over, or its expiry lies further ahead than a lifetime), ELOOP (a component of the
// granted path is now a symbolic link), EACCES (the key file is refused), ENOSPC (the grant table
// is full), the error of the runtime directory, or the error of walking the granted path
// (EACCES, ENOTDIR...).
int PVSandboxConsumeToken(const char* path, const char* token);

// Opens path for reading (O_RDONLY, close-on-exec) when a grant of class file-read covers it.
// The path is resolved and its real path checked; the open then follows no symbolic link at
// all and stays beneath the covering grant, so a link, a ".." or a directory swapped for a link
// during the call cannot lead it out of a granted tree: what changed is refused, and nothing
// outside is ever opened, not even for a moment. Only regular files and directories are handed
// out (a FIFO swapped in is refused without waiting for a writer). Returns the descriptor, which
// the caller closes, or -1 with errno EACCES (not covered, the tree changed during the call, or
// not a file or directory), EINVAL, ENAMETOOLONG, or the error of resolving or opening the path.
int PVSandboxOpenForReading(const char* path);

// As PVSandboxOpenForReading, for what is to be read as a file: a directory is refused with
// EISDIR.
int PVSandboxOpenFileForReading(const char* path);

// As PVSandboxOpenForReading, for a directory to be listed (fdopendir): anything else is
// refused with ENOTDIR. The descriptor grants nothing by itself: each entry found in it is
// opened through the grants again, by its path.
int PVSandboxOpenDirectoryForListing(const char* path);

// Forgets every grant of this process.
void PVSandboxRevokeAllGrants();

// Whether process pid may perform operation on path. operation must be
// kPVSandboxOperationFileReadData and filter kPVSandboxFilterPath, optionally with
// kPVSandboxCheckNoReport. Returns above 0 (denied) for a process that runs confined: one
// registered below, or one under a seccomp filter; 0 (allowed) for any other process; -1 with
// errno ESRCH for a process that does not exist, EINVAL for arguments it does not understand.
// Confinement is all or nothing: path must be given but does not change the answer.
int PVSandboxCheckAccess(pid_t pid, const char* operation, int filter, const char* path);

// Marks pid as confined (a parser child this process started) until it is unregistered.
void PVSandboxRegisterConfinedProcess(pid_t pid);
void PVSandboxUnregisterConfinedProcess(pid_t pid);

// The form in which a token may appear in a log: its length and the first 8 hex digits of its
// SHA-256, e.g. "token of 109 bytes, sha256 1a2b3c4d". token may hold any length bytes (null
// with length 0). Writes a zero-terminated string of at most size bytes into buffer.
inline constexpr size_t kPVSandboxRedactedTokenSize = 64;
void PVSandboxFormatRedactedToken(const char* token, size_t length, char* buffer, size_t size);
