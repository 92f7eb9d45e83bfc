// PVResurrectRegion: a walk that finds the runs of a large region's containers, threads that
// read the runs, and the containers made from their values.
#include "stream/region_resurrect.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/helper_threads.h"
#include "platform/value/value.h"
#include "stream/resurrect_context.h"
#include "stream/stream_format.h"

namespace {

TPVRegionResurrection ResurrectWithOneContext(uint64_t address, uint64_t length) {
  TPVResurrectContext context(address, length);
  const void* value = context.Resurrect();
  return {value, context.HasFailed(), 0, 0};
}

// Every value takes at least its tag and one 4-byte field.
constexpr uint64_t kSmallestValue = 8;

bool IsContainerTag(uint32_t tag) {
  return tag == kPVArrayTag || tag == kPVSetTag || tag == kPVDictionaryTag;
}

// Values a container of count elements holds: a dictionary's are its keys and values.
uint64_t ElementValues(uint32_t tag, int32_t count) {
  return (tag == kPVDictionaryTag ? 2 : 1) * static_cast<uint64_t>(count);
}

// What walking one value found.
struct TWalk {
  enum EKind { kValue, kPastLimit, kNotPlain };
  EKind kind;
  const uint8_t* end;  // for kValue: one past the value
};

// Walks the value at p, which lies inside depth open containers, making nothing. kValue, with
// its end, for a value that every decoder reads without a report and that gives no null
// anywhere a decoder could tell from its fields (the fields a value library check decides on,
// such as a URL's bytes, are left to the reading); kNotPlain for anything else; kPastLimit once
// a value that started at most limit bytes in has not ended there (a container too large for
// one run). The fields are checked as the decoders check them: lengths within their bounds and
// within the region, counts within theirs, nesting below its bound.
TWalk WalkValue(const uint8_t* p, const uint8_t* end, int depth, uint64_t limit) {
  constexpr TWalk kNotPlain{TWalk::kNotPlain, nullptr};
  const uint8_t* const start = p;
  uint64_t pending[kPVMaxNestingDepth];  // values left at each level below the innermost
  int open = 0;
  uint64_t left = 1;  // values left at the innermost level
  for (;;) {
    while (left == 0) {
      if (open == 0) return {TWalk::kValue, p};
      left = pending[--open];
    }
    if (static_cast<uint64_t>(p - start) > limit) return {TWalk::kPastLimit, nullptr};
    --left;
    const auto room = static_cast<uint64_t>(end - p);
    if (room < kSmallestValue) return kNotPlain;
    const uint32_t tag = QNLoadStreamTag(p);
    const int32_t field = QNLoadStreamIndex(p + kPVTagBytes);
    uint64_t size = 0;  // the whole scalar, its tag included
    switch (tag) {
      case kPVStringTag:  // 0 is the empty string
        if (field < 0 || field > kPVMaxStringLength) return kNotPlain;
        size = 8 + static_cast<uint64_t>(field);
        break;
      case kPVURLTag:
        if (field <= 0 || field > kPVMaxStringLength) return kNotPlain;
        size = 8 + static_cast<uint64_t>(field);
        break;
      case kPVDataTag:
        if (field < 0) return kNotPlain;
        size = 8 + static_cast<uint64_t>(field);
        break;
      case kPVCharacterSetTag:  // 0 resurrects as null
        if (field <= 0) return kNotPlain;
        size = 8 + static_cast<uint64_t>(field);
        break;
      case kPVNumberTag: {
        if (room < 12) return kNotPlain;
        const int32_t byteSize = QNLoadStreamIndex(p + 8);
        if (byteSize < 1 || byteSize > 8) return kNotPlain;
        size = 12 + static_cast<uint64_t>(byteSize);
        break;
      }
      case kPVBooleanTag:
        if (field != 1) return kNotPlain;
        size = 9;
        break;
      case kPVUUIDTag:  // 0 resurrects as null
        if (field != 16) return kNotPlain;
        size = 24;
        break;
      case kPVErrorTag: {  // code, the domain's tag, the domain as a string payload
        if (room < 16) return kNotPlain;
        const int32_t domainLength = QNLoadStreamIndex(p + 12);
        if (domainLength <= 0 || domainLength > kPVMaxStringLength)
          return kNotPlain;  // no domain is null
        size = 16 + static_cast<uint64_t>(domainLength);
        break;
      }
      case kPVArrayTag:
      case kPVSetTag:
      case kPVDictionaryTag:
        if (field < 0 || field > kPVMaxContainerCount) return kNotPlain;
        p += 8;
        if (field == 0) continue;
        if (depth + open >= kPVMaxNestingDepth) return kNotPlain;  // the decoder refuses the level
        pending[open++] = left;
        left = ElementValues(tag, field);
        continue;
      default:
        return kNotPlain;
    }
    if (size > room) return kNotPlain;
    p += size;
  }
}

// A container whose elements are read in runs, and by nodes of their own where one is too
// large for a run. The thread that finishes its last run or child makes the container and puts
// it in its parent's slot.
struct TNode {
  uint32_t tag = 0;
  std::vector<const void*> values;  // a dictionary's keys and values alternate; null until read
  TNode* parent = nullptr;
  size_t slot = 0;  // its place among the parent's values
  // Runs and children not done yet, and one while the walk plans the node.
  std::atomic<uint64_t> pending{1};
  bool made = false;  // its container was made: it owns the values
};

// A run of consecutive values of one node, read by one context.
struct TRun {
  const uint8_t* begin;
  const uint8_t* end;
  int depth;  // containers open around its values
  TNode* node;
  size_t first;  // its first slot
  size_t count;
};

// A run's context: it starts at the run's depth, and a corrupted read only fails it, for the
// region is then read again by one context that reports.
class TRunContext : public TPVResurrectContext {
 public:
  explicit TRunContext(const TRun& run)
      : TPVResurrectContext(reinterpret_cast<uint64_t>(run.begin),
                            static_cast<uint64_t>(run.end - run.begin)) {
    fDepth = run.depth;
    KeepScalarDecoders();
  }
  void ResurrectionError(const char*) override {
    fCursor = nullptr;
    fEnd = nullptr;
    fFailed = true;
  }
};

// The container of node, made as its decoder makes it; it takes over every value.
const void* MakeContainer(TNode& node) {
  const auto count = static_cast<PVIndex>(node.values.size());
  if (node.tag == kPVArrayTag) return PVArrayCreateAdoptingValues(node.values.data(), count);
  if (node.tag == kPVSetTag) return PVSetCreateAdoptingValues(node.values.data(), count);
  std::vector<const void*> keys(node.values.size() / 2);
  std::vector<const void*> values(node.values.size() / 2);
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = node.values[2 * i];
    values[i] = node.values[2 * i + 1];
  }
  return PVDictionaryCreateAdoptingPairs(keys.data(), values.data(), count / 2);
}

// One split reading: the walk, on the calling thread, plans the runs and queues each as soon as
// it is found; the other threads read them, and the calling one too once the walk is done.
class TSplitReading {
 public:
  TSplitReading(const uint8_t* begin, const uint8_t* end, uint64_t runBytes)
      : fEnd(end), fRunBytes(runBytes),
        fSlotsLeft(static_cast<uint64_t>(end - begin) / kSmallestValue) {}
  TSplitReading(const TSplitReading&) = delete;
  TSplitReading& operator=(const TSplitReading&) = delete;

  // The root container at begin, read on threads threads; false when it did not read as
  // planned, and then nothing it made is left.
  bool Read(const uint8_t* begin, int threads);
  const void* Result() const { return fResult; }
  uint64_t Runs() const { return fRuns; }
  uint64_t SlotBytes() const { return fSlotBytes; }

 private:
  // A node for the non-empty container whose tag and count are at cursor, lying inside depth
  // open containers, with its elements planned; null when it is not plainly well-formed.
  // cursor goes past the container.
  TNode* PlanContainer(const uint8_t*& cursor, int depth, TNode* parent, size_t slot);
  // The runs of node's elements, which begin at p and lie inside depth containers; the end of
  // the last one, or null.
  const uint8_t* PlanElements(TNode& node, const uint8_t* p, int depth);
  void Queue(const TRun& run);
  // What each thread does: the calling one walks the region (it is running now, where a helper
  // that took the walk could be kept waiting for a processor), then all read runs.
  void Work();
  // The walk, queueing each run it finds.
  void Walk();
  // Reads queued runs until the walk is done and the queue is empty.
  void ReadQueued();
  // True when the run gave every value and ended where the walk said.
  static bool ReadRun(const TRun& run);
  // One run or child of node is done (or the walk of node): the last makes its container.
  void Done(TNode& node);
  void Fail() { fFailed.store(true, std::memory_order_relaxed); }

  const uint8_t* const fEnd;
  const uint64_t fRunBytes;
  const uint8_t* fBegin = nullptr;
  uint64_t fSlotsLeft;  // the walk's thread only
  uint64_t fSlotBytes = 0;  // the walk's thread only
  std::thread::id fCaller;
  TNode* fRoot = nullptr;  // the walk's thread, then the caller once all are done
  std::mutex fLock;
  std::condition_variable fQueued;
  std::deque<TRun> fQueue;  // guarded by fLock
  bool fWalked = false;  // guarded by fLock
  std::atomic<bool> fFailed{false};
  uint64_t fRuns = 0;  // the walk's thread only
  // Every node planned, the walk's thread only: kept until the end, for runs of a node whose
  // walk failed may still be read.
  std::vector<std::unique_ptr<TNode>> fNodes;
  const void* fResult = nullptr;  // set by the thread that makes the root
};

TNode* TSplitReading::PlanContainer(const uint8_t*& cursor, int depth, TNode* parent, size_t slot) {
  const uint8_t* p = cursor;
  if (static_cast<uint64_t>(fEnd - p) < kSmallestValue || depth >= kPVMaxNestingDepth)
    return nullptr;
  const uint32_t tag = QNLoadStreamTag(p);
  const int32_t count = QNLoadStreamIndex(p + kPVTagBytes);
  if (!IsContainerTag(tag) || count <= 0 || count > kPVMaxContainerCount) return nullptr;
  p += 8;
  // The slots are made before the walk finds the values, so a count is refused when the bytes
  // left cannot hold it, or when the slots of all nodes would outnumber the values the whole
  // region can hold: every value is an element of one node at most, so an honest stream never
  // meets that bound, and nested claims cannot make more slots than the region has bytes.
  const uint64_t values = ElementValues(tag, count);
  if (values > static_cast<uint64_t>(fEnd - p) / kSmallestValue || values > fSlotsLeft)
    return nullptr;
  fSlotsLeft -= values;
  TNode* node = fNodes.emplace_back(std::make_unique<TNode>()).get();
  node->tag = tag;
  node->values.assign(values, nullptr);
  fSlotBytes += values * sizeof(const void*);
  node->parent = parent;
  node->slot = slot;
  p = PlanElements(*node, p, depth + 1);
  if (p == nullptr) return nullptr;
  cursor = p;
  return node;
}

const uint8_t* TSplitReading::PlanElements(TNode& node, const uint8_t* p, int depth) {
  const uint8_t* runBegin = p;
  size_t runFirst = 0;
  const auto closeRun = [&](size_t next) {
    if (next > runFirst) Queue({runBegin, p, depth, &node, runFirst, next - runFirst});
    runBegin = p;
    runFirst = next;
  };
  for (size_t i = 0; i < node.values.size();) {
    const TWalk walk = WalkValue(p, fEnd, depth, fRunBytes);
    if (walk.kind == TWalk::kNotPlain) return nullptr;
    if (walk.kind == TWalk::kValue) {
      p = walk.end;
      ++i;
      if (static_cast<uint64_t>(p - runBegin) >= fRunBytes) closeRun(i);
      continue;
    }
    // Only a container runs past the limit: the one value walked at offset 0 of a scalar never
    // does.
    closeRun(i);
    node.pending.fetch_add(1, std::memory_order_relaxed);  // the child, until it is made
    TNode* child = PlanContainer(p, depth, &node, i);
    if (child == nullptr) return nullptr;
    Done(*child);  // its walk is over
    ++i;
    runBegin = p;
    runFirst = i;
  }
  closeRun(node.values.size());
  return p;
}

void TSplitReading::Queue(const TRun& run) {
  run.node->pending.fetch_add(1, std::memory_order_relaxed);
  ++fRuns;
  {
    const std::lock_guard<std::mutex> hold(fLock);
    fQueue.push_back(run);
  }
  fQueued.notify_one();
}

void TSplitReading::ReadQueued() {
  for (;;) {
    TRun run;
    {
      std::unique_lock<std::mutex> hold(fLock);
      fQueued.wait(hold, [this] { return !fQueue.empty() || fWalked; });
      if (fQueue.empty()) return;
      run = fQueue.front();
      fQueue.pop_front();
    }
    if (fFailed.load(std::memory_order_relaxed)) continue;  // nothing more is made
    if (ReadRun(run)) {
      Done(*run.node);
    } else {
      Fail();
    }
  }
}

bool TSplitReading::ReadRun(const TRun& run) {
  TRunContext context(run);
  const void** values = run.node->values.data() + run.first;
  for (size_t k = 0; k < run.count; ++k) {
    values[k] = context.Resurrect();
    if (values[k] == nullptr) return false;
  }
  return !context.HasFailed() && context.GetCursor() == run.end;
}

void TSplitReading::Done(TNode& node) {
  // The last to finish sees every value the others wrote, and a failure any of them met.
  if (node.pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (fFailed.load(std::memory_order_relaxed)) return;
  const void* container = MakeContainer(node);
  node.made = true;
  if (node.parent == nullptr) {
    fResult = container;
    return;
  }
  node.parent->values[node.slot] = container;
  Done(*node.parent);
}

void TSplitReading::Walk() {
  const uint8_t* cursor = fBegin;
  fRoot = PlanContainer(cursor, 0, nullptr, 0);
  if (fRoot == nullptr) Fail();
  {
    const std::lock_guard<std::mutex> hold(fLock);
    fWalked = true;
  }
  fQueued.notify_all();
  if (fRoot != nullptr) Done(*fRoot);  // its walk is over
}

void TSplitReading::Work() {
  if (std::this_thread::get_id() == fCaller) Walk();
  ReadQueued();
}

bool TSplitReading::Read(const uint8_t* begin, int threads) {
  fBegin = begin;
  fCaller = std::this_thread::get_id();
  pvbase::RunOnHelperThreads(
      threads - 1, [](void* reading) { static_cast<TSplitReading*>(reading)->Work(); }, this);
  if (!fFailed.load(std::memory_order_relaxed)) return true;
  // A container made is released with the values of the node it was put in.
  for (const auto& node : fNodes) {
    if (node->made) continue;
    for (const void* value : node->values) PVRelease(value);
  }
  return false;
}

int AllowedProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

}  // namespace

TPVRegionResurrection PVResurrectRegion(uint64_t address, uint64_t length,
                                        const TPVRegionSplit& split) {
  if (address == 0 || length < split.minimumBytes || address + length < address) {
    return ResurrectWithOneContext(address, length);
  }
  const uint64_t byThreadBytes = length / std::max<uint64_t>(split.bytesPerThread, 1);
  const int threads = static_cast<int>(std::min<uint64_t>(
      {static_cast<uint64_t>(std::max(split.maximumThreads, 1)),
       static_cast<uint64_t>(AllowedProcessors()), std::max<uint64_t>(byThreadBytes, 1)}));
  const auto* begin = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  // Only a container is spread; a region of one scalar, or one too short for a container's
  // count, is read as it is.
  if (threads < 2 || length < kSmallestValue || !IsContainerTag(QNLoadStreamTag(begin))) {
    return ResurrectWithOneContext(address, length);
  }
  const uint64_t runBytes = std::max(
      split.minimumRunBytes,
      length / (static_cast<uint64_t>(threads) * std::max<uint64_t>(split.runsPerThread, 1)));
  TSplitReading reading(begin, begin + length, runBytes);
  if (!reading.Read(begin, threads)) {
    TPVRegionResurrection whole = ResurrectWithOneContext(address, length);
    whole.slotBytes = reading.SlotBytes();
    return whole;
  }
  return {reading.Result(), false, reading.Runs(), reading.SlotBytes()};
}
