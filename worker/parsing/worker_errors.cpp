/*
 * Builds the error values and validation refusals that travel in answers, and recognises them
 * again. A refusal has two shapes, a dictionary keyed "refused" and an error whose user info is
 * keyed "check"; one helper writes the entry for both and one reads it back. The readers test a
 * value's type before casting it, and the creators hand their caller a reference to release.
 */
#include "worker/parsing/worker_errors.h"

#include <cstring>
#include <string_view>

const PVError* QNCreateWorkerError(PVIndex code) {
  PVRef<const PVString> domain = PVAdopt(PVStringCreateWithCString(kGMWorkerErrorDomain));
  return PVErrorCreate(domain.get(), code, nullptr);
}

namespace {

// A dictionary of the one entry key: check.
PVRef<PVDictionary> Naming(const char* key, const char* check) {
  PVRef<PVDictionary> named = PVAdopt(PVDictionaryCreateMutable(1, &kPVTypeDictionaryKeyCallBacks,
                                                                &kPVTypeDictionaryValueCallBacks));
  PVRef<const PVString> keyString = PVAdopt(PVStringCreateWithCString(key));
  PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(check ? check : ""));
  // A null check becomes an empty name, and a failed allocation leaves the dictionary without its
  // entry; the reader returns an empty string for both.
  if (named && keyString && name) PVDictionaryAddValue(named.get(), keyString.get(), name.get());
  return named;
}

std::string NamedIn(const PVDictionary* dictionary, const char* key) {
  // Exactly one entry is accepted, so a dictionary with further keys is not taken for a refusal.
  if (!dictionary || PVDictionaryGetCount(dictionary) != 1) return {};
  PVRef<const PVString> keyString = PVAdopt(PVStringCreateWithCString(key));
  const void* name = PVDictionaryGetValue(dictionary, keyString.get());
  if (!name || PVGetTypeID(name) != PVStringGetTypeID()) return {};
  const char* text = PVStringGetCStringPtr(static_cast<const PVString*>(name));
  if (!text) return {};
  // strnlen stops at the limit, so a name of 100 bytes yields its first 64.
  return std::string(text, strnlen(text, kGMMaxCheckNameBytes));
}

}  // namespace

const PVDictionary* QNCreateRefusal(const char* check) {
  return Naming("refused", check).release();
}

const PVError* QNCreateRefusalError(const char* check) {
  PVRef<const PVString> domain = PVAdopt(PVStringCreateWithCString(kGMWorkerErrorDomain));
  return PVErrorCreate(domain.get(), kGMErrorInvalid, Naming("check", check).get());
}

std::string QNRefusedCheck(const void* value) {
  if (PVGetTypeID(value) == PVDictionaryGetTypeID())
    return NamedIn(static_cast<const PVDictionary*>(value), "refused");
  if (!QNIsWorkerError(value, kGMErrorInvalid)) return {};
  return NamedIn(PVErrorGetUserInfo(static_cast<const PVError*>(value)), "check");
}

bool QNIsWorkerError(const void* value, PVIndex code) {
  if (PVGetTypeID(value) != PVErrorGetTypeID()) return false;
  const auto* error = static_cast<const PVError*>(value);
  const char* domain = PVStringGetCStringPtr(PVErrorGetDomain(error));
  if (domain == nullptr || std::string_view(domain) != kGMWorkerErrorDomain) return false;
  // No code in the enum is 0, which leaves it free to mean any code.
  return code == 0 || PVErrorGetCode(error) == code;
}
