#include "sandbox/extension_records.h"

#include "platform/base/byte_order.h"

namespace {

void AppendUInt32(PVData* blob, uint32_t value) {
  uint8_t bytes[4];
  pvbase::StoreHost(bytes, value);
  PVDataAppendBytes(blob, bytes, sizeof bytes);
}

void AppendField(PVData* blob, std::string_view field) {
  PVDataAppendBytes(blob, reinterpret_cast<const uint8_t*>(field.data()),
                    static_cast<PVIndex>(field.size()));
}

}  // namespace

void QNAppendExtensionRecord(PVData* blob, std::string_view pathField,
                             std::string_view tokenField) {
  AppendUInt32(blob, static_cast<uint32_t>(pathField.size()));
  AppendUInt32(blob, static_cast<uint32_t>(tokenField.size()));
  AppendField(blob, pathField);
  AppendField(blob, tokenField);
}

bool QNReadExtensionRecord(pvbase::TBoundedReader& reader, TExtensionRecord* record,
                           uint64_t* required) {
  pvbase::TBoundedReader at = reader;  // reader itself moves only past a whole record
  uint32_t pathLength = 0;
  uint32_t tokenLength = 0;
  if (!at.Read(pathLength) || !at.Read(tokenLength)) {
    *required = kExtensionRecordHeaderSize;
    return false;
  }
  TExtensionRecord read;
  if (!at.ReadBytes(pathLength, read.pathField) || !at.ReadBytes(tokenLength, read.tokenField)) {
    *required = uint64_t{kExtensionRecordHeaderSize} + pathLength + tokenLength;  // cannot wrap
    return false;
  }
  read.size = at.Offset() - reader.Offset();
  reader = at;
  *record = read;
  return true;
}

TExtensionRecordIterator::TExtensionRecordIterator(const uint8_t* blob, uint32_t byteCount)
    : fReader(blob, byteCount) {
  if (!fReader.Read(fCount)) fCount = 0;  // fewer than 4 bytes: no records
}

bool TExtensionRecordIterator::Next(TExtensionRecord* record) {
  if (fCutShort || fIndex >= fCount) return false;
  if (!QNReadExtensionRecord(fReader, record, &fRequired)) {
    fCutShort = true;
    return false;
  }
  ++fIndex;
  return true;
}
