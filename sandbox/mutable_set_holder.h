// TPVMutableSet: the scope-bound owner of one mutable set of value objects compared by value
// (string equality for the paths the extension issuer keeps in it).
//
// Move-only; the set is made empty by the constructor and released with the holder. Confined
// to one thread at a time, as every mutable value is.
#pragma once

#include "platform/value/value.h"

class TPVMutableSet {
 public:
  TPVMutableSet() : fSet(PVAdopt(PVSetCreateMutable(0, &kPVTypeSetCallBacks))) {}
  TPVMutableSet(TPVMutableSet&&) noexcept = default;
  TPVMutableSet& operator=(TPVMutableSet&&) noexcept = default;
  TPVMutableSet(const TPVMutableSet&) = delete;
  TPVMutableSet& operator=(const TPVMutableSet&) = delete;

  PVSet* Get() const { return fSet.get(); }
  bool Contains(const void* value) const { return PVSetContainsValue(fSet.get(), value); }
  // The set takes its own reference; a value equal to a member is not added again.
  void Add(const void* value) { PVSetAddValue(fSet.get(), value); }
  PVIndex GetCount() const { return PVSetGetCount(fSet.get()); }

 private:
  PVRef<PVSet> fSet;
};
