// Numbers, booleans, UUIDs and errors.
#pragma once

#include "platform/value/pv_base.h"

// Number type codes. A number remembers the code it was made with and reports it back; the
// value stream carries the code as reported.
//
//   code  type          bytes   code  type          bytes
//   1     int8          1       8     short         2
//   2     int16         2       9     int           4
//   3     int32         4       10    long          8   (64-bit long on this platform)
//   4     int64         8       11    long long     8
//   5     float32       4       12    float         4
//   6     float64       8       13    double        8
//   7     char          1       14    PVIndex       8
//
// Any other code is unknown: PVNumberCreate makes no number of it.
using PVNumberType = int32_t;
enum : PVNumberType {
  kPVNumberSInt8Type = 1,
  kPVNumberSInt16Type = 2,
  kPVNumberSInt32Type = 3,
  kPVNumberSInt64Type = 4,
  kPVNumberFloat32Type = 5,
  kPVNumberFloat64Type = 6,
  kPVNumberCharType = 7,
  kPVNumberShortType = 8,
  kPVNumberIntType = 9,
  kPVNumberLongType = 10,
  kPVNumberLongLongType = 11,
  kPVNumberFloatType = 12,
  kPVNumberDoubleType = 13,
  kPVNumberIndexType = 14,
  kPVNumberMaxType = 14,
};

// valuePtr points at a value of the C type of code (byteSize bytes, host order). Null for an
// unknown code or a null valuePtr.
const PVNumber* PVNumberCreate(PVNumberType type, const void* valuePtr);
PVNumberType PVNumberGetType(const PVNumber* number);  // 0 for null
PVIndex PVNumberGetByteSize(const PVNumber* number);   // of its own type; 0 for null
PVIndex PVNumberGetByteSizeOfType(PVNumberType type);  // 0 for an unknown code
bool PVNumberTypeIsFloat(PVNumberType type);           // false for an unknown code
// The C type a code stands for ("int8" ... "int64", "float32", "float64", "char", "short",
// "int", "long", "long long", "float", "double", "index"); "" for an unknown code.
const char* PVNumberTypeGetName(PVNumberType type);
bool PVNumberIsFloatType(const PVNumber* number);
// Writes the value converted to type into valuePtr. False when the conversion loses
// information (it is still written, truncated or rounded) or for an unknown type.
bool PVNumberGetValue(const PVNumber* number, PVNumberType type, void* valuePtr);

// Booleans: two shared constants, never freed.
const PVBoolean* PVBooleanGetTrue();
const PVBoolean* PVBooleanGetFalse();
bool PVBooleanGetValue(const PVBoolean* boolean);  // false for null

// UUIDs: 16 bytes in the order of the text form.
struct PVUUIDBytes {
  uint8_t byte[16];
};
const PVUUID* PVUUIDCreateFromBytes(const PVUUIDBytes& bytes);
const PVUUID* PVUUIDCreateRandom();
// From the text form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (either case); null otherwise.
const PVUUID* PVUUIDCreateFromString(const PVString* text);
PVUUIDBytes PVUUIDGetBytes(const PVUUID* uuid);  // all zero for null
const PVString* PVUUIDCreateString(const PVUUID* uuid);  // lower case

// Errors: a domain, a code and an optional user-info dictionary (retained).
const PVError* PVErrorCreate(const PVString* domain, PVIndex code, const PVDictionary* userInfo);
const PVString* PVErrorGetDomain(const PVError* error);
PVIndex PVErrorGetCode(const PVError* error);
const PVDictionary* PVErrorGetUserInfo(const PVError* error);  // null when there is none
