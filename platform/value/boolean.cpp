// PVBoolean: two constants in static storage, never freed; nothing makes a third.
#include "platform/value/object_internal.h"
#include "platform/value/pv_scalars.h"

namespace pv {
namespace {

struct BooleanImp : Object {
  constexpr explicit BooleanImp(bool v) : Object(kPVBooleanTypeID, kObjectImmortal, 0), value(v) {}
  bool value;
};

// Constinit builds both objects at compile time, so a static initialiser elsewhere can use them
// before main starts.
constinit BooleanImp sTrue{true};
constinit BooleanImp sFalse{false};

// Casts without a check: the caller must have established the type first, as PVBooleanGetValue
// does.
const BooleanImp* Imp(const PVBoolean* boolean) {
  return reinterpret_cast<const BooleanImp*>(boolean);
}

void DestroyBoolean(Object*) {}  // constants: the last release never comes
bool EqualBoolean(const Object* a, const Object* b) {
  return static_cast<const BooleanImp*>(a)->value == static_cast<const BooleanImp*>(b)->value;
}
// The two values feed different inputs to MixHash, and equal booleans feed the same one, which
// keeps the hash consistent with EqualBoolean.
PVHashCode HashBoolean(const Object* object) {
  return MixHash(static_cast<const BooleanImp*>(object)->value ? 1 : 2);
}
void DescribeBoolean(const Object* object, std::string& out) {
  out += static_cast<const BooleanImp*>(object)->value ? "true" : "false";
}

}  // namespace

const TypeClass kBooleanClass{"boolean", DestroyBoolean, EqualBoolean, HashBoolean,
                              DescribeBoolean};

}  // namespace pv

const PVBoolean* PVBooleanGetTrue() { return reinterpret_cast<const PVBoolean*>(&pv::sTrue); }
const PVBoolean* PVBooleanGetFalse() { return reinterpret_cast<const PVBoolean*>(&pv::sFalse); }

// The type test comes first and short-circuits, so Imp never reads an object of another type. Such
// an object gives false, the same answer as the false constant.
bool PVBooleanGetValue(const PVBoolean* boolean) {
  return pv::IsType(boolean, kPVBooleanTypeID) && pv::Imp(boolean)->value;
}
