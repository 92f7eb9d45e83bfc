// PVData in four forms, chosen at creation:
// - a copy: one allocation, the bytes inline behind the header;
// - no-copy: over the caller's bytes, which must outlive it; never freed here;
// - taken over: a malloc buffer, freed with free by the last release;
// - mutable: a buffer of its own (operator new) that grows by moving; only this form changes.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/base/hex.h"
#include "platform/base/small_copy.h"
#include "platform/value/object_memory_internal.h"
#include "platform/value/object_internal.h"
#include "platform/value/pv_data.h"

namespace pv {
namespace {

// Largest length or capacity: keeps doubling and offsets of the buffer far from overflow.
constexpr PVIndex kMaxDataLength = INT64_MAX / 4;
// Smallest buffer a growing mutable data takes: saves the first few reallocations.
constexpr PVIndex kMinGrowth = 64;
// Bytes that a description shows in hex before it cuts off.
constexpr PVIndex kDescribedBytes = 16;

enum class Storage : uint8_t { kInline, kBorrowed, kTaken, kGrowing };

struct DataImp : Object {
  DataImp(Storage kind, uint8_t objectFlags) : Object(kPVDataTypeID, objectFlags), storage(kind) {}
  Storage storage;
  PVIndex length = 0;
  PVIndex capacity = 0;  // of a growing buffer
  uint8_t* bytes = nullptr;
};

DataImp* Imp(PVData* data) { return reinterpret_cast<DataImp*>(data); }
const DataImp* Imp(const PVData* data) { return reinterpret_cast<const DataImp*>(data); }
PVData* Public(DataImp* imp) { return reinterpret_cast<PVData*>(imp); }

DataImp* MutableImp(PVData* data) {
  if (!IsType(data, kPVDataTypeID)) return nullptr;
  DataImp* imp = Imp(data);
  return imp->IsMutable() ? imp : nullptr;
}

bool ValidBytes(const uint8_t* bytes, PVIndex length) {
  return length >= 0 && length <= kMaxDataLength && (bytes || length == 0);
}

// Grows a mutable buffer to hold at least capacity bytes; the new bytes are not initialised.
void Grow(DataImp* imp, PVIndex capacity) {
  if (capacity <= imp->capacity) return;
  PVIndex target = imp->capacity * 2;
  if (target < capacity) target = capacity;
  if (target < kMinGrowth) target = kMinGrowth;
  auto* grown = static_cast<uint8_t*>(::operator new(static_cast<size_t>(target)));
  if (imp->length > 0) std::memcpy(grown, imp->bytes, static_cast<size_t>(imp->length));
  ::operator delete(imp->bytes);
  imp->bytes = grown;
  imp->capacity = target;
}

// The reservation is taken as asked; growth past it doubles.
PVData* CreateMutable(PVIndex capacity) {
  std::unique_ptr<DataImp> imp(new DataImp(Storage::kGrowing, kObjectMutable));
  if (capacity > 0) {
    imp->bytes = static_cast<uint8_t*>(::operator new(static_cast<size_t>(capacity)));
    imp->capacity = capacity;
  }
  return Public(imp.release());
}

void DestroyData(Object* object) {
  auto* imp = static_cast<DataImp*>(object);
  switch (imp->storage) {
    case Storage::kInline: {
      const size_t bytes = sizeof(DataImp) + static_cast<size_t>(imp->length);
      imp->~DataImp();
      FreeObjectOfSize(imp, bytes);
      return;
    }
    case Storage::kTaken:
      std::free(imp->bytes);
      break;
    case Storage::kGrowing:
      ::operator delete(imp->bytes);
      break;
    case Storage::kBorrowed:
      break;
  }
  delete imp;
}

bool EqualData(const Object* a, const Object* b) {
  const auto* x = static_cast<const DataImp*>(a);
  const auto* y = static_cast<const DataImp*>(b);
  return x->length == y->length &&
         (x->length == 0 || std::memcmp(x->bytes, y->bytes, size_t(x->length)) == 0);
}

PVHashCode HashData(const Object* object) {
  const auto* imp = static_cast<const DataImp*>(object);
  return HashBytes(imp->bytes, static_cast<size_t>(imp->length));
}

// "<data 5 bytes: 0102030405>"; past the first bytes, "...".
void DescribeData(const Object* object, std::string& out) {
  const auto* imp = static_cast<const DataImp*>(object);
  out += "<data " + std::to_string(imp->length) + (imp->length == 1 ? " byte" : " bytes");
  if (imp->length > 0) {
    out += ": ";
    const PVIndex shown = imp->length < kDescribedBytes ? imp->length : kDescribedBytes;
    pvbase::AppendHex(out, imp->bytes, static_cast<size_t>(shown));
    if (shown < imp->length) out += "...";
  }
  out += '>';
}

}  // namespace

const TypeClass kDataClass{"data", DestroyData, EqualData, HashData, DescribeData};

}  // namespace pv

using pv::DataImp;
using pv::Storage;

const PVData* PVDataCreate(const uint8_t* bytes, PVIndex length) {
  if (!pv::ValidBytes(bytes, length)) return nullptr;
  void* memory = pv::AllocateObject(sizeof(DataImp) + static_cast<size_t>(length));
  auto* imp = new (memory) DataImp(Storage::kInline, 0);
  imp->bytes = reinterpret_cast<uint8_t*>(imp + 1);
  imp->length = length;
  if (length > 0) std::memcpy(imp->bytes, bytes, static_cast<size_t>(length));
  return pv::Public(imp);
}

const PVData* PVDataCreateWithBytesNoCopy(const uint8_t* bytes, PVIndex length) {
  if (!pv::ValidBytes(bytes, length)) return nullptr;
  auto* imp = new DataImp(Storage::kBorrowed, 0);
  imp->bytes = const_cast<uint8_t*>(bytes);
  imp->length = length;
  return pv::Public(imp);
}

const PVData* PVDataCreateTakingBuffer(void* mallocBuffer, PVIndex length) {
  if (!pv::ValidBytes(static_cast<const uint8_t*>(mallocBuffer), length)) return nullptr;
  auto* imp = new DataImp(Storage::kTaken, 0);
  imp->bytes = static_cast<uint8_t*>(mallocBuffer);
  imp->length = length;
  return pv::Public(imp);
}

PVData* PVDataCreateMutable(PVIndex capacity) {
  if (capacity < 0 || capacity > pv::kMaxDataLength) return nullptr;
  return pv::CreateMutable(capacity);
}

PVData* PVDataCreateMutableCopy(PVIndex capacity, const PVData* data) {
  if (!pv::IsType(data, kPVDataTypeID) || capacity < 0 || capacity > pv::kMaxDataLength)
    return nullptr;
  const DataImp* source = pv::Imp(data);
  PVData* copy = pv::CreateMutable(capacity > source->length ? capacity : source->length);
  PVDataAppendBytes(copy, source->bytes, source->length);
  return copy;
}

PVIndex PVDataGetLength(const PVData* data) {
  return pv::IsType(data, kPVDataTypeID) ? pv::Imp(data)->length : 0;
}

const uint8_t* PVDataGetBytePtr(const PVData* data) {
  return pv::IsType(data, kPVDataTypeID) ? pv::Imp(data)->bytes : nullptr;
}

uint8_t* PVDataGetMutableBytePtr(PVData* data) {
  DataImp* imp = pv::MutableImp(data);
  return imp ? imp->bytes : nullptr;
}

void PVDataSetLength(PVData* data, PVIndex length) {
  DataImp* imp = pv::MutableImp(data);
  if (!imp || length < 0 || length > pv::kMaxDataLength) return;
  if (length > imp->length) {
    pv::Grow(imp, length);
    std::memset(imp->bytes + imp->length, 0, static_cast<size_t>(length - imp->length));
  }
  imp->length = length;
}

namespace {

// Everything but a small append into reserved room: checks, growth, bytes from within.
[[gnu::noinline]] void AppendBytesSlowly(PVData* data, const uint8_t* bytes, PVIndex length) {
  DataImp* imp = pv::MutableImp(data);
  if (!imp || length == 0 || !pv::ValidBytes(bytes, length) ||
      length > pv::kMaxDataLength - imp->length)
    return;
  // The bytes may lie inside this very buffer, which growing can move.
  const bool inside = imp->bytes && bytes >= imp->bytes && bytes < imp->bytes + imp->length;
  const PVIndex offset = inside ? bytes - imp->bytes : 0;
  pv::Grow(imp, imp->length + length);
  if (inside) bytes = imp->bytes + offset;
  std::memmove(imp->bytes + imp->length, bytes, static_cast<size_t>(length));
  imp->length += length;
}

}  // namespace

void PVDataAppendBytes(PVData* data, const uint8_t* bytes, PVIndex length) {
  // Most appends are short and land in room already reserved: those are copied without a
  // library call, and nothing here grows.
  if (pv::IsType(data, kPVDataTypeID) && bytes && length > 0) {
    DataImp* imp = pv::Imp(data);
    const auto from = reinterpret_cast<uintptr_t>(bytes),
               buffer = reinterpret_cast<uintptr_t>(imp->bytes);
    if (imp->IsMutable() && imp->capacity - imp->length >= length &&
        (from + static_cast<uintptr_t>(length) <= buffer ||
         from >= buffer + static_cast<uintptr_t>(imp->capacity))) {
      if (static_cast<size_t>(length) <= pvbase::kSmallCopyMax) {
        pvbase::CopySmall(imp->bytes + imp->length, bytes, static_cast<size_t>(length));
      } else {
        std::memcpy(imp->bytes + imp->length, bytes, static_cast<size_t>(length));
      }
      imp->length += length;
      return;
    }
  }
  AppendBytesSlowly(data, bytes, length);
}

namespace {

[[gnu::noinline]] uint8_t* AppendRoomSlowly(PVData* data, PVIndex length) {
  DataImp* imp = pv::MutableImp(data);
  if (!imp || length <= 0 || length > pv::kMaxDataLength - imp->length) return nullptr;
  pv::Grow(imp, imp->length + length);
  uint8_t* room = imp->bytes + imp->length;
  imp->length += length;
  return room;
}

}  // namespace

uint8_t* PVDataAppendRoom(PVData* data, PVIndex length) {
  // The stream writer takes room for each value it writes, nearly always inside its reservation.
  if (pv::IsType(data, kPVDataTypeID) && length > 0) {
    DataImp* imp = pv::Imp(data);
    if (imp->IsMutable() && imp->capacity - imp->length >= length) {
      uint8_t* room = imp->bytes + imp->length;
      imp->length += length;
      return room;
    }
  }
  return AppendRoomSlowly(data, length);
}

void PVDataReserve(PVData* data, PVIndex capacity) {
  DataImp* imp = pv::MutableImp(data);
  if (!imp || capacity < 0 || capacity > pv::kMaxDataLength) return;
  pv::Grow(imp, capacity);
}

bool PVDataGetBytes(const PVData* data, PVRange range, uint8_t* buffer) {
  if (!pv::IsType(data, kPVDataTypeID)) return false;
  const DataImp* imp = pv::Imp(data);
  if (range.location < 0 || range.length < 0 || range.location > imp->length ||
      range.length > imp->length - range.location || (!buffer && range.length > 0)) {
    return false;
  }
  if (range.length > 0)
    std::memcpy(buffer, imp->bytes + range.location, static_cast<size_t>(range.length));
  return true;
}
