// String constants in static storage: TPVConstantString holds an ASCII string laid out as the
// value library lays out its strings, marked as a shared constant. It is constant-initialised
// (no code runs for it when its module is loaded), retain and release leave it alone, and it is
// never freed. Get() answers the string as a PVString that any value function takes.
//
//   constinit const TPVConstantString kGreeting("hello");
//   PVDictionaryAddValue(dictionary, key, kGreeting.Get());
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/value/pv_base.h"

// The object flag that marks a shared constant, as the value library defines it (checked there).
inline constexpr uint8_t kPVConstantStringFlags = 1;

template <size_t N>
class TPVConstantString {
 public:
  // text: ASCII only, as the 8-bit storage of the value library requires.
  consteval explicit TPVConstantString(const char (&text)[N]) {
    for (size_t i = 0; i < N; ++i) {
      if (static_cast<unsigned char>(text[i]) > 0x7F) throw "a constant string must be ASCII";
      if (i + 1 < N && text[i] == '\0') throw "a constant string holds no zero byte";
      fBytes[i] = text[i];
    }
  }
  TPVConstantString(const TPVConstantString&) = delete;
  TPVConstantString& operator=(const TPVConstantString&) = delete;

  const PVString* Get() const { return reinterpret_cast<const PVString*>(this); }

 private:
  // The value library's object header and string fields, in its order (checked there).
  std::atomic<uint32_t> fRetainCount{1};
  uint16_t fTypeID = kPVStringTypeID;
  uint8_t fFlags = kPVConstantStringFlags;
  uint8_t fWide = 0;
  PVIndex fLength = N - 1;
  std::atomic<PVHashCode> fKnownHash{0};  // never written for a constant
  alignas(PVIndex) char fBytes[N]{};  // zero-terminated, right behind the fields

  friend struct TPVConstantStringLayout;
};

// Where the bytes sit; the value library checks it against its own layout.
struct TPVConstantStringLayout {
  static constexpr size_t kHeaderSize = offsetof(TPVConstantString<1>, fBytes);
};
