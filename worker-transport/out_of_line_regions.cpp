// Request and reply regions: made from a stream or a data object, handed on, released.
#include "worker-transport/out_of_line_regions.h"

#include <cstring>
#include <utility>

#include "platform/vm/vm.h"
#include "platform/vm/vm_region.h"
#include "stream/resurrect_context.h"

namespace {

// A fresh region holding length bytes copied from bytes, or no region (address and size 0)
// when length is 0, needs 4 GiB or more, or no pages could be had.
void MakeRegion(const uint8_t* bytes, PVIndex length, uint64_t* address, uint64_t* size) {
  if (length <= 0 || bytes == nullptr) return;
  const uint64_t rounded = PVVMRoundToPage(static_cast<uint64_t>(length));
  if (rounded == 0 || rounded > GMMaxRegionSize()) return;
  uint64_t made = 0;
  if (PVVMAllocate(&made, rounded, kPVVMFlagsRegion) != kPVVMSuccess) return;
  std::memcpy(reinterpret_cast<void*>(made), bytes,
              static_cast<size_t>(length));  // the tail stays zero
  *address = made;
  *size = rounded;
}

}  // namespace

uint64_t GMMaxRegionSize() { return (uint64_t{1} << 32) - PVVMPageSize(); }

// The estimate only reserves: a stream that outgrows it (a character set that compresses by
// less than its bound allows) grows like any mutable data, and the region follows the length.
TPVVMFlattenContext::TPVVMFlattenContext(const void* value)
    : TPVFlattenContext(PVDataCreateMutable(EstimateSize(value)), true) {
  Flatten(value);
  MakeRegion(GetBytePtr(), GetLength(), &fRegionAddress, &fRegionSize);
}

TPVVMFlattenContext::~TPVVMFlattenContext() { PVVMDeallocate(fRegionAddress, fRegionSize); }

void TPVVMFlattenContext::Flatten(const void* value) { TPVFlattenContext::Flatten(value); }

uint64_t TPVVMFlattenContext::GetBuffer() const { return fRegionAddress; }
uint64_t TPVVMFlattenContext::GetBufferSize() const { return fRegionSize; }
uint64_t TPVVMFlattenContext::OrphanBuffer() { return std::exchange(fRegionAddress, 0); }
uint64_t TPVVMFlattenContext::GetSize() const { return 0; }
uint64_t TPVVMFlattenContext::GetAddr() const { return 0; }

TVMDataFlattenContext::TVMDataFlattenContext(const PVData* data) {
  MakeRegion(PVDataGetBytePtr(data), PVDataGetLength(data), &fRegionAddress, &fRegionSize);
}

TVMDataFlattenContext::~TVMDataFlattenContext() { PVVMDeallocate(fRegionAddress, fRegionSize); }

uint64_t TVMDataFlattenContext::GetBuffer() const { return fRegionAddress; }
uint64_t TVMDataFlattenContext::GetBufferSize() const { return fRegionSize; }
uint64_t TVMDataFlattenContext::OrphanBuffer() { return std::exchange(fRegionAddress, 0); }
uint64_t TVMDataFlattenContext::GetSize() const { return 0; }
uint64_t TVMDataFlattenContext::GetAddr() const { return 0; }

OOLMemory::~OOLMemory() {
  if (fAddress == 0 || fSize == 0) return;
  // The count may cover fewer pages than the region that arrived: the whole region goes.
  const uint64_t counted = PVVMRoundToPage(fSize);
  const uint64_t arrived = PVVMRegionSizeAt(fAddress);
  PVVMDeallocate(fAddress, arrived > counted ? arrived : counted);
}

const void* GMResurrectReplyValue(int32_t status, const OOLMemory& reply) {
  if (status != 0 || reply.fAddress == 0 || reply.fSize == 0) return nullptr;
  TPVResurrectContext context(reply.fAddress, reply.fSize);
  PVRef<const void> value = PVAdopt(context.Resurrect());
  if (context.HasFailed()) return nullptr;
  return value.release();
}
