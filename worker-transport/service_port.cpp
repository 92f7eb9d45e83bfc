// Look up, publish with one compare-and-swap, read again.
#include "worker-transport/service_port.h"

#include "platform/names/names.h"
#include "worker-transport/service_names.h"

namespace {

int32_t LookUp(const char* serviceName, PVPortName* port) {
  return PVNamesLookUp(serviceName, port);
}
void Release(PVPortName port) { PVIPCPortRelease(port); }

}  // namespace

PVPortName QNGetServicePort(std::atomic<PVPortName>& cache, const char* baseName) {
  return QNGetServicePort(cache, baseName, LookUp, Release);
}

PVPortName QNGetServicePort(std::atomic<PVPortName>& cache, const char* baseName,
                            TGMServiceLookUp lookUp, TGMPortRelease release) {
  PVPortName cached = cache.load(std::memory_order_acquire);
  if (PVPortIsValid(cached)) return cached;  // no record, no name, no look-up

  char name[kGMServiceNameBufferSize];
  TSessionManager().ResolveServiceName(name, sizeof name, baseName);
  PVPortName port = kPVPortNull;
  if (lookUp(name, &port) == 0 && PVPortIsValid(port)) {
    // Another thread published first. Each look-up holds its own reference, even when both
    // got the same name, so this one's goes.
    if (!cache.compare_exchange_strong(cached, port, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      release(port);
    }
  }
  return cache.load(std::memory_order_acquire);
}
