// Service names: the completion rule and the once-made record that holds the suffix.
#include "worker-transport/service_names.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

TSessionManagerImp* TSessionManager::sSessionManager = nullptr;
pthread_once_t TSessionManager::createOnce = PTHREAD_ONCE_INIT;

TSessionManagerImp::TSessionManagerImp() : fServiceNameSuffix(nullptr) {
  // getenv's string may change under a later setenv: the record keeps its own copy.
  if (const char* suffix = std::getenv(kGMServiceNameSuffixVariable))
    fServiceNameSuffix = ::strdup(suffix);
}

TSessionManagerImp::~TSessionManagerImp() { std::free(fServiceNameSuffix); }

TSessionManager::TSessionManager() {
  pthread_once(&createOnce, CreateSessionManager);
  fImp = sSessionManager;
}

void TSessionManager::CreateSessionManager() { sSessionManager = new TSessionManagerImp(); }

char* TSessionManager::ResolveServiceName(char* buffer, unsigned long size,
                                          const char* base) const {
  return QNResolveServiceName(buffer, size, base,
                              fImp != nullptr ? fImp->GetServiceNameSuffix() : nullptr);
}

char* QNResolveServiceName(char* buffer, unsigned long size, const char* base, const char* suffix) {
  if (buffer == nullptr || size == 0) return buffer;
  if (base == nullptr) base = "";
  if (suffix == nullptr) {
    std::snprintf(buffer, size, "%s", base);
    return buffer;
  }
  std::snprintf(buffer, size, "%s_%s", base, suffix);
  const char* marker = std::strstr(suffix, kGMServiceNameMarker);
  if (marker == nullptr) return buffer;

  // The cut takes the marker, what follows it and the '_' before it; a cut from the suffix's
  // first byte takes the '_' that joins the suffix to the base too. It is counted back from the
  // end of what was written, so a name the buffer shortened loses its last bytes instead.
  const char* cut = marker;
  if (cut != suffix && cut[-1] == '_') --cut;
  uint32_t count = static_cast<uint32_t>(std::strlen(cut));
  if (cut == suffix) ++count;
  const auto keep = static_cast<int32_t>(static_cast<uint32_t>(std::strlen(buffer)) - count);
  if (keep > 0) buffer[keep] = '\0';
  return buffer;
}
