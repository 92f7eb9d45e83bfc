// PVNumber: the code it was made with and its value, integers as int64 and floats as double
// (a 4-byte float is held exactly). Numbers compare by value across codes: 1 == 1.0. NaN equals
// NaN, so that a container can find a NaN it holds; -0.0 equals 0.
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/value/object_memory_internal.h"
#include "platform/value/object_internal.h"
#include "platform/value/pv_scalars.h"

namespace pv {
namespace {

enum class Kind : uint8_t { kInt8, kInt16, kInt32, kInt64, kFloat32, kFloat64 };

// The C type behind each code, by kind; index 0 is unused.
constexpr Kind kKindOfCode[kPVNumberMaxType + 1] = {
    Kind::kInt8,    Kind::kInt8,    Kind::kInt16,   Kind::kInt32,   Kind::kInt64,
    Kind::kFloat32, Kind::kFloat64, Kind::kInt8,    Kind::kInt16,   Kind::kInt32,
    Kind::kInt64,   Kind::kInt64,   Kind::kFloat32, Kind::kFloat64, Kind::kInt64,
};
static_assert(sizeof(long) == 8 && sizeof(PVIndex) == 8 && sizeof(char) == 1,
              "the size table assumes LP64");

bool KnownCode(PVNumberType type) { return type >= 1 && type <= kPVNumberMaxType; }
Kind KindOf(PVNumberType type) { return kKindOfCode[type]; }
bool IsFloatKind(Kind kind) { return kind == Kind::kFloat32 || kind == Kind::kFloat64; }

PVIndex SizeOfKind(Kind kind) {
  switch (kind) {
    case Kind::kInt8: return 1;
    case Kind::kInt16: return 2;
    case Kind::kInt32: case Kind::kFloat32: return 4;
    case Kind::kInt64: case Kind::kFloat64: return 8;
  }
  return 0;
}

struct NumberImp : Object {
  explicit NumberImp(PVNumberType code) : Object(kPVNumberTypeID), type(code) {}
  PVNumberType type;
  union {
    int64_t integer;  // integer codes
    double real;      // float codes
  };
  bool IsFloat() const { return IsFloatKind(KindOf(type)); }
};

const NumberImp* Imp(const PVNumber* number) { return reinterpret_cast<const NumberImp*>(number); }

// 2^63 as a double: the first value past the int64 range.
constexpr double kTwoTo63 = 9223372036854775808.0;

// The int64 that d equals exactly, when there is one.
bool DoubleAsInteger(double d, int64_t& out) {
  if (!(d >= -kTwoTo63 && d < kTwoTo63) || std::trunc(d) != d) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// d toward zero and clamped into int64 (NaN gives 0): what a lossy conversion writes.
int64_t SaturateToInteger(double d) {
  if (std::isnan(d)) return 0;
  if (d >= kTwoTo63) return INT64_MAX;
  if (d < -kTwoTo63) return INT64_MIN;
  return static_cast<int64_t>(d);
}

template <typename T>
bool StoreInteger(int64_t value, void* out) {
  const T narrow = static_cast<T>(value);
  std::memcpy(out, &narrow, sizeof narrow);
  return static_cast<int64_t>(narrow) == value;
}

template <typename T>
int64_t LoadInteger(const void* in) {
  T value;
  std::memcpy(&value, in, sizeof value);
  return value;
}

void DestroyNumber(Object* object) {
  static_cast<NumberImp*>(object)->~NumberImp();
  FreeObjectOfSize(object, sizeof(NumberImp));
}

bool EqualNumber(const Object* a, const Object* b) {
  const auto* x = static_cast<const NumberImp*>(a);
  const auto* y = static_cast<const NumberImp*>(b);
  if (!x->IsFloat() && !y->IsFloat()) return x->integer == y->integer;
  if (x->IsFloat() && y->IsFloat()) {
    return x->real == y->real || (std::isnan(x->real) && std::isnan(y->real));
  }
  const double real = x->IsFloat() ? x->real : y->real;
  const int64_t integer = x->IsFloat() ? y->integer : x->integer;
  int64_t asInteger;
  return DoubleAsInteger(real, asInteger) && asInteger == integer;
}

// A float that equals an integer hashes as that integer; every NaN hashes alike.
PVHashCode HashNumber(const Object* object) {
  const auto* n = static_cast<const NumberImp*>(object);
  int64_t integer = 0;
  if (!n->IsFloat()) {
    integer = n->integer;
  } else {
    if (std::isnan(n->real)) return MixHash(0x7ff8000000000000ULL);
    if (!DoubleAsInteger(n->real, integer)) {
      uint64_t bits;
      std::memcpy(&bits, &n->real, sizeof bits);
      return MixHash(bits);
    }
  }
  return MixHash(static_cast<uint64_t>(integer));
}

// Integers in decimal; floats in the shortest form that reads back to the same value.
void DescribeNumber(const Object* object, std::string& out) {
  const auto* n = static_cast<const NumberImp*>(object);
  char text[64];
  std::to_chars_result r;
  if (KindOf(n->type) == Kind::kFloat32) {
    r = std::to_chars(text, text + sizeof text, static_cast<float>(n->real));
  } else if (n->IsFloat()) {
    r = std::to_chars(text, text + sizeof text, n->real);
  } else {
    r = std::to_chars(text, text + sizeof text, n->integer);
  }
  out.append(text, r.ptr);
}

}  // namespace

const TypeClass kNumberClass{"number", DestroyNumber, EqualNumber, HashNumber, DescribeNumber};

}  // namespace pv

using pv::Kind;

const PVNumber* PVNumberCreate(PVNumberType type, const void* valuePtr) {
  if (!pv::KnownCode(type) || !valuePtr) return nullptr;
  auto* n = new (pv::AllocateObject(sizeof(pv::NumberImp))) pv::NumberImp(type);
  switch (pv::KindOf(type)) {
    case Kind::kInt8: n->integer = pv::LoadInteger<int8_t>(valuePtr); break;
    case Kind::kInt16: n->integer = pv::LoadInteger<int16_t>(valuePtr); break;
    case Kind::kInt32: n->integer = pv::LoadInteger<int32_t>(valuePtr); break;
    case Kind::kInt64: n->integer = pv::LoadInteger<int64_t>(valuePtr); break;
    case Kind::kFloat32: {
      float f;
      std::memcpy(&f, valuePtr, sizeof f);
      n->real = f;
      break;
    }
    case Kind::kFloat64: std::memcpy(&n->real, valuePtr, sizeof n->real); break;
  }
  return reinterpret_cast<const PVNumber*>(n);
}

PVNumberType PVNumberGetType(const PVNumber* number) {
  return pv::IsType(number, kPVNumberTypeID) ? pv::Imp(number)->type : 0;
}

PVIndex PVNumberGetByteSizeOfType(PVNumberType type) {
  return pv::KnownCode(type) ? pv::SizeOfKind(pv::KindOf(type)) : 0;
}

bool PVNumberTypeIsFloat(PVNumberType type) {
  return pv::KnownCode(type) && pv::IsFloatKind(pv::KindOf(type));
}

const char* PVNumberTypeGetName(PVNumberType type) {
  static constexpr const char* kNames[kPVNumberMaxType + 1] = {
      "",    "int8",  "int16", "int32",     "int64", "float32", "float64", "char",
      "short", "int", "long",  "long long", "float", "double",  "index"};
  return pv::KnownCode(type) ? kNames[type] : "";
}

PVIndex PVNumberGetByteSize(const PVNumber* number) {
  return PVNumberGetByteSizeOfType(PVNumberGetType(number));
}

bool PVNumberIsFloatType(const PVNumber* number) {
  return pv::IsType(number, kPVNumberTypeID) && pv::Imp(number)->IsFloat();
}

bool PVNumberGetValue(const PVNumber* number, PVNumberType type, void* valuePtr) {
  if (!pv::IsType(number, kPVNumberTypeID) || !pv::KnownCode(type) || !valuePtr) return false;
  const pv::NumberImp* n = pv::Imp(number);
  const Kind target = pv::KindOf(type);
  if (pv::IsFloatKind(target)) {
    double real = n->real;
    bool exact = true;
    if (!n->IsFloat()) {
      real = static_cast<double>(n->integer);
      int64_t back;
      exact = pv::DoubleAsInteger(real, back) && back == n->integer;
    }
    if (target == Kind::kFloat64) {
      std::memcpy(valuePtr, &real, sizeof real);
      return exact;
    }
    // Past the float range the value becomes an infinity of its sign, and is not exact.
    const bool overflows = std::isfinite(real) && std::fabs(real) > static_cast<double>(FLT_MAX);
    const float f = overflows ? (real > 0 ? HUGE_VALF : -HUGE_VALF) : static_cast<float>(real);
    std::memcpy(valuePtr, &f, sizeof f);
    if (!n->IsFloat()) {  // the integer itself must survive, not only its double
      int64_t back;
      return exact && pv::DoubleAsInteger(static_cast<double>(f), back) && back == n->integer;
    }
    return static_cast<double>(f) == real || (std::isnan(f) && std::isnan(real));
  }
  int64_t integer = 0;
  bool exact = true;
  if (!n->IsFloat()) {
    integer = n->integer;
  } else {
    exact = pv::DoubleAsInteger(n->real, integer);
    if (!exact) integer = pv::SaturateToInteger(n->real);
  }
  switch (target) {
    case Kind::kInt8: return pv::StoreInteger<int8_t>(integer, valuePtr) && exact;
    case Kind::kInt16: return pv::StoreInteger<int16_t>(integer, valuePtr) && exact;
    case Kind::kInt32: return pv::StoreInteger<int32_t>(integer, valuePtr) && exact;
    default: return pv::StoreInteger<int64_t>(integer, valuePtr) && exact;
  }
}
