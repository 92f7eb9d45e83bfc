// For tests of where sets and dictionaries place their entries.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/value/pv_containers.h"

// How far entries sit from the slot their hash chooses, over a container's whole index.
struct PVHashIndexProbes {
  PVIndex entries;
  PVIndex total;    // the sum of the distances
  PVIndex longest;  // the largest distance
};

// All zero for null or a value of another type.
PVHashIndexProbes PVSetGetProbesForTesting(const PVSet* set);
PVHashIndexProbes PVDictionaryGetProbesForTesting(const PVDictionary* dictionary);

// count distinct integers whose numbers would all want the same slot of any index of up to 2^20
// slots if entries were placed by a fixed mix of their hashes (the value hash's own mix applied
// once more): the mix is inverted, twice.
std::vector<int64_t> PVMakeSlotCollidingIntegersForTesting(size_t count);
