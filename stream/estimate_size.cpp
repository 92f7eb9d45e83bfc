// Upper bounds of a value's encoded size, from one walk of the graph without encoding: strings
// count 3 bytes per UTF-16 code unit, character sets the length of their bitmap, URLs the bytes
// of their absolute form.
//
// The walk follows containers to kPVMaxNestingDepth, as the writer does (an empty container
// counts at any depth). A non-empty container beyond it counts 0 and ends the walk of everything
// not yet counted: the writer leaves an empty stream for such a graph anyway, and a container
// that holds itself more than once would otherwise cost a walk exponential in the depth.
#include <algorithm>
#include <bit>

#include "platform/base/nesting_guard.h"
#include "stream/flatten_context.h"
#include "stream/stream_format.h"

namespace {

// Tag and index field.
constexpr PVIndex kHeaderSize = 8;
// Tag, type code and byte size of a number; tag, length and byte of a boolean; tag, length and
// 16 bytes of a UUID; tag, code and the domain's tag and length of an error.
constexpr PVIndex kNumberHeaderSize = 12;
constexpr PVIndex kBooleanSize = 9;
constexpr PVIndex kUUIDSize = 24;
constexpr PVIndex kErrorHeaderSize = 16;
// Largest UTF-8 size of one UTF-16 code unit.
constexpr PVIndex kBytesPerCodeUnit = 3;

// The walk visits a container's elements through the container's apply callback, in place.
struct TWalk {
  int depth = 0;         // containers being counted right now
  bool tooDeep = false;  // a container lay beyond the bound: stop walking
  PVIndex sum = 0;       // of the elements of the container being counted

  // What a container beyond the bound counts.
  PVIndex TooDeep() {
    tooDeep = true;
    return 0;
  }
};

PVIndex SizeOf(const void* value, TWalk& walk);

void CountElement(const void* value, void* walk) {
  auto& w = *static_cast<TWalk*>(walk);
  w.sum += SizeOf(value, w);
}

void CountPair(const void* key, const void* value, void* walk) {
  auto& w = *static_cast<TWalk*>(walk);
  w.sum += SizeOf(key, w);
  w.sum += SizeOf(value, w);
}

// Counts the elements that visit(walk) hands to the callbacks above, inside one level of nesting.
template <typename TVisit>
PVIndex ContainerSize(PVIndex count, TWalk& walk, TVisit visit) {
  if (count == 0) return kHeaderSize;
  const pvbase::TNestingGuard level(walk.depth, kPVMaxNestingDepth);
  if (!level.Entered()) return walk.TooDeep();
  const PVIndex outer = walk.sum;
  walk.sum = kHeaderSize;
  visit();
  const PVIndex sum = walk.sum;
  walk.sum = outer;
  return sum;
}

PVIndex ArraySize(const PVArray* array, TWalk& walk) {
  const PVIndex count = PVArrayGetCount(array);
  return ContainerSize(count, walk, [&] {
    PVArrayApplyFunction(array, PVRangeMake(0, count), CountElement, &walk);
  });
}

PVIndex SetSize(const PVSet* set, TWalk& walk) {
  return ContainerSize(PVSetGetCount(set), walk,
                       [&] { PVSetApplyFunction(set, CountElement, &walk); });
}

PVIndex DictionarySize(const PVDictionary* dictionary, TWalk& walk) {
  return ContainerSize(PVDictionaryGetCount(dictionary), walk,
                       [&] { PVDictionaryApplyFunction(dictionary, CountPair, &walk); });
}

// A set of few ranges (a font's coverage of a few scripts) finds its planes from a copy of them;
// more ranges are asked for plane by plane.
constexpr PVIndex kInlineRanges = 64;

PVIndex CharacterSetSize(const PVCharacterSet* set) {
  PVIndex planes = 0;
  PVCodePointRange ranges[kInlineRanges];
  const PVIndex count = PVCharacterSetGetRanges(set, ranges, kInlineRanges);
  if (count <= kInlineRanges) {
    uint32_t members = 0;  // bit p: a member in plane p
    for (PVIndex i = 0; i < count; ++i) {
      const uint32_t last = std::min<uint32_t>(ranges[i].last >> 16, kPVCharacterSetPlaneCount - 1);
      for (uint32_t plane = ranges[i].first >> 16; plane <= last; ++plane) members |= 1u << plane;
    }
    planes = std::popcount(members & ~1u);
  } else {
    for (PVIndex plane = 1; plane < kPVCharacterSetPlaneCount; ++plane) {
      if (PVCharacterSetHasMemberInPlane(set, plane)) ++planes;
    }
  }
  return kHeaderSize + kPVCharacterSetPlaneBitmapSize + kPVCharacterSetPlaneRecordSize * planes;
}

// The types other than the four commonest, each container a level of the walk.
[[gnu::noinline]] PVIndex OtherSize(const void* value, PVTypeID type, TWalk& walk) {
  if (type == PVCharacterSetGetTypeID())
    return CharacterSetSize(static_cast<const PVCharacterSet*>(value));
  if (type == PVArrayGetTypeID()) return ArraySize(static_cast<const PVArray*>(value), walk);
  if (type == PVDictionaryGetTypeID())
    return DictionarySize(static_cast<const PVDictionary*>(value), walk);
  if (type == PVSetGetTypeID()) return SetSize(static_cast<const PVSet*>(value), walk);
  if (type == PVURLGetTypeID())
    return TPVFlattenContext::EstimatePVURLSize(static_cast<const PVURL*>(value));
  if (type == PVUUIDGetTypeID()) return kUUIDSize;
  if (type == PVErrorGetTypeID()) {
    const PVString* domain = PVErrorGetDomain(static_cast<const PVError*>(value));
    return kBytesPerCodeUnit * PVStringGetLength(domain) + kErrorHeaderSize;
  }
  return 0;  // a type the writer cannot encode
}

// Strings, numbers, booleans and data, which most values are, without a frame of their own.
PVIndex SizeOf(const void* value, TWalk& walk) {
  if (value == nullptr || walk.tooDeep) return 0;
  const PVTypeID type = PVGetTypeID(value);
  if (type == PVStringGetTypeID()) {
    return kBytesPerCodeUnit * PVStringGetLength(static_cast<const PVString*>(value)) + kHeaderSize;
  }
  if (type == PVNumberGetTypeID())
    return PVNumberGetByteSize(static_cast<const PVNumber*>(value)) + kNumberHeaderSize;
  if (type == PVBooleanGetTypeID()) return kBooleanSize;
  if (type == PVDataGetTypeID())
    return PVDataGetLength(static_cast<const PVData*>(value)) + kHeaderSize;
  return OtherSize(value, type, walk);
}

}  // namespace

PVIndex TPVFlattenContext::EstimateSize(const void* value) {
  TWalk walk;
  return SizeOf(value, walk);
}

PVIndex TPVFlattenContext::EstimatePVArraySize(const PVArray* array) {
  TWalk walk;
  return ArraySize(array, walk);
}

PVIndex TPVFlattenContext::EstimatePVDictionarySize(const PVDictionary* dictionary) {
  TWalk walk;
  return DictionarySize(dictionary, walk);
}

PVIndex TPVFlattenContext::EstimatePVSetSize(const PVSet* set) {
  TWalk walk;
  return SetSize(set, walk);
}

PVIndex TPVFlattenContext::EstimatePVURLSize(const PVURL* url) {
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  const PVIndex length = PVURLGetBytes(absolute.get(), nullptr, 0);
  return (length > 0 ? length : 0) + kHeaderSize;
}
