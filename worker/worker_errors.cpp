/*
 * Builds the worker's error values and recognises them again by type, domain and code.
 */
#include "worker/worker_errors.h"

#include <string_view>

const PVError* QNCreateWorkerError(PVIndex code) {
  PVRef<const PVString> domain = PVAdopt(PVStringCreateWithCString(kGMWorkerErrorDomain));
  return PVErrorCreate(domain.get(), code, nullptr);
}

bool QNIsWorkerError(const void* value, PVIndex code) {
  // The type is checked before the cast, so a value of another type is never read as an error.
  if (PVGetTypeID(value) != PVErrorGetTypeID()) return false;
  const auto* error = static_cast<const PVError*>(value);
  const char* domain = PVStringGetCStringPtr(PVErrorGetDomain(error));
  if (domain == nullptr || std::string_view(domain) != kGMWorkerErrorDomain) return false;
  return code == 0 || PVErrorGetCode(error) == code;
}
