// The owners of the page-aligned regions that requests and replies carry out of line.
//
// A request region belongs to its context until OrphanBuffer hands it to the message (whose
// send takes it away from this process, delivered or not); a reply region belongs to its
// OOLMemory, which releases it once. Region sizes are whole pages and always below 4 GiB: a
// message carries a region's size in 32 bits, so a context makes no region for bytes that would
// need more, and the request goes out without one rather than with a cut size.
//
// Each object belongs to one call on one thread. Nothing here logs.
#pragma once

#include <cstdint>

#include "stream/flatten_context.h"

// The largest region a message can name: the last whole page below 4 GiB.
uint64_t GMMaxRegionSize();

// Flattens one value into its stream (sized from EstimateSize, grown as needed) and copies the
// stream into a fresh region of rounded(length) bytes.
class TPVVMFlattenContext : public TPVFlattenContext {
 public:
  // value is borrowed; null gives an empty stream and no region.
  explicit TPVVMFlattenContext(const void* value);
  // Releases the region if the context still holds it; the base releases the stream.
  ~TPVVMFlattenContext() override;

  // The base's Flatten: later values reach the stream, never the region.
  void Flatten(const void* value) override;

  virtual uint64_t GetBuffer() const;      // the region's address; 0 when none or orphaned
  virtual uint64_t GetBufferSize() const;  // its size in whole pages; kept by OrphanBuffer
  // Hands the region to the caller: returns its address and forgets it (0 the second time).
  virtual uint64_t OrphanBuffer();
  virtual uint64_t GetSize() const;  // 0
  virtual uint64_t GetAddr() const;  // 0

 private:
  uint64_t fRegionAddress = 0;
  uint64_t fRegionSize = 0;
};

// Copies the bytes of a data object (an extension blob) into a fresh region.
class TVMDataFlattenContext {
 public:
  // data is borrowed and not kept; null or empty data gives no region.
  explicit TVMDataFlattenContext(const PVData* data);
  virtual ~TVMDataFlattenContext();
  TVMDataFlattenContext(const TVMDataFlattenContext&) = delete;
  TVMDataFlattenContext& operator=(const TVMDataFlattenContext&) = delete;

  virtual uint64_t GetBuffer() const;
  virtual uint64_t GetBufferSize() const;
  virtual uint64_t OrphanBuffer();
  virtual uint64_t GetSize() const;  // 0
  virtual uint64_t GetAddr() const;  // 0

 private:
  uint64_t fRegionAddress = 0;
  uint64_t fRegionSize = 0;
};

// A region received in a reply. Starts empty; a message routine that returns 0 fills both fields
// (its out-parameters), and the destructor then releases the whole region at fAddress: the
// count says how many of its bytes are the answer, and the region that arrived may be larger
// than the count's pages. It is unmapped before the destructor returns. Empty, or with either
// field 0, it releases nothing.
struct OOLMemory {
  OOLMemory() = default;
  ~OOLMemory();
  OOLMemory(const OOLMemory&) = delete;
  OOLMemory& operator=(const OOLMemory&) = delete;

  uint64_t fAddress = 0;
  uint32_t fSize = 0;  // the byte count the reply stated, not rounded
};

// The value a reply's region holds, retained for the caller, or null: when status (the message
// routine's) is not 0, the region is empty, or the resurrect context finds the stream corrupted
// (it logs why, once). A damaged stream is no answer, whatever fallback the damage left: an
// empty dictionary would read as "no fonts". On the calling thread.
const void* GMResurrectReplyValue(int32_t status, const OOLMemory& reply);
