// TProcessStatic<T>: a value made once, on first use, and kept for the rest of the process.
//
// Its destructor is never run: a thread may still use the value while the process exits (a
// helper parked on it, a release thread, a client's thread that ends after main returned), and
// static destruction would pull it from under that thread. Declare it as a function-local
// static, so that the first caller makes it while any other waits for it:
//
//   TTable& Table() {
//     static pvbase::TProcessStatic<TTable> sTable;
//     return *sTable;
//   }
//
// Fork. T may declare any of these members, which are then registered with pthread_atfork once
// the value is made (so the hooks of a value made earlier run inside those of one made later):
//   void ForkPrepare();  // in the forking thread, before fork: take the locks the child needs
//   void ForkParent();   // in the parent after fork: give them back
//   void ForkChild();    // in the child after fork, its one thread: give back the locks and drop
//                        // what the child must not keep
// Or T declares `static constexpr bool kRemadeInChild = true;` and the child gets a new value
// from T's default constructor in the same place: the old one, whose locks and waiters belong
// to threads the child does not have, is dropped without being destroyed. A type with fork
// hooks is held by one TProcessStatic at most.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

namespace pvbase {

namespace process_static_detail {

template <typename T>
concept HasForkPrepare = requires(T& value) { value.ForkPrepare(); };
template <typename T>
concept HasForkParent = requires(T& value) { value.ForkParent(); };
template <typename T>
concept HasForkChild = requires(T& value) { value.ForkChild(); };
template <typename T>
concept RemadeInChild = requires { requires T::kRemadeInChild; };

}  // namespace process_static_detail

template <typename T>
class TProcessStatic {
 public:
  template <typename... TArguments>
  explicit TProcessStatic(TArguments&&... arguments) {
    ::new (static_cast<void*>(fStorage)) T(std::forward<TArguments>(arguments)...);
    if constexpr (kHooked) {
      // A second holder of the type would take the first one's hooks: a bug of ours.
      if (sHooked.exchange(this, std::memory_order_acq_rel) != nullptr) std::abort();
      void (*prepare)() = nullptr;
      void (*parent)() = nullptr;
      void (*child)() = &Child;
      if constexpr (!kRemade && process_static_detail::HasForkPrepare<T>) prepare = &Prepare;
      if constexpr (!kRemade && process_static_detail::HasForkParent<T>) parent = &Parent;
      if constexpr (!kRemade && !process_static_detail::HasForkChild<T>) child = nullptr;
      pthread_atfork(prepare, parent, child);
    }
  }
  // Trivial: no exit-time destructor is registered for the holder, and T's is never run.
  ~TProcessStatic() = default;
  TProcessStatic(const TProcessStatic&) = delete;
  TProcessStatic& operator=(const TProcessStatic&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(fStorage)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(fStorage)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  static constexpr bool kRemade = process_static_detail::RemadeInChild<T>;
  static constexpr bool kHooked = kRemade || process_static_detail::HasForkPrepare<T> ||
                                  process_static_detail::HasForkParent<T> ||
                                  process_static_detail::HasForkChild<T>;

  static TProcessStatic& Hooked() { return *sHooked.load(std::memory_order_acquire); }
  static void Prepare() { Hooked()->ForkPrepare(); }
  static void Parent() { Hooked()->ForkParent(); }
  static void Child() {
    if constexpr (kRemade) {
      ::new (static_cast<void*>(Hooked().fStorage)) T();
    } else if constexpr (process_static_detail::HasForkChild<T>) {
      Hooked()->ForkChild();
    }
  }

  // The holder whose value the fork hooks reach.
  static inline std::atomic<TProcessStatic*> sHooked{nullptr};
  alignas(T) unsigned char fStorage[sizeof(T)];
};

}  // namespace pvbase
