// For tests of the string table: its figures, a lower bound, and strings that collide under
// utf8Hash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/value/hash_index_testing.h"
#include "stream/string_uniquer.h"

struct TPVStringTableFigures {
  PVIndex entries;
  size_t bytes;  // the key bytes of all entries
  PVHashIndexProbes probes;
};
TPVStringTableFigures QNGetStringTableFiguresForTesting();

// The table enters no more strings once it holds entries entries, or once another would take
// its key bytes past bytes; a negative entries or a bytes of 0 restores that bound's default.
// Arms the table-full message again.
void QNSetStringTableBoundsForTesting(PVIndex entries, size_t bytes);

// SipHash-2-4 of length bytes under the 16-byte key, by the code that computes the table's
// SipHash-1-3 (with more rounds), so that it can be checked against the crypto library's.
uint64_t QNSipHash24ForTesting(const unsigned char key[16], const unsigned char* bytes,
                               unsigned long length);

// count (at most about 10,000) distinct 8-byte ASCII strings with one utf8Hash, found by running
// the hash backwards: the state after the first four bytes is tabled for every prefix over
// [a-z0-9]; the last four bytes, over printable ASCII, are undone from a fixed state after
// eight bytes, and where that meets a tabled state the prefix and suffix make a string of the
// fixed state's hash. Deterministic; fewer than count when the suffixes run out.
inline std::vector<std::string> QNMakeUTF8HashCollisionsForTesting(size_t count) {
  struct TRound {
    static uint32_t Forward(uint32_t h, uint32_t a, uint32_t b) {
      h += a;
      h = (h << 16) ^ h ^ (b << 11);
      return h + (h >> 11);
    }
    // A state that Forward takes to h, or (rarely: h += h >> 11 wraps, so some states have two
    // predecessors and some none) one it does not; callers check forwards.
    static uint32_t Backward(uint32_t h, uint32_t a, uint32_t b) {
      uint32_t x = h;  // undo h += h >> 11: each step fixes 11 more of the top bits
      for (int i = 0; i < 4; ++i) x = h - (x >> 11);
      x ^= b << 11;
      x ^= x << 16;  // x ^ (x << 16) undoes itself
      return x - a;
    }
  };
  constexpr char kPrefixAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr uint32_t kPrefixLetters = sizeof kPrefixAlphabet - 1;
  constexpr uint32_t kPrefixes = kPrefixLetters * kPrefixLetters * kPrefixLetters * kPrefixLetters;
  constexpr int kBucketBits = 21;
  const auto letter = [&](uint32_t index, int place) {
    for (int i = 0; i < place; ++i) index /= kPrefixLetters;
    return static_cast<uint32_t>(
        static_cast<unsigned char>(kPrefixAlphabet[index % kPrefixLetters]));
  };
  // The state after each prefix, sorted into buckets by its top bits.
  std::vector<uint32_t> states(kPrefixes);
  std::vector<uint32_t> start((size_t{1} << kBucketBits) + 1, 0);
  for (uint32_t p = 0; p < kPrefixes; ++p) {
    states[p] = TRound::Forward(TRound::Forward(0x9E3779B9u, letter(p, 0), letter(p, 1)),
                                letter(p, 2), letter(p, 3));
    ++start[(states[p] >> (32 - kBucketBits)) + 1];
  }
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<uint32_t> byBucket(kPrefixes);
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (uint32_t p = 0; p < kPrefixes; ++p) byBucket[fill[states[p] >> (32 - kBucketBits)]++] = p;

  constexpr uint32_t kTarget = 0x5EED5EEDu;  // the state after all eight bytes
  std::vector<std::string> strings;
  for (uint32_t a4 = 0x20; a4 < 0x7F && strings.size() < count; ++a4) {
    for (uint32_t b4 = 0x20; b4 < 0x7F && strings.size() < count; ++b4) {
      const uint32_t h3 = TRound::Backward(kTarget, a4, b4);
      if (TRound::Forward(h3, a4, b4) != kTarget) continue;
      for (uint32_t a3 = 0x20; a3 < 0x7F && strings.size() < count; ++a3) {
        for (uint32_t b3 = 0x20; b3 < 0x7F && strings.size() < count; ++b3) {
          const uint32_t h2 = TRound::Backward(h3, a3, b3);
          if (TRound::Forward(h2, a3, b3) != h3) continue;
          const uint32_t bucket = h2 >> (32 - kBucketBits);
          for (uint32_t i = start[bucket]; i < start[bucket + 1]; ++i) {
            const uint32_t p = byBucket[i];
            if (states[p] != h2) continue;
            strings.push_back({static_cast<char>(letter(p, 0)), static_cast<char>(letter(p, 1)),
                               static_cast<char>(letter(p, 2)), static_cast<char>(letter(p, 3)),
                               static_cast<char>(a3), static_cast<char>(b3), static_cast<char>(a4),
                               static_cast<char>(b4)});
          }
        }
      }
    }
  }
  if (strings.size() > count) strings.resize(count);
  return strings;
}
