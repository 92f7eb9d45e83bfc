// Fixed-width integers read and written at any alignment, in big-endian order (the value
// stream), in little-endian order (bookmark data), or in host order (messages, extension
// blobs, compressed bitmaps: writer and reader share the host).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace pvbase {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "big-endian fields swap on little-endian hosts");

template <typename T>
inline T LoadHost(const void* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
inline void StoreHost(void* p, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &value, sizeof value);
}

inline uint16_t ByteSwap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t ByteSwap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t ByteSwap(uint64_t v) { return __builtin_bswap64(v); }

inline uint32_t LoadBigEndian32(const void* p) { return ByteSwap(LoadHost<uint32_t>(p)); }
inline uint64_t LoadBigEndian64(const void* p) { return ByteSwap(LoadHost<uint64_t>(p)); }
inline void StoreBigEndian32(void* p, uint32_t value) { StoreHost(p, ByteSwap(value)); }
inline void StoreBigEndian64(void* p, uint64_t value) { StoreHost(p, ByteSwap(value)); }

// Little-endian fields (bookmark data): host order on the only hosts there are.
inline uint32_t LoadLittleEndian32(const void* p) { return LoadHost<uint32_t>(p); }
inline uint64_t LoadLittleEndian64(const void* p) { return LoadHost<uint64_t>(p); }
inline void StoreLittleEndian32(void* p, uint32_t value) { StoreHost(p, value); }
inline void StoreLittleEndian64(void* p, uint64_t value) { StoreHost(p, value); }

// The order of a format's fixed-width fields, for code that reads several formats alike.
enum class TByteOrder : uint8_t { kHost, kBigEndian, kLittleEndian };

// A T of 1, 2, 4 or 8 bytes at p in the given order (an integer, or an enumeration of one).
template <typename T>
inline T LoadInOrder(const void* p, TByteOrder order) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 1) {
    return LoadHost<T>(p);
  } else {
    using TBits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                     std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    TBits bits = LoadHost<TBits>(p);
    if (order == TByteOrder::kBigEndian) bits = ByteSwap(bits);  // little-endian is host order here
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
}

// Reverses the bytes of each of count elements of elementSize bytes: host order to big-endian
// and back. Only sizes 2, 4 and 8 are numbers; any other size is left as it is.
inline void SwapElements(uint8_t* bytes, unsigned long elementSize, unsigned long count) {
  if (elementSize != 2 && elementSize != 4 && elementSize != 8) return;
  for (unsigned long e = 0; e < count; ++e) {
    uint8_t* first = bytes + e * elementSize;
    for (unsigned long i = 0, j = elementSize - 1; i < j; ++i, --j) std::swap(first[i], first[j]);
  }
}

}  // namespace pvbase
