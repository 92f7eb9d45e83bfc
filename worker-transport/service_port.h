// The worker classes' port caches: a service's send right looked up on first need and kept for
// the life of the process.
//
// A cache holds 0 (none yet), the dead name, or a send right published by the first successful
// look-up. Publishing is one compare-and-swap, with no lock: threads that find the cache empty
// at once may each look up, the first swap wins and every caller returns the winner's port; a
// port that lost the swap is released. A failed look-up stores nothing, so the next call looks
// up again. Any thread.
//
// A worker class's override is one call over its own cache (0 at load):
//   static std::atomic<PVPortName> sServerPort;
//   PVPortName TGlyphmill::GetServerPort() const { return QNGetServicePort(sServerPort,
//   kGMServiceName); }
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ipc/ipc.h"

// The cached port, or, when the cache holds 0 or the dead name, the port that a look-up of
// baseName completed with the service-name suffix (service_names.h) publishes. Returns what the
// cache holds afterwards: 0 or the dead name when the look-up failed and nobody published.
PVPortName QNGetServicePort(std::atomic<PVPortName>& cache, const char* baseName);

// The same over a look-up and a release of the caller's (for tests).
using TGMServiceLookUp = int32_t (*)(const char* serviceName, PVPortName* port);
using TGMPortRelease = void (*)(PVPortName port);
PVPortName QNGetServicePort(std::atomic<PVPortName>& cache, const char* baseName,
                            TGMServiceLookUp lookUp, TGMPortRelease release);
