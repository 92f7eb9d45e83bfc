// The records of an extension blob (the layout is in sandbox/extensions.h): the one writer of a
// record and the one reader of a blob's records, which consuming a blob and listing its paths
// share. The reader takes a blob as it came from a peer: a count that promises more records than
// there are, lengths that run past the end, fields without their zero.
//
// Pure functions of the bytes given; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/bounded_reader.h"
#include "platform/value/value.h"

// Path length and token length: the bytes in front of a record's two fields.
inline constexpr uint32_t kExtensionRecordHeaderSize = 8;

// One record as it lies in a blob; the spans point into the blob.
struct TExtensionRecord {
  std::span<const uint8_t> pathField;   // the path, zero-terminated and zero-filled
  std::span<const uint8_t> tokenField;  // the token and its zero
  uint64_t size = 0;                    // kExtensionRecordHeaderSize and both fields
};

// Appends a record of the two fields to blob. The caller has checked that each field's length
// fits in 32 bits.
void QNAppendExtensionRecord(PVData* blob, std::string_view pathField, std::string_view tokenField);

// Reads the record at reader's offset. True with *record filled and reader past the record; false
// when the record does not fit in what remains, with reader where it was and *required the bytes
// the record would need (kExtensionRecordHeaderSize when not even its lengths fit).
[[nodiscard]] bool QNReadExtensionRecord(pvbase::TBoundedReader& reader, TExtensionRecord* record,
                                         uint64_t* required);

// The records of a blob in order, as many as its count says and as fit: iteration ends at the
// count, or at the first record that does not fit (CutShort). A null blob, one of fewer than 4
// bytes, and a count of 0 have no records.
class TExtensionRecordIterator {
 public:
  TExtensionRecordIterator(const uint8_t* blob, uint32_t byteCount);

  // The record count the blob states.
  uint32_t Count() const { return fCount; }
  // The index of the record Next reads.
  uint32_t Index() const { return fIndex; }

  // The next record; false at the end of the count or once a record did not fit.
  [[nodiscard]] bool Next(TExtensionRecord* record);

  // After Next returned false: the record at Index() did not fit. Available() is what remained
  // of the blob from its start, Required() what it needs.
  bool CutShort() const { return fCutShort; }
  uint32_t Available() const { return static_cast<uint32_t>(fReader.Remaining()); }
  uint64_t Required() const { return fRequired; }

 private:
  pvbase::TBoundedReader fReader;
  uint32_t fCount = 0;
  uint32_t fIndex = 0;
  bool fCutShort = false;
  uint64_t fRequired = 0;
};
