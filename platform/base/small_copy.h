// Copies of a few bytes without a library call: a call's fixed cost is most of the work when a
// stream writer copies a short name or a 4-byte field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pvbase {

// Longest copy CopySmall makes.
constexpr size_t kSmallCopyMax = 32;

// Copies 1 to kSmallCopyMax bytes between buffers that do not overlap, in at most two
// fixed-size moves each way (the moves may overlap one another).
inline void CopySmall(uint8_t* to, const uint8_t* from, size_t n) {
  if (n > 16) {
    uint8_t head[16], tail[16];
    std::memcpy(head, from, 16);
    std::memcpy(tail, from + n - 16, 16);
    std::memcpy(to, head, 16);
    std::memcpy(to + n - 16, tail, 16);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else {
    const uint8_t first = from[0], middle = from[n / 2], last = from[n - 1];
    to[0] = first;
    to[n / 2] = middle;
    to[n - 1] = last;
  }
}

}  // namespace pvbase
