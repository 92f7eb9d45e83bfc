// PVCharacterSet: the members as sorted, merged, inclusive code point ranges (no two ranges
// overlap or touch). Font coverage is a few hundred ranges, so membership is a binary search
// and the bitmap representation is made and read range by range and word by word, never bit
// by bit. An immutable set is one allocation, its ranges behind the header; a mutable one
// keeps them in a heap buffer that doubles.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/base/utf8.h"
#include "platform/value/object_internal.h"
#include "platform/value/object_memory_internal.h"
#include "platform/value/pv_character_set.h"
#include "platform/value/pv_data.h"
#include "platform/value/pv_string.h"

// What a range maker appends to.
struct PVCharacterSetRangeSink {
  std::vector<PVCodePointRange> ranges;
};

void PVCharacterSetRangeSinkAppend(PVCharacterSetRangeSink& sink, uint32_t first, uint32_t last) {
  sink.ranges.push_back(PVCodePointRange{first, last});
}

namespace pv {
namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr PVIndex kPlaneCount = kPVCharacterSetPlaneCount;
constexpr size_t kPlaneBytes = kPVCharacterSetPlaneBitmapSize;
constexpr size_t kPlaneRecordBytes = kPVCharacterSetPlaneRecordSize;
// Largest count of ranges taken from a caller: keeps the working copy's size far from overflow.
constexpr PVIndex kMaxInputRanges = INT32_MAX;
// Code units read from a string at a time: bounds the stack buffer.
constexpr PVIndex kStringChunk = 1024;
// Ranges that a description lists before it cuts off.
constexpr PVIndex kDescribedRanges = 16;
// A mutable set's first buffer: saves the first few doublings.
constexpr PVIndex kMinGrowth = 8;

using Ranges = std::vector<PVCodePointRange>;

// The ranges of a deferred set once made: a block of its own, published once.
struct MadeRanges {
  PVIndex count;
  PVCodePointRange* Ranges() { return reinterpret_cast<PVCodePointRange*>(this + 1); }
};
static_assert(sizeof(MadeRanges) % alignof(PVCodePointRange) == 0, "ranges follow the count");

struct CharacterSetImp : Object {
  explicit CharacterSetImp(uint8_t objectFlags) : Object(kPVCharacterSetTypeID, objectFlags) {}
  PVIndex count = 0;  // ranges
  PVIndex capacity = 0;
  PVCodePointRange* ranges = nullptr;  // inline behind the header when immutable
  // An immutable set's value stream form, retained, once a writer has made it; null until then.
  std::atomic<const PVData*> streamForm{nullptr};
  // A deferred set: its ranges (count and ranges above stay empty) are made by maker from the
  // sourceLength bytes behind the header on first use, and published here with a release store.
  PVCharacterSetRangeMaker maker = nullptr;
  PVIndex sourceLength = 0;
  mutable std::atomic<MadeRanges*> made{nullptr};

  const uint8_t* Source() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  // The ranges of any set, made first when the set is deferred.
  const PVCodePointRange* Ranges() const { return maker ? Made()->Ranges() : ranges; }
  PVIndex Count() const { return maker ? Made()->count : count; }
  MadeRanges* Made() const {
    MadeRanges* ready = made.load(std::memory_order_acquire);
    return ready ? ready : Make();
  }
  MadeRanges* Make() const;

  const PVCodePointRange* begin() const { return Ranges(); }
  const PVCodePointRange* end() const { return Ranges() + Count(); }
};
static_assert(sizeof(CharacterSetImp) % alignof(PVCodePointRange) == 0, "ranges follow the header");
static_assert(sizeof(PVCodePointRange) == 8, "ranges are hashed as bytes");

const CharacterSetImp* Imp(const PVCharacterSet* set) {
  return IsType(set, kPVCharacterSetTypeID) ? reinterpret_cast<const CharacterSetImp*>(set)
                                            : nullptr;
}
CharacterSetImp* MutableImp(PVCharacterSet* set) {
  if (!IsType(set, kPVCharacterSetTypeID)) return nullptr;
  auto* imp = reinterpret_cast<CharacterSetImp*>(set);
  return imp->IsMutable() ? imp : nullptr;
}

// Appends [first, last] to ranges that are sorted and end before first: merged with the last
// range when it overlaps or touches it.
void AppendRange(Ranges& ranges, uint32_t first, uint32_t last) {
  if (!ranges.empty() && first <= ranges.back().last + 1) {
    ranges.back().last = std::max(ranges.back().last, last);
  } else {
    ranges.push_back(PVCodePointRange{first, last});
  }
}

// Sorts and merges ranges in place; those past U+10FFFF are cut, empty ones dropped.
void Normalise(Ranges& ranges) {
  Ranges valid;
  valid.reserve(ranges.size());
  for (PVCodePointRange r : ranges) {
    if (r.first > r.last || r.first > kMaxCodePoint) continue;
    valid.push_back(PVCodePointRange{r.first, std::min(r.last, kMaxCodePoint)});
  }
  std::sort(valid.begin(), valid.end(),
            [](const PVCodePointRange& a, const PVCodePointRange& b) { return a.first < b.first; });
  ranges.clear();
  for (PVCodePointRange r : valid) AppendRange(ranges, r.first, r.last);
}

// The inclusive code points of range, cut at U+10FFFF; false for a negative or empty range or
// one that starts past U+10FFFF.
bool CodePointsOf(PVRange range, uint32_t& first, uint32_t& last) {
  if (range.location < 0 || range.length <= 0 || range.location > kMaxCodePoint) return false;
  first = static_cast<uint32_t>(range.location);
  last = range.length - 1 > kMaxCodePoint - range.location
             ? kMaxCodePoint
             : static_cast<uint32_t>(range.location + range.length - 1);
  return true;
}

// A new immutable set of ranges, which must be sorted and merged.
const PVCharacterSet* CreateImmutable(const Ranges& ranges) {
  void* memory = AllocateObject(sizeof(CharacterSetImp) + ranges.size() * sizeof(PVCodePointRange));
  auto* imp = new (memory) CharacterSetImp(0);
  imp->ranges = reinterpret_cast<PVCodePointRange*>(imp + 1);
  imp->count = imp->capacity = static_cast<PVIndex>(ranges.size());
  if (!ranges.empty())
    std::memcpy(imp->ranges, ranges.data(), ranges.size() * sizeof(PVCodePointRange));
  return reinterpret_cast<const PVCharacterSet*>(imp);
}

}  // namespace

// Threads that ask at once may each make the ranges; the first to publish wins and the others
// free theirs, so every reader sees one block.
MadeRanges* CharacterSetImp::Make() const {
  PVCharacterSetRangeSink sink;
  if (!maker(Source(), sourceLength, sink)) sink.ranges.clear();
  Normalise(sink.ranges);
  void* memory = std::malloc(sizeof(MadeRanges) + sink.ranges.size() * sizeof(PVCodePointRange));
  if (memory == nullptr) throw std::bad_alloc();
  auto* fresh = new (memory) MadeRanges{static_cast<PVIndex>(sink.ranges.size())};
  if (!sink.ranges.empty())
    std::memcpy(fresh->Ranges(), sink.ranges.data(), sink.ranges.size() * sizeof(PVCodePointRange));
  MadeRanges* expected = nullptr;
  if (made.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                   std::memory_order_acquire))
    return fresh;
  std::free(fresh);
  return expected;
}

namespace {

// Merges [first, last] into a mutable set's ranges.
void AddRange(CharacterSetImp* imp, uint32_t first, uint32_t last) {
  PVCodePointRange* begin = imp->ranges;
  PVCodePointRange* end = imp->ranges + imp->count;
  // [lo, hi): the ranges that overlap or touch [first, last].
  PVCodePointRange* lo = std::lower_bound(
      begin, end, first, [](const PVCodePointRange& r, uint32_t c) { return r.last + 1 < c; });
  PVCodePointRange* hi = std::upper_bound(
      lo, end, last, [](uint32_t c, const PVCodePointRange& r) { return c + 1 < r.first; });
  if (lo != hi) {
    first = std::min(first, lo->first);
    last = std::max(last, (hi - 1)->last);
    *lo = PVCodePointRange{first, last};
    std::memmove(lo + 1, hi, static_cast<size_t>(end - hi) * sizeof(PVCodePointRange));
    imp->count -= (hi - lo) - 1;
    return;
  }
  const PVIndex at = lo - begin;
  if (imp->count == imp->capacity) {
    const PVIndex grown = imp->capacity < kMinGrowth ? kMinGrowth : imp->capacity * 2;
    auto* ranges = static_cast<PVCodePointRange*>(
        ::operator new(static_cast<size_t>(grown) * sizeof(PVCodePointRange)));
    if (imp->count > 0)
      std::memcpy(ranges, imp->ranges, static_cast<size_t>(imp->count) * sizeof(PVCodePointRange));
    ::operator delete(imp->ranges);
    imp->ranges = ranges;
    imp->capacity = grown;
  }
  std::memmove(imp->ranges + at + 1, imp->ranges + at,
               static_cast<size_t>(imp->count - at) * sizeof(PVCodePointRange));
  imp->ranges[at] = PVCodePointRange{first, last};
  ++imp->count;
}

// Whether any member lies in [first, last].
bool Intersects(const CharacterSetImp* imp, uint32_t first, uint32_t last) {
  const PVCodePointRange* r =
      std::lower_bound(imp->begin(), imp->end(), first,
                       [](const PVCodePointRange& x, uint32_t c) { return x.last < c; });
  return r != imp->end() && r->first <= last;
}

// Sets the bits of code points first to last (offsets within one plane) in bitmap.
void SetBits(uint8_t* bitmap, uint32_t first, uint32_t last) {
  const uint32_t firstByte = first >> 3, lastByte = last >> 3;
  const auto head = static_cast<uint8_t>(0xFFu << (first & 7));
  const auto tail = static_cast<uint8_t>(0xFFu >> (7 - (last & 7)));
  if (firstByte == lastByte) {
    bitmap[firstByte] |= static_cast<uint8_t>(head & tail);
    return;
  }
  bitmap[firstByte] |= head;
  if (lastByte > firstByte + 1) std::memset(bitmap + firstByte + 1, 0xFF, lastByte - firstByte - 1);
  bitmap[lastByte] |= tail;
}

// Bit i of the result is bit (i & 7) of byte (i >> 3): code point order, on any host.
uint64_t LoadLittleEndian64(const uint8_t* p) {
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  return word;
}

// Appends the members of one plane's 8192-byte bitmap, the plane starting at base. Zero and
// all-ones words are taken whole; the others run by run.
void ScanPlane(const uint8_t* bitmap, uint32_t base, Ranges& ranges) {
  bool inRun = false;
  uint32_t runFirst = 0;
  constexpr uint32_t kWords = kPlaneBytes / 8;
  for (uint32_t w = 0; w < kWords; ++w) {
    // Most of a plane is empty (or, in a run, full): eight words at once while they are.
    const uint64_t skippable = inRun ? ~uint64_t{0} : 0;
    while (w + 8 <= kWords) {
      uint64_t differ = 0;
      for (uint32_t k = 0; k < 8; ++k) {
        uint64_t eight;
        std::memcpy(&eight, bitmap + 8 * (w + k), sizeof eight);
        differ |= eight ^ skippable;
      }
      if (differ != 0) break;
      w += 8;
    }
    if (w == kWords) break;
    const uint64_t word = LoadLittleEndian64(bitmap + 8 * w);
    const uint32_t wordBase = base + 64 * w;
    if (word == (inRun ? ~uint64_t{0} : 0)) continue;
    for (uint32_t bit = 0; bit < 64;) {
      const uint64_t rest = word >> bit;
      if (inRun) {
        bit += static_cast<uint32_t>(std::countr_one(rest));
        if (bit >= 64) break;
        AppendRange(ranges, runFirst, wordBase + bit - 1);
        inRun = false;
      } else {
        if (rest == 0) break;
        bit += static_cast<uint32_t>(std::countr_zero(rest));
        runFirst = wordBase + bit;
        inRun = true;
      }
    }
  }
  if (inRun) AppendRange(ranges, runFirst, base + 0xFFFF);
}

void DestroyCharacterSet(Object* object) {
  auto* imp = static_cast<CharacterSetImp*>(object);
  if (imp->IsMutable()) ::operator delete(imp->ranges);
  if (const PVData* form = imp->streamForm.load(std::memory_order_acquire)) PVRelease(form);
  std::free(imp->made.load(std::memory_order_acquire));
  imp->~CharacterSetImp();
  FreeObject(imp);
}

bool EqualCharacterSet(const Object* a, const Object* b) {
  const auto* x = static_cast<const CharacterSetImp*>(a);
  const auto* y = static_cast<const CharacterSetImp*>(b);
  const PVIndex count = x->Count();
  return count == y->Count() &&
         (count == 0 || std::memcmp(x->Ranges(), y->Ranges(),
                                    static_cast<size_t>(count) * sizeof(PVCodePointRange)) == 0);
}

PVHashCode HashCharacterSet(const Object* object) {
  const auto* imp = static_cast<const CharacterSetImp*>(object);
  return HashBytes(imp->Ranges(), static_cast<size_t>(imp->Count()) * sizeof(PVCodePointRange));
}

// "<character set: U+0061-U+0063, U+1F600>"; past the first ranges, "..."; "<character set:
// empty>".
void DescribeCharacterSet(const Object* object, std::string& out) {
  const auto* imp = static_cast<const CharacterSetImp*>(object);
  out += "<character set:";
  const PVIndex count = imp->Count();
  const PVCodePointRange* ranges = imp->Ranges();
  if (count == 0) out += " empty";
  for (PVIndex i = 0; i < count && i <= kDescribedRanges; ++i) {
    if (i == kDescribedRanges) {
      out += " ...";
      break;
    }
    char text[32];
    const PVCodePointRange r = ranges[i];
    if (r.first == r.last) {
      std::snprintf(text, sizeof text, "%s U+%04X", i ? "," : "", r.first);
    } else {
      std::snprintf(text, sizeof text, "%s U+%04X-U+%04X", i ? "," : "", r.first, r.last);
    }
    out += text;
  }
  out += '>';
}

}  // namespace

const TypeClass kCharacterSetClass{"character set", DestroyCharacterSet, EqualCharacterSet,
                                   HashCharacterSet, DescribeCharacterSet};

}  // namespace pv

using pv::CharacterSetImp;
using pv::Ranges;

const PVCharacterSet* PVCharacterSetCreateWithCharactersInRange(PVRange range) {
  if (range.location < 0 || range.length < 0) return nullptr;
  Ranges ranges;
  uint32_t first, last;
  if (pv::CodePointsOf(range, first, last)) ranges.push_back(PVCodePointRange{first, last});
  return pv::CreateImmutable(ranges);
}

const PVCharacterSet* PVCharacterSetCreateWithRanges(const PVCodePointRange* ranges,
                                                     PVIndex count) {
  if (count < 0 || count > pv::kMaxInputRanges || (count > 0 && !ranges)) return nullptr;
  Ranges normal(ranges, ranges + count);
  pv::Normalise(normal);
  return pv::CreateImmutable(normal);
}

const PVCharacterSet* PVCharacterSetCreateWithCharactersInString(const PVString* string) {
  if (!pv::IsType(string, kPVStringTypeID)) return nullptr;
  const PVIndex length = PVStringGetLength(string);
  Ranges ranges;
  uint16_t units[pv::kStringChunk];
  uint32_t pendingHigh = 0;  // a high surrogate that ended the previous chunk
  for (PVIndex at = 0; at < length;) {
    const PVIndex n = std::min(pv::kStringChunk, length - at);
    PVStringGetCharacters(string, PVRangeMake(at, n), units);
    for (PVIndex i = 0; i < n; ++i) {
      const uint32_t unit = units[i];
      if (pendingHigh) {
        if (pvbase::IsLowSurrogate(unit)) {
          const uint32_t c = pvbase::CombineSurrogates(pendingHigh, unit);
          ranges.push_back(PVCodePointRange{c, c});
          pendingHigh = 0;
          continue;
        }
        ranges.push_back(PVCodePointRange{pendingHigh, pendingHigh});  // a lone high surrogate
        pendingHigh = 0;
      }
      if (pvbase::IsHighSurrogate(unit)) {
        pendingHigh = unit;
      } else {
        ranges.push_back(PVCodePointRange{unit, unit});
      }
    }
    at += n;
  }
  if (pendingHigh) ranges.push_back(PVCodePointRange{pendingHigh, pendingHigh});
  pv::Normalise(ranges);
  return pv::CreateImmutable(ranges);
}

PVCharacterSet* PVCharacterSetCreateMutable() {
  auto* imp = new (pv::AllocateObject(sizeof(CharacterSetImp))) CharacterSetImp(pv::kObjectMutable);
  return reinterpret_cast<PVCharacterSet*>(imp);
}

const PVCharacterSet* PVCharacterSetCreateDeferred(const uint8_t* bytes, PVIndex length,
                                                   PVCharacterSetRangeMaker maker) {
  if (!maker || length < 0 || (length > 0 && !bytes) ||
      static_cast<uint64_t>(length) > SIZE_MAX - sizeof(CharacterSetImp)) {
    return nullptr;
  }
  void* memory = pv::AllocateObject(sizeof(CharacterSetImp) + static_cast<size_t>(length));
  auto* imp = new (memory) CharacterSetImp(0);
  imp->maker = maker;
  imp->sourceLength = length;
  if (length > 0)
    std::memcpy(reinterpret_cast<uint8_t*>(imp + 1), bytes, static_cast<size_t>(length));
  return reinterpret_cast<const PVCharacterSet*>(imp);
}

void PVCharacterSetAddCharactersInRange(PVCharacterSet* set, PVRange range) {
  CharacterSetImp* imp = pv::MutableImp(set);
  uint32_t first, last;
  if (imp && pv::CodePointsOf(range, first, last)) pv::AddRange(imp, first, last);
}

bool PVCharacterSetIsLongCharacterMember(const PVCharacterSet* set, uint32_t codePoint) {
  const CharacterSetImp* imp = pv::Imp(set);
  return imp && codePoint <= pv::kMaxCodePoint && pv::Intersects(imp, codePoint, codePoint);
}

bool PVCharacterSetHasMemberInPlane(const PVCharacterSet* set, PVIndex plane) {
  const CharacterSetImp* imp = pv::Imp(set);
  if (!imp || plane < 0 || plane >= pv::kPlaneCount) return false;
  const auto first = static_cast<uint32_t>(plane) << 16;
  return pv::Intersects(imp, first, first | 0xFFFF);
}

PVIndex PVCharacterSetGetRanges(const PVCharacterSet* set, PVCodePointRange* out,
                                PVIndex capacity) {
  const CharacterSetImp* imp = pv::Imp(set);
  if (!imp) return 0;
  if (out && capacity > 0) {
    const PVIndex n = std::min(capacity, imp->Count());
    std::memcpy(out, imp->Ranges(), static_cast<size_t>(n) * sizeof(PVCodePointRange));
  }
  return imp->Count();
}

PVIndex PVCharacterSetGetCount(const PVCharacterSet* set) {
  const CharacterSetImp* imp = pv::Imp(set);
  PVIndex count = 0;
  if (imp) {
    for (const PVCodePointRange& r : *imp) count += static_cast<PVIndex>(r.last - r.first) + 1;
  }
  return count;
}

const PVData* PVCharacterSetCreateBitmapRepresentation(const PVCharacterSet* set) {
  const CharacterSetImp* imp = pv::Imp(set);
  if (!imp) return nullptr;
  // Where each plane's bits go: plane 0 first, then a record per plane with members.
  uint8_t* planeBits[pv::kPlaneCount] = {};
  size_t records = 0;
  bool present[pv::kPlaneCount] = {true};
  for (PVIndex p = 1; p < pv::kPlaneCount; ++p) {
    const auto first = static_cast<uint32_t>(p) << 16;
    present[p] = pv::Intersects(imp, first, first | 0xFFFF);
    records += present[p];
  }
  const size_t size = pv::kPlaneBytes + records * pv::kPlaneRecordBytes;
  auto* bitmap = static_cast<uint8_t*>(std::calloc(size, 1));
  if (!bitmap) return nullptr;
  planeBits[0] = bitmap;
  uint8_t* record = bitmap + pv::kPlaneBytes;
  for (PVIndex p = 1; p < pv::kPlaneCount; ++p) {
    if (!present[p]) continue;
    record[0] = static_cast<uint8_t>(p);
    planeBits[p] = record + 1;
    record += pv::kPlaneRecordBytes;
  }
  for (PVCodePointRange r : *imp) {
    // A range may cross planes: set it plane by plane.
    for (uint32_t first = r.first; first <= r.last;) {
      const uint32_t plane = first >> 16;
      const uint32_t last = std::min(r.last, first | 0xFFFF);
      pv::SetBits(planeBits[plane], first & 0xFFFF, last & 0xFFFF);
      first = last + 1;
    }
  }
  const PVData* data = PVDataCreateTakingBuffer(bitmap, static_cast<PVIndex>(size));
  if (!data) std::free(bitmap);
  return data;
}

const PVCharacterSet* PVCharacterSetCreateWithBitmapRepresentation(const PVData* bitmap) {
  if (!pv::IsType(bitmap, kPVDataTypeID)) return nullptr;
  const auto length = static_cast<size_t>(PVDataGetLength(bitmap));
  const uint8_t* bytes = PVDataGetBytePtr(bitmap);
  if (length < pv::kPlaneBytes || !bytes) return nullptr;
  const size_t records = (length - pv::kPlaneBytes) / pv::kPlaneRecordBytes;
  if ((length - pv::kPlaneBytes) % pv::kPlaneRecordBytes != 0 || records > pv::kPlaneCount - 1)
    return nullptr;
  uint8_t previous = 0;
  for (size_t i = 0; i < records; ++i) {
    const uint8_t plane = bytes[pv::kPlaneBytes + i * pv::kPlaneRecordBytes];
    if (plane <= previous || plane >= pv::kPlaneCount) return nullptr;
    previous = plane;
  }
  Ranges ranges;
  pv::ScanPlane(bytes, 0, ranges);
  for (size_t i = 0; i < records; ++i) {
    const uint8_t* record = bytes + pv::kPlaneBytes + i * pv::kPlaneRecordBytes;
    pv::ScanPlane(record + 1, static_cast<uint32_t>(record[0]) << 16, ranges);
  }
  return pv::CreateImmutable(ranges);
}

const PVData* PVCharacterSetGetStreamForm(const PVCharacterSet* set) {
  const CharacterSetImp* imp = pv::Imp(set);
  if (!imp || imp->IsMutable()) return nullptr;
  return imp->streamForm.load(std::memory_order_acquire);
}

const PVData* PVCharacterSetKeepStreamForm(const PVCharacterSet* set, const PVData* form) {
  if (!form || !pv::IsType(form, kPVDataTypeID)) return nullptr;
  const CharacterSetImp* imp = pv::Imp(set);
  if (!imp || imp->IsMutable()) return nullptr;
  // The set is immutable; the form is a cache beside its value, so a const set may keep one.
  auto& slot = const_cast<std::atomic<const PVData*>&>(imp->streamForm);
  const PVData* expected = nullptr;
  PVRetain(form);
  if (slot.compare_exchange_strong(expected, form, std::memory_order_acq_rel,
                                   std::memory_order_acquire))
    return form;
  PVRelease(form);  // another writer kept its own first
  return expected;
}
