// TStackBuffer<T, N>: N elements of inline storage that move to the heap when more are needed.
//
// Fields, in order: the count in use, how many inline elements have been cleared, the inline
// storage, the heap storage. The heap storage is in use exactly when the count exceeds N.
// Every element is zero when it first comes into use: heap elements are added as zero, inline
// ones are cleared the first time the count reaches them (the default constructor clears them
// all, the count constructor only the first count, so that a container walk that needs a few of
// 30 slots does not pay for all of them). Shrinking and growing again within the inline storage
// brings earlier elements back. Move-free and copy-free: it lives on the stack of one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

template <typename T, size_t N>
class TStackBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "TStackBuffer holds plain data");

 public:
  TStackBuffer() {
    std::memset(fInline, 0, sizeof fInline);
    fCleared = N;
  }
  // count zero elements.
  explicit TStackBuffer(uint64_t count) { SetCount(count); }
  TStackBuffer(const TStackBuffer&) = delete;
  TStackBuffer& operator=(const TStackBuffer&) = delete;

  uint64_t GetCount() const { return fCount; }
  T* Data() { return fHeap.empty() ? fInline : fHeap.data(); }
  const T* Data() const { return fHeap.empty() ? fInline : fHeap.data(); }
  T& operator[](size_t i) { return Data()[i]; }
  const T& operator[](size_t i) const { return Data()[i]; }
  bool UsesHeap() const { return !fHeap.empty(); }
  static constexpr size_t kInlineCapacity = N;

  // Bytes of heap storage held (0 while the elements are inline).
  size_t HeapBytes() const { return fHeap.capacity() * sizeof(T); }

  // Above N: the current elements move to the heap (once), which is then resized to count.
  // A heap that grows is made exactly count elements large, with no room to spare: a caller that
  // grows step by step chooses its own steps. At most N: heap elements come back inline and the
  // heap storage is released.
  void SetCount(uint64_t count) {
    if (count > N) {
      if (count > fHeap.capacity()) {
        std::vector<T> grown;
        grown.reserve(count);
        if (fHeap.empty()) {
          grown.assign(fInline, fInline + (fCount < N ? fCount : N));
        } else {
          grown.assign(fHeap.begin(), fHeap.end());
        }
        fHeap.swap(grown);
      }
      fHeap.resize(count);
    } else {
      if (!fHeap.empty()) {
        std::memcpy(fInline, fHeap.data(), count * sizeof(T));
        std::vector<T>().swap(fHeap);
        if (count > fCleared) fCleared = count;
      }
      if (count > fCleared) {
        std::memset(fInline + fCleared, 0, (count - fCleared) * sizeof(T));
        fCleared = count;
      }
    }
    fCount = count;
  }

 private:
  uint64_t fCount = 0;
  uint64_t fCleared = 0;  // inline elements [0, fCleared) hold defined values
  T fInline[N];
  std::vector<T> fHeap;
};
