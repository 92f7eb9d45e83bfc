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
// Also initialises libsodium. The key file that was read is held open afterwards: while the
// runtime directory and the key's path are the ones checked before and the path still names
// the held file, which is still acceptable, the key is read again from the held descriptor
// without preparing the directory anew. Any thread.
int LoadTokenKey(TTokenKey& key);

}  // namespace pvsandbox
