// Data: byte strings. Immutable data is made once; mutable data grows as bytes are appended.
#pragma once

#include "platform/value/pv_base.h"

// A copy of length bytes.
const PVData* PVDataCreate(const uint8_t* bytes, PVIndex length);
// Over bytes the data neither copies nor frees; the bytes must outlive the data.
const PVData* PVDataCreateWithBytesNoCopy(const uint8_t* bytes, PVIndex length);
// Takes over a malloc buffer and frees it when the data goes. On failure (negative length)
// the buffer is still the caller's.
const PVData* PVDataCreateTakingBuffer(void* mallocBuffer, PVIndex length);
// Mutable and empty; capacity is how many bytes to reserve up front (0: none). The data grows
// past it as needed.
PVData* PVDataCreateMutable(PVIndex capacity);
PVData* PVDataCreateMutableCopy(PVIndex capacity, const PVData* data);

PVIndex PVDataGetLength(const PVData* data);
const uint8_t* PVDataGetBytePtr(const PVData* data);  // null for empty data is allowed
// Null for immutable data.
uint8_t* PVDataGetMutableBytePtr(PVData* data);
// Mutable only: grows with zero bytes or cuts. Negative lengths are ignored.
void PVDataSetLength(PVData* data, PVIndex length);
void PVDataAppendBytes(PVData* data, const uint8_t* bytes, PVIndex length);
// Mutable only: lengthens the data by length bytes, growing it as an append does, and returns
// where those bytes start; they are not initialised, and the caller writes them before anything
// reads the data (cutting back with PVDataSetLength what it did not use). The pointer is valid
// until the data next grows. Null, with nothing changed, for immutable data, a length that is not
// positive or one the data cannot grow by.
uint8_t* PVDataAppendRoom(PVData* data, PVIndex length);
// Makes room for at least capacity bytes without changing the length.
void PVDataReserve(PVData* data, PVIndex capacity);
// Copies range, which must lie within the data, to buffer. False (nothing copied) otherwise.
bool PVDataGetBytes(const PVData* data, PVRange range, uint8_t* buffer);
