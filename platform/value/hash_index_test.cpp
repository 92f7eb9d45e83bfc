// Where sets and dictionaries place their entries: input chosen to collide under a fixed mix of
// the values' hashes must spread like any other.
#include <gtest/gtest.h>

#include <vector>

#include "platform/value/hash_index_testing.h"
#include "platform/value/object_internal.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_scalars.h"

namespace {

constexpr size_t kColliding = 4096;

std::vector<PVRef<const PVNumber>> Numbers(const std::vector<int64_t>& integers) {
  std::vector<PVRef<const PVNumber>> numbers;
  for (int64_t integer : integers)
    numbers.push_back(PVAdopt(PVNumberCreate(kPVNumberSInt64Type, &integer)));
  return numbers;
}

std::vector<const void*> Pointers(const std::vector<PVRef<const PVNumber>>& numbers) {
  std::vector<const void*> pointers;
  for (const auto& number : numbers) pointers.push_back(number.get());
  return pointers;
}

TEST(HashIndexPlacement, TheCollidingIntegersDoCollideUnderAFixedMix) {
  const auto numbers = Numbers(PVMakeSlotCollidingIntegersForTesting(kColliding));
  for (const auto& number : numbers) {
    EXPECT_EQ(pv::MixHash(PVHash(number.get())) & 0xFFFFF, 0u);
  }
  for (size_t i = 1; i < numbers.size(); ++i)
    EXPECT_FALSE(PVEqual(numbers[i - 1].get(), numbers[i].get()));
}

// At most three quarters full (here half), linear probing keeps entries a step or so from their
// slot; entries that all wanted one slot would sit on average kColliding / 2 away.
TEST(HashIndexPlacement, CollidingIntegersSpreadInEveryKindOfTable) {
  const auto numbers = Numbers(PVMakeSlotCollidingIntegersForTesting(kColliding));
  const std::vector<const void*> values = Pointers(numbers);
  const auto count = static_cast<PVIndex>(values.size());

  PVRef<const PVSet> set = PVAdopt(PVSetCreate(values.data(), count, &kPVTypeSetCallBacks));
  PVRef<PVSet> grown = PVAdopt(PVSetCreateMutable(0, &kPVTypeSetCallBacks));
  for (const void* value : values) PVSetAddValue(grown.get(), value);
  PVRef<const PVDictionary> dictionary =
      PVAdopt(PVDictionaryCreate(values.data(), values.data(), count,
                                 &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks));
  PVRef<PVDictionary> grownDictionary = PVAdopt(PVDictionaryCreateMutable(
      0, &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks));
  for (const void* value : values) PVDictionarySetValue(grownDictionary.get(), value, value);

  struct Case {
    const char* name;
    PVHashIndexProbes probes;
  } cases[] = {
      {"set", PVSetGetProbesForTesting(set.get())},
      {"mutable set", PVSetGetProbesForTesting(grown.get())},
      {"dictionary", PVDictionaryGetProbesForTesting(dictionary.get())},
      {"mutable dictionary", PVDictionaryGetProbesForTesting(grownDictionary.get())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.probes.entries, count) << c.name;
    EXPECT_LE(c.probes.total, 4 * count) << c.name;
    EXPECT_LE(c.probes.longest, 64) << c.name;
  }
  for (const void* value : values) {
    ASSERT_TRUE(PVSetContainsValue(set.get(), value));
    ASSERT_EQ(PVDictionaryGetValue(dictionary.get(), value), value);
  }
}

// The containers' own hashes are sums over the members' hashes and do not depend on the
// process's placement key: these figures hold in every process.
TEST(HashIndexPlacement, ContainerHashesDoNotDependOnThePlacementKey) {
  const auto numbers = Numbers({1, 2, 3});
  const std::vector<const void*> values = Pointers(numbers);
  PVRef<const PVSet> set = PVAdopt(PVSetCreate(values.data(), 3, &kPVTypeSetCallBacks));
  PVRef<const PVDictionary> dictionary =
      PVAdopt(PVDictionaryCreate(values.data(), values.data(), 3, &kPVTypeDictionaryKeyCallBacks,
                                 &kPVTypeDictionaryValueCallBacks));
  EXPECT_EQ(PVHash(set.get()), 0xaad1c8a7bd3cd175ull);
  EXPECT_EQ(PVHash(dictionary.get()), 0xaad1c8a7d955b201ull);
}

}  // namespace
