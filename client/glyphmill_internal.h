// Inside the client library: the worker class of the secondary service, which the function
// table runs its entries through, and the constant strings of the queries.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/glyphmill.h"
#include "platform/value/pv_constant_string.h"

// The secondary service, one object at a time per process; does not wait for TGlyphmill.
class TORVGlyphmill : public TCoreGlyphmill {
 public:
  TORVGlyphmill() { pthread_mutex_lock(&sLock); }
  ~TORVGlyphmill() override { pthread_mutex_unlock(&sLock); }

  uint32_t GetServerPort() const override;

  static pthread_mutex_t sLock;
  static std::atomic<uint32_t> sServerPort;
};

// The answer the retrying overload records for a URL whose own request failed.
extern constinit const TPVConstantString<8> kGMFailureMarker;  // "Failure"
// The folder of each domain's library directory that the domain query grants.
extern constinit const TPVConstantString<6> kGMFontsComponent;  // "Fonts"

// The URL buffers of the queries: a URL's byte form travels inline, zero-terminated, so at most
// kGMURLBufferSize - 1 bytes of it.
inline constexpr size_t kGMURLBufferSize = 2048;
