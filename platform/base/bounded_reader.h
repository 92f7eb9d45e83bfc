// A reader of bytes that came from outside the process (a message, a blob, a datagram): every
// read checks that it lies within the span before it touches a byte.
//
// Each read returns false when it would pass the end, and then changes nothing: neither the
// reader's offset nor the out-parameter. The results are [[nodiscard]], so a value is never used
// without its check. Sizes are compared by subtraction from what remains, never by adding to an
// offset, so no count a peer sends can wrap a bound.
//
// The reader does not own the bytes; they must stay valid while it or a span it handed out is in
// use. Integers are read in the byte order the reader was made with. No shared state: a reader
// belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include "platform/base/byte_order.h"

namespace pvbase {

class TBoundedReader {
 public:
  TBoundedReader() = default;
  // size bytes at bytes; a null bytes is an empty span whatever size says.
  TBoundedReader(const void* bytes, size_t size, TByteOrder order = TByteOrder::kHost)
      : fBytes(static_cast<const uint8_t*>(bytes)), fSize(bytes ? size : 0), fOrder(order) {}
  explicit TBoundedReader(std::span<const uint8_t> bytes, TByteOrder order = TByteOrder::kHost)
      : TBoundedReader(bytes.data(), bytes.size(), order) {}

  size_t Size() const { return fSize; }
  size_t Offset() const { return fOffset; }
  size_t Remaining() const { return fSize - fOffset; }
  bool AtEnd() const { return fOffset == fSize; }
  TByteOrder Order() const { return fOrder; }
  // The bytes not read yet.
  std::span<const uint8_t> Rest() const { return {fBytes + fOffset, Remaining()}; }

  // The next sizeof(T) bytes as an integer (or an enumeration of integer width) in the reader's
  // byte order.
  template <typename T>
  [[nodiscard]] bool Read(T& out) {
    if (!ReadAt(fOffset, out)) return false;
    fOffset += sizeof(T);
    return true;
  }

  // The integer at offset from the start of the span; the reader's offset does not move. For
  // layouts that place fields at fixed offsets.
  template <typename T>
  [[nodiscard]] bool ReadAt(size_t offset, T& out) const {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>,
                  "integers only: a struct has padding and no byte order");
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if (!Fits(offset, sizeof(T))) return false;
    out = LoadInOrder<T>(fBytes + offset, fOrder);
    return true;
  }

  // The next sizeof(T) bytes as a T of fixed-width fields in host order, whatever the reader's
  // order: for the frames of a transport whose writer and reader share the host. T must have no
  // padding, so that every byte of it is a field's.
  template <typename T>
  [[nodiscard]] bool ReadHostStruct(T& out) {
    static_assert(std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>,
                  "a struct without padding");
    if (!Fits(fOffset, sizeof(T))) return false;
    std::memcpy(&out, fBytes + fOffset, sizeof(T));
    fOffset += sizeof(T);
    return true;
  }

  // The next count bytes.
  [[nodiscard]] bool ReadBytes(size_t count, std::span<const uint8_t>& out) {
    if (!BytesAt(fOffset, count, out)) return false;
    fOffset += count;
    return true;
  }

  // The count bytes at offset from the start; the reader's offset does not move.
  [[nodiscard]] bool BytesAt(size_t offset, size_t count, std::span<const uint8_t>& out) const {
    if (!Fits(offset, count)) return false;
    out = std::span<const uint8_t>(fBytes + offset, count);
    return true;
  }

  // A run of count elements of elementSize bytes each: count * elementSize bytes, refused when
  // the product does not fit in size_t.
  [[nodiscard]] bool ReadRun(uint64_t count, size_t elementSize, std::span<const uint8_t>& out) {
    if (elementSize != 0 && count > std::numeric_limits<size_t>::max() / elementSize) return false;
    return ReadBytes(static_cast<size_t>(count) * elementSize, out);
  }

  // A count of TCount's width, then that many bytes. Nothing is consumed unless both fit.
  template <typename TCount>
  [[nodiscard]] bool ReadCounted(std::span<const uint8_t>& out) {
    static_assert(std::is_unsigned_v<TCount>);
    TCount count;
    if (!ReadAt(fOffset, count)) return false;
    if (!Fits(fOffset + sizeof(TCount), count)) return false;
    out = std::span<const uint8_t>(fBytes + fOffset + sizeof(TCount), count);
    fOffset += sizeof(TCount) + count;
    return true;
  }

  // A reader of its own over the next count bytes, in the same byte order.
  [[nodiscard]] bool ReadReader(size_t count, TBoundedReader& out) {
    std::span<const uint8_t> bytes;
    if (!ReadBytes(count, bytes)) return false;
    out = TBoundedReader(bytes.data(), bytes.size(), fOrder);
    return true;
  }

  [[nodiscard]] bool Skip(size_t count) {
    if (count > Remaining()) return false;
    fOffset += count;
    return true;
  }

  // Moves to offset from the start: anywhere up to the end itself.
  [[nodiscard]] bool SeekTo(size_t offset) {
    if (offset > fSize) return false;
    fOffset = offset;
    return true;
  }

 private:
  // count bytes at offset lie within the span.
  bool Fits(size_t offset, size_t count) const {
    return offset <= fSize && count <= fSize - offset;
  }

  const uint8_t* fBytes = nullptr;
  size_t fSize = 0;
  size_t fOffset = 0;
  TByteOrder fOrder = TByteOrder::kHost;
};

}  // namespace pvbase
