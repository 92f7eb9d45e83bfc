// Big-endian fields of the value stream, read and written byte by byte so that no load or store
// needs alignment. Internal to stream/.
#pragma once

#include <cstdint>
#include <utility>

namespace pvstream {

inline uint32_t LoadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreBigEndian32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

// Reverses the bytes of each of count elements of elementSize bytes: host order to big-endian
// and back on this little-endian host. Only sizes 2, 4 and 8 are numbers; any other size is
// left as it is.
inline void SwapElements(uint8_t* bytes, unsigned long elementSize, unsigned long count) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stream swaps on little-endian hosts");
  if (elementSize != 2 && elementSize != 4 && elementSize != 8) return;
  for (unsigned long e = 0; e < count; ++e) {
    uint8_t* first = bytes + e * elementSize;
    for (unsigned long i = 0, j = elementSize - 1; i < j; ++i, --j) std::swap(first[i], first[j]);
  }
}

}  // namespace pvstream
