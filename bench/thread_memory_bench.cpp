// The resident memory a client thread keeps after it received a large answer and released it:
// N threads each resurrect a directory-sized graph of face dictionaries (with their character
// sets), release it (ROUNDS times, back to back) and stay alive; the growth of the process's
// resident set over the same threads before they did any of it, divided by N, is what one such
// thread costs.
//
//   thread_memory_bench [THREADS [FACES [ROUNDS]]]     defaults 32, 1000, 1
//
// Prints the growth per thread, in KiB, for THREADS threads and for one thread alone, after a
// first thread has done the same (so that what the process sets up once is not counted).
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/font_faces.h"
#include "bench/resident_memory.h"
#include "bench/value_graph.h"
#include "stream/flatten_context.h"
#include "stream/resurrect_context.h"

namespace {

// A gate the threads wait at until it is opened, and a count of threads that finished.
struct TGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  bool leave = false;
  int done = 0;

  void WaitFor(bool TGate::*flag) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return this->*flag; });
  }
  void Set(bool TGate::*flag) {
    std::lock_guard lock(mutex);
    this->*flag = true;
    changed.notify_all();
  }
};

// The growth in KiB per thread of threads threads that each resurrected and released stream
// rounds times; -1 when a stream did not resurrect or the resident set could not be read.
long GrowthPerThreadKiB(const std::vector<uint8_t>& stream, int threads, int rounds) {
  TGate gate;
  bool failed = false;
  std::vector<std::thread> started;
  for (int t = 0; t < threads; ++t) {
    started.emplace_back([&] {
      gate.WaitFor(&TGate::go);
      bool ok = true;
      for (int round = 0; round < rounds; ++round) {
        TPVResurrectContext context(reinterpret_cast<uint64_t>(stream.data()), stream.size());
        const void* graph = context.Resurrect();
        ok = ok && graph && !context.HasFailed();
        PVRelease(graph);
      }
      {
        std::lock_guard lock(gate.mutex);
        failed |= !ok;
        ++gate.done;
        gate.changed.notify_all();
      }
      gate.WaitFor(&TGate::leave);
    });
  }
  // Every thread has started and waits: its stack is in the resident set already.
  usleep(200 * 1000);
  const long before = gmbench::ResidentKiB();
  gate.Set(&TGate::go);
  {
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.done == threads; });
  }
  const long after = gmbench::ResidentKiB();
  gate.Set(&TGate::leave);
  for (std::thread& thread : started) thread.join();
  if (failed || before < 0 || after < 0) return -1;
  return (after - before) / threads;
}

int Argument(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::atoi(argv[index]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = Argument(argc, argv, 1, 32);
  const int faces = Argument(argc, argv, 2, 1000);
  const int rounds = Argument(argc, argv, 3, 1);
  if (threads < 1 || faces < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: thread_memory_bench [THREADS [FACES [ROUNDS]]]\n");
    return 2;
  }
  std::vector<uint8_t> stream;
  {
    const auto records = gmbench::MakeFaces(static_cast<size_t>(faces), true);
    PVRef<const PVArray> graph = gmbench::BuildValueGraph(records);
    TPVFlattenContext context(PVDataCreateMutable(TPVFlattenContext::EstimateSize(graph.get())),
                              true);
    context.Flatten(graph.get());
    stream.assign(context.GetBytePtr(), context.GetBytePtr() + context.GetLength());
  }
  GrowthPerThreadKiB(stream, 1, rounds);
  const long one = GrowthPerThreadKiB(stream, 1, rounds);
  const long many = GrowthPerThreadKiB(stream, threads, rounds);
  if (one < 0 || many < 0) {
    std::fprintf(stderr, "thread_memory_bench: a stream did not resurrect\n");
    return 1;
  }
  std::printf("stream of %d faces, %zu bytes, resurrected and released %d time(s) per thread\n",
              faces, stream.size(), rounds);
  std::printf("resident growth per thread, 1 thread:   %6ld KiB\n", one);
  std::printf("resident growth per thread, %d threads: %6ld KiB\n", threads, many);
  return 0;
}
