// Inside the platform sandbox: the per-user token key in the runtime directory.
#pragma once

#include <cstddef>

namespace pvsandbox {

inline constexpr char kTokenKeyFileName[] = "token.key";
inline constexpr size_t kTokenKeySize = 32;

// The key's bytes; wiped when it goes out of scope. Lives on the stack of one call.
struct TTokenKey {
  TTokenKey() = default;
  ~TTokenKey();
  TTokenKey(const TTokenKey&) = delete;
  TTokenKey& operator=(const TTokenKey&) = delete;

  unsigned char bytes[kTokenKeySize] = {};
};

// Reads the key from the runtime directory, creating it first when there is none: a temporary
// file is written, synced and linked into place, so a reader never sees a partial key; when
// another process links first, its key is read and used. Returns 0, or -1 with errno EACCES
// for a key file that is refused, or the error of the runtime directory or of the file system.
// Also initialises libsodium. The key and the directory it was read from are held open
// afterwards: while the runtime directory's path is the one read before, the held directory is
// still private to the effective uid and the held key file unchanged since (fstat: linked,
// acceptable, device, inode and change time), the key is taken from memory without preparing
// the directory or reading the file anew. Any thread.
int LoadTokenKey(TTokenKey& key);

}  // namespace pvsandbox
