// The benchmark binary's entry: the usual console output, then the figures the benchmarks exist
// for (ratios against the peers and per-value costs), computed from the same run.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "bench/alloc_counter.h"

namespace gmbench {
namespace {

struct TTarget {
  const char* label;
  const char* numerator;
  const char* denominator;  // null: an absolute time in ns
  bool atMost;              // the figure must be at most the bound (else at least)
  double bound;
};

// Graph benchmarks carry the data set's name as a suffix; "" marks the one benchmark without.
constexpr const char* kGraphs[] = {"/faces", "/faces_without_charsets"};

constexpr TTarget kTargets[] = {
    {"resurrect / msgpack decode", "BM_Resurrect", "BM_MsgpackDecode", true, 1.0},
    {"flatten / msgpack encode", "BM_Flatten", "BM_MsgpackEncode", true, 1.5},
    {"GVariant serialise / flatten", "BM_GVariantSerialise", "BM_Flatten", false, 20.0},
    {"GVariant deserialise+walk / resurrect", "BM_GVariantDeserialiseWalk", "BM_Resurrect", false, 20.0},
};
constexpr TTarget kUniquerTargets[] = {
    {"uniquer hit, 1 thread (ns)", "BM_UniquerHit", nullptr, true, 40.0},
    {"uniquer hit past the recent cache (ns)", "BM_UniquerTableHit", nullptr, true, 40.0},
};

constexpr TTarget kTransportTargets[] = {
    {"one-page round trip / raw ping-pong", "BM_TransportRoundTripOnePage/4096/real_time",
     "BM_RawSeqpacketPingPong/4096/real_time", true, 1.25},
};

constexpr const char* kPerValue[] = {"BM_Flatten",       "BM_Resurrect",         "BM_MsgpackEncode",
                                     "BM_MsgpackDecode", "BM_GVariantSerialise", "BM_GVariantDeserialiseWalk"};

struct TResult {
  double nanoseconds = 0;  // real time per iteration; the best of the repetitions
  benchmark::UserCounters counters;
};

__attribute__((format(printf, 2, 3))) void Print(std::ostream& out, const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  out << line;
}

class TSummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      auto [it, inserted] = fResults.try_emplace(run.benchmark_name());
      if (inserted || ns < it->second.nanoseconds) it->second = TResult{ns, run.counters};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    for (const char* graph : kGraphs) {
      Print(out, "\n%-40s %10s %12s   (graph%s)\n", "target", "measured", "bound", graph);
      for (const TTarget& target : kTargets) PrintTarget(out, target, graph);
    }
    Print(out, "\n");
    for (const TTarget& target : kUniquerTargets) PrintTarget(out, target, "");
    for (const TTarget& target : kTransportTargets) PrintTarget(out, target, "");
    for (const char* graph : kGraphs) {
      Print(out, "\n%-40s %10s %12s\n", (std::string("per value") + graph).c_str(), "ns/value",
            CountsAllocations() ? "allocs/value" : "(no count)");
      for (const char* name : kPerValue) {
        const TResult* result = Find(std::string(name) + graph);
        if (!result) continue;
        const auto values = result->counters.find("values");
        const auto allocations = result->counters.find("allocs/value");
        if (values == result->counters.end() || values->second.value <= 0) continue;
        Print(out, "%-40s %10.2f %12.3f\n", name, result->nanoseconds / values->second.value,
              allocations == result->counters.end() ? 0.0 : allocations->second.value);
      }
    }
    out.flush();
  }

 private:
  void PrintTarget(std::ostream& out, const TTarget& target, const std::string& suffix) const {
    const TResult* numerator = Find(target.numerator + suffix);
    const TResult* denominator = target.denominator ? Find(target.denominator + suffix) : nullptr;
    if (!numerator || (target.denominator && !denominator)) {
      Print(out, "%-40s %10s\n", target.label, "not run");
      return;
    }
    const double figure = denominator ? numerator->nanoseconds / denominator->nanoseconds : numerator->nanoseconds;
    const bool met = target.atMost ? figure <= target.bound : figure >= target.bound;
    Print(out, "%-40s %10.2f %9s %.2f %s\n", target.label, figure, target.atMost ? "<=" : ">=", target.bound,
          met ? "met" : "MISSED");
  }

  const TResult* Find(const std::string& name) const {
    const auto it = fResults.find(name);
    return it == fResults.end() ? nullptr : &it->second;
  }

  std::map<std::string, TResult> fResults;
};

}  // namespace
}  // namespace gmbench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gmbench::TSummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
