// The placement key of the hash index, and its testing hooks.
#include "platform/value/hash_index_internal.h"

#include "platform/base/random_bytes.h"

namespace pv {

TSlotKey DrawSlotKey() {
  TSlotKey key;
  // Never aborts: a process that may use no randomness of the kernel still gets a key.
  (void)pvbase::FillRandomBytes(&key, sizeof key);
  key.k2 |= 1;  // an odd multiplier loses no bits of the first product
  return key;
}

namespace {

// The inverse of MixHash: each xor-shift by 33 undoes itself, each odd multiplier has an inverse
// modulo 2^64.
uint64_t InverseOfOddMultiplier(uint64_t a) {
  uint64_t x = a;  // correct to 3 bits; each Newton step doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

PVHashCode UnmixHash(PVHashCode h) {
  static const uint64_t kInverse1 = InverseOfOddMultiplier(0xff51afd7ed558ccdULL);
  static const uint64_t kInverse2 = InverseOfOddMultiplier(0xc4ceb9fe1a85ec53ULL);
  h ^= h >> 33;
  h *= kInverse2;
  h ^= h >> 33;
  h *= kInverse1;
  h ^= h >> 33;
  return h;
}

}  // namespace
}  // namespace pv

std::vector<int64_t> PVMakeSlotCollidingIntegersForTesting(size_t count) {
  // An integer's hash is MixHash(integer); a fixed placement would mix that once more. Placed
  // hashes that differ only above bit 20 share their slot in every index of up to 2^20 slots.
  std::vector<int64_t> integers;
  integers.reserve(count);
  for (size_t i = 1; i <= count; ++i) {
    const PVHashCode placed = static_cast<PVHashCode>(i) << 20;
    integers.push_back(static_cast<int64_t>(pv::UnmixHash(pv::UnmixHash(placed))));
  }
  return integers;
}
