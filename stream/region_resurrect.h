// PVResurrectRegion: the one value of a whole received region, resurrected as one
// TPVResurrectContext over the region would (Resurrect, then HasFailed), with the containers
// of a large region read on several threads at once.
//
// The region is first walked without making anything, to find where the elements of its large
// containers begin and end; runs of elements then go to threads, each read by a context of its
// own that starts at the nesting depth the run lies at, and the containers are made from what
// the runs gave, in stream order, by the calls the single context would make. The threads'
// results are used only when every run read without a report, ended exactly where the walk said
// and gave a value for every element; anything else (a stream the walk does not find plainly
// well-formed, a run that failed) is released unseen and the region is read again by one
// context, which reports what it finds. The value and the failed flag are therefore always
// those of the single context; a stream that gives a null element in a container may have its
// platform-log lines written twice.
#pragma once

#include <cstdint>

struct TPVRegionResurrection {
  const void* value = nullptr;  // owned by the caller; null when nothing resulted
  bool failed = false;          // the single context's HasFailed()
  uint64_t runs = 0;            // runs read on threads; 0 when one context read the region
  uint64_t slotBytes = 0;       // bytes of element slots the walk made, whatever the outcome
};

// How a region is spread; the defaults suit a client reading a worker's reply. Tests use
// small figures to split small streams at every depth.
struct TPVRegionSplit {
  uint64_t minimumBytes = 512 * 1024;  // smaller regions are read by one context
  uint64_t bytesPerThread = 128 * 1024;  // at most one thread per this many bytes
  int maximumThreads = 8;  // the calling thread included; capped by the processors allowed
  uint64_t runsPerThread = 8;  // a run is about length / (threads x runsPerThread) bytes
  uint64_t minimumRunBytes = 16 * 1024;
};

TPVRegionResurrection PVResurrectRegion(uint64_t address, uint64_t length,
                                        const TPVRegionSplit& split = {});
