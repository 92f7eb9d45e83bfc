// PVError: a domain (a retained string), a code and optional user info (a retained
// dictionary). The error only holds its user info; it compares and describes it through the
// object model and never looks inside.
#include "platform/value/object_internal.h"
#include "platform/value/pv_scalars.h"
#include "platform/value/pv_string.h"

namespace pv {
namespace {

struct ErrorImp : Object {
  ErrorImp(const PVString* d, PVIndex c, const PVDictionary* info)
      : Object(kPVErrorTypeID), domain(d), code(c), userInfo(info) {}
  const PVString* domain;        // one reference, never null
  PVIndex code;
  const PVDictionary* userInfo;  // one reference, or null
};

const ErrorImp* Imp(const PVError* error) { return reinterpret_cast<const ErrorImp*>(error); }

void DestroyError(Object* object) {
  auto* imp = static_cast<ErrorImp*>(object);
  PVRelease(imp->domain);
  PVRelease(imp->userInfo);
  delete imp;
}

bool EqualError(const Object* a, const Object* b) {
  const auto* x = static_cast<const ErrorImp*>(a);
  const auto* y = static_cast<const ErrorImp*>(b);
  return x->code == y->code && PVEqual(x->domain, y->domain) && PVEqual(x->userInfo, y->userInfo);
}

// Leaves the user info out: equal errors still hash alike, and hashing stays cheap.
PVHashCode HashError(const Object* object) {
  const auto* imp = static_cast<const ErrorImp*>(object);
  return MixHash(PVHash(imp->domain) ^ static_cast<PVHashCode>(imp->code));
}

// "<error Domain 42>", with " " and the user info's description when there is one.
void DescribeError(const Object* object, std::string& out) {
  const auto* imp = static_cast<const ErrorImp*>(object);
  out += "<error ";
  Describe(imp->domain, out);
  out += ' ';
  out += std::to_string(imp->code);
  if (imp->userInfo) {
    out += ' ';
    Describe(imp->userInfo, out);
  }
  out += '>';
}

}  // namespace

const TypeClass kErrorClass{"error", DestroyError, EqualError, HashError, DescribeError};

}  // namespace pv

// Null for a null domain or one that is no string.
const PVError* PVErrorCreate(const PVString* domain, PVIndex code, const PVDictionary* userInfo) {
  if (!pv::IsType(domain, kPVStringTypeID)) return nullptr;
  auto* imp = new pv::ErrorImp(domain, code, userInfo);
  PVRetain(domain);
  PVRetain(userInfo);
  return reinterpret_cast<const PVError*>(imp);
}

const PVString* PVErrorGetDomain(const PVError* error) {
  return pv::IsType(error, kPVErrorTypeID) ? pv::Imp(error)->domain : nullptr;
}

PVIndex PVErrorGetCode(const PVError* error) {
  return pv::IsType(error, kPVErrorTypeID) ? pv::Imp(error)->code : 0;
}

const PVDictionary* PVErrorGetUserInfo(const PVError* error) {
  return pv::IsType(error, kPVErrorTypeID) ? pv::Imp(error)->userInfo : nullptr;
}
