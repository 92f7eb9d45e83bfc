// PVRef<T>: the scope-bound owner of one reference to a value object.
//
// Move-only. A reference enters a holder visibly: PVRef<T>::Adopt takes over a reference the
// caller already owns (the result of a Create or Copy call), PVRef<T>::Retain takes a new one.
#pragma once

#include <utility>

#include "platform/value/pv_base.h"

template <typename T>
class [[nodiscard]] PVRef {
 public:
  PVRef() = default;
  static PVRef Adopt(T* value) { return PVRef(value); }
  static PVRef Retain(T* value) {
    PVRetain(value);
    return PVRef(value);
  }

  PVRef(PVRef&& other) noexcept : fValue(std::exchange(other.fValue, nullptr)) {}
  PVRef& operator=(PVRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fValue, nullptr));
    return *this;
  }
  PVRef(const PVRef&) = delete;
  PVRef& operator=(const PVRef&) = delete;
  ~PVRef() { PVRelease(fValue); }

  T* get() const { return fValue; }
  T* operator->() const { return fValue; }
  explicit operator bool() const { return fValue != nullptr; }

  // Gives up ownership; the caller now owns the reference.
  [[nodiscard]] T* release() { return std::exchange(fValue, nullptr); }
  // Releases the held reference and adopts value.
  void reset(T* value = nullptr) {
    T* old = std::exchange(fValue, value);
    PVRelease(old);
  }

 private:
  explicit PVRef(T* value) : fValue(value) {}
  T* fValue = nullptr;
};

template <typename T>
PVRef<T> PVAdopt(T* value) {
  return PVRef<T>::Adopt(value);
}
