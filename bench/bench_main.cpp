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

// One row of the summary: the time of numerator divided by that of denominator, held against a
// bound.
struct TTarget {
  const char* label;
  const char* numerator;
  const char* denominator;  // null: an absolute time in ns
  bool atMost;              // the figure must be at most the bound (else at least)
  double bound;             // negative: no bound
};

// Graph benchmarks carry the data set's name as a suffix; "" marks the one benchmark without.
constexpr const char* kGraphs[] = {"/faces", "/faces_without_charsets"};

// These names lack the data set's suffix, which PrintTarget appends: "BM_Flatten" is looked up as
// "BM_Flatten/faces". Each row is therefore printed once per entry of kGraphs.
constexpr TTarget kTargets[] = {
    {"resurrect / msgpack decode", "BM_Resurrect", "BM_MsgpackDecode", true, 2.0},
    {"resurrect / msgpack decode+convert", "BM_Resurrect", "BM_MsgpackDecodeConvert", true, 0.5},
    {"resurrect / nlohmann from_msgpack", "BM_Resurrect", "BM_NlohmannFromMsgpack", true, 1.0},
    {"flatten / msgpack encode", "BM_Flatten", "BM_MsgpackEncode", true, 1.2},
    {"GVariant serialise / flatten", "BM_GVariantSerialise", "BM_Flatten", false, 20.0},
    {"GVariant deserialise+walk / resurrect", "BM_GVariantDeserialiseWalk", "BM_Resurrect", false,
     20.0},
};
// The bound of resurrect / msgpack decode on the faces with their character sets.
constexpr double kFacesResurrectBound = 3.0;
// Full names, printed with an empty suffix; they must match the registered names to the letter,
// options such as "/real_time" included. Throughput is the inverse of time, so the one-thread time
// goes on top: 800 ns against 100 ns is a gain of 8, and at least 6 is asked for.
constexpr TTarget kStreamTargets[] = {
    {"resurrect throughput, 8 threads / 1", "BM_ResurrectThreads/real_time/threads:1",
     "BM_ResurrectThreads/real_time/threads:8", false, 6.0},
    {"worker answer flatten+resurrect / raw", "BM_WorkerAnswerFlattenResurrect/real_time",
     "BM_RawSeqpacketWorkerAnswer/real_time", true, 0.5},
    {"cold table / warm, resurrect", "BM_ResurrectColdTable/iterations:60",
     "BM_Resurrect/faces_without_charsets", false, -1},
};
constexpr TTarget kUniquerTargets[] = {
    {"uniquer hit, 1 thread (ns)", "BM_UniquerHit", nullptr, true, 40.0},
    {"uniquer hit past the recent cache (ns)", "BM_UniquerTableHit", nullptr, true, 40.0},
};

// Input chosen to collide against benign input of the same size (flood_bench.cpp).
constexpr TTarget kFloodTargets[] = {
    {"flood / benign, set of integers", "BM_ResurrectFlood/set_of_integers_flood",
     "BM_ResurrectFlood/set_of_integers_benign", true, 4.0},
    {"flood / benign, dictionary of integers", "BM_ResurrectFlood/dictionary_of_integers_flood",
     "BM_ResurrectFlood/dictionary_of_integers_benign", true, 4.0},
    {"flood / benign, array of strings", "BM_ResurrectFlood/array_of_strings_flood",
     "BM_ResurrectFlood/array_of_strings_benign", true, 4.0},
    {"claimed / honest counts, nested", "BM_ResurrectClaims/nested_claims",
     "BM_ResurrectClaims/nested_honest", true, 4.0},
};
// The most heap held at once per byte of the stream (claims_bench.cpp), and its bound.
struct TPeakCase {
  const char* label;
  const char* name;
};
constexpr TPeakCase kPeakPerByte[] = {
    {"peak heap per byte, claimed counts", "BM_ResurrectClaims/nested_claims"},
    {"peak heap per byte, honest counts", "BM_ResurrectClaims/nested_honest"}};
constexpr double kPeakPerByteBound = 16.0;

constexpr TTarget kTransportTargets[] = {
    {"one-page round trip / raw ping-pong", "BM_TransportRoundTripOnePage/4096/real_time",
     "BM_RawSeqpacketPingPong/4096/real_time", true, 1.25},
    {"GMSendResolveBookmark / raw seqpacket", "BM_ResolveBookmarkRoundTrip/real_time",
     "BM_RawSeqpacketRoundTrip/real_time", true, 1.25},
};

// A name listed here gets a row only if its benchmark reports a "values" counter above 0.
constexpr const char* kPerValue[] = {"BM_Flatten",
                                     "BM_Resurrect",
                                     "BM_MsgpackEncode",
                                     "BM_MsgpackDecode",
                                     "BM_MsgpackDecodeConvert",
                                     "BM_NlohmannFromMsgpack",
                                     "BM_GVariantSerialise",
                                     "BM_GVariantDeserialiseWalk"};

// Both fields come from the same run, so the counters belong to the time beside them.
struct TResult {
  double nanoseconds = 0;  // real time per iteration; the best of the repetitions
  benchmark::UserCounters counters;
};

// The attribute lets the compiler check the arguments against the format, which is parameter 2,
// with the values from 3 on. Text beyond 255 characters is cut off.
__attribute__((format(printf, 2, 3))) void Print(std::ostream& out, const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  out << line;
}

// Gathers results while the benchmarks run and prints the comparisons at the end, since a ratio
// may need two benchmarks that run far apart.
class TSummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Leaves out aggregates such as mean and median, which are no runs of their own, and failed
      // runs, which then show as "not run".
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // The adjusted time is in the run's own unit, so the multiplier turns it into seconds first:
      // 2.5 ms / 1000 = 0.0025 s, times 1e9 is 2,500,000 ns. Without this, benchmarks with
      // different units could not be divided by each other.
      const double ns =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      auto [it, inserted] = fResults.try_emplace(run.benchmark_name());
      // A new entry starts at 0 ns, which no real time could beat, so the first run is taken
      // without comparing. Later repetitions replace it only when faster.
      if (inserted || ns < it->second.nanoseconds) it->second = TResult{ns, run.counters};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    // The base class finishes its own output before the summary is written to the same stream.
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    for (const char* graph : kGraphs) {
      Print(out, "\n%-40s %10s %12s   (graph%s)\n", "target", "measured", "bound", graph);
      // Taken by value because the bound of one row may be changed below; the table itself is
      // constant.
      for (TTarget target : kTargets) {
        // Made into strings to compare the text and not the pointers. The denominator must not be
        // null here, so a row for BM_Resurrect in kTargets needs one.
        if (std::string(graph) == "/faces" && std::string(target.numerator) == "BM_Resurrect" &&
            std::string(target.denominator) == "BM_MsgpackDecode") {
          target.bound = kFacesResurrectBound;
        }
        PrintTarget(out, target, graph);
      }
    }
    Print(out, "\n");
    for (const TTarget& target : kStreamTargets) PrintTarget(out, target, "");
    PrintBitmaps(out);
    Print(out, "\n");
    for (const TTarget& target : kUniquerTargets) PrintTarget(out, target, "");
    Print(out, "\n");
    for (const TTarget& target : kFloodTargets) PrintTarget(out, target, "");
    for (const TPeakCase& c : kPeakPerByte) {
      const TResult* result = Find(c.name);
      // Without a result there is no map to search, and the empty iterator stands in; the test
      // below checks result first and so never compares it.
      const auto peak =
          result ? result->counters.find("peak/byte") : benchmark::UserCounters::const_iterator{};
      // In a build that does not count, the peak reads 0 and would pass as "met", so the row is
      // dropped.
      if (!result || peak == result->counters.end() || !CountsAllocations()) continue;
      Print(out, "%-40s %10.2f %9s %.1f %s\n", c.label, peak->second.value, "<=", kPeakPerByteBound,
            peak->second.value <= kPeakPerByteBound ? "met" : "MISSED");
    }
    Print(out, "\n");
    for (const TTarget& target : kTransportTargets) PrintTarget(out, target, "");
    PrintClientShare(out);
    for (const char* graph : kGraphs) {
      Print(out, "\n%-40s %10s %12s\n", (std::string("per value") + graph).c_str(), "ns/value",
            CountsAllocations() ? "allocs/value" : "(no count)");
      for (const char* name : kPerValue) {
        const TResult* result = Find(std::string(name) + graph);
        if (!result) continue;
        const auto values = result->counters.find("values");
        const auto allocations = result->counters.find("allocs/value");
        // Guards the division below as well as a missing counter.
        if (values == result->counters.end() || values->second.value <= 0) continue;
        // Time per iteration over values per iteration: 31,200 ns for 1000 values is 31.20 ns
        // each.
        Print(out, "%-40s %10.2f %12.3f\n", name, result->nanoseconds / values->second.value,
              allocations == result->counters.end() ? 0.0 : allocations->second.value);
      }
    }
    out.flush();
  }

 private:
  // One question through the function table against the bare exchange of the same messages:
  // the difference is what the client adds (flatten, tokens, resurrect, holders).
  void PrintClientShare(std::ostream& out) const {
    const TResult* question = Find("BM_VTGMCopyRegistrationInfo/real_time");
    const TResult* exchange = Find("BM_RegistrationExchange/real_time");
    // The share is a difference of two times, so the whole section is dropped unless both were
    // measured.
    if (!question || !exchange) return;
    Print(out, "\n%-40s %10s\n", "one registration question", "us");
    Print(out, "%-40s %10.2f\n", "VTGMCopyRegistrationInfo round trip",
          question->nanoseconds / 1e3);
    Print(out, "%-40s %10.2f\n", "the same exchange, message routine only",
          exchange->nanoseconds / 1e3);
    // For example, a question of 12,000 ns and an exchange of 9,000 ns leave 3.00 us.
    Print(out, "%-40s %10.2f\n", "the client's share",
          (question->nanoseconds - exchange->nanoseconds) / 1e3);
    const struct {
      const char* label;
      const char* name;
    } parts[] = {{"  of which tokens and their region", "BM_ClientTokens/real_time"},
                 {"  of which resurrecting the reply", "BM_ClientResurrectReply/real_time"}};
    // Each part comes from its own benchmark and is printed if that one ran, so the parts need not
    // add up to the share.
    for (const auto& part : parts) {
      if (const TResult* result = Find(part.name))
        Print(out, "%-40s %10.2f%s\n", part.label, result->nanoseconds / 1e3,
              Allocations(*result).c_str());
    }
    Print(out, "%-40s %10s%s\n", "heap allocations per question", "",
          Allocations(*question).c_str());
  }

  // The bitmap codec in GB/s of bitmap, beside the copy of the same bytes.
  void PrintBitmaps(std::ostream& out) const {
    for (const char* bitmap : {"latin", "cjk"}) {
      for (const char* what : {"Compress", "Decompress", "Memcpy"}) {
        // Builds names such as "BM_BitmapCompress/latin", which have to agree with the captures in
        // bitmap_bench.cpp.
        const TResult* result = Find(std::string("BM_Bitmap") + what + "/" + bitmap);
        if (!result) continue;
        // The library adds this counter for benchmarks that call SetBytesProcessed. It is divided
        // by 1e9, so a GB here is decimal.
        const auto rate = result->counters.find("bytes_per_second");
        if (rate == result->counters.end()) continue;
        Print(out, "%-40s %10.2f\n",
              (std::string("bitmap ") + bitmap + " " + what + ", GB/s").c_str(),
              rate->second.value / 1e9);
      }
    }
  }

  // "   (N allocations)" when this build counts them.
  static std::string Allocations(const TResult& result) {
    const auto allocations = result.counters.find("allocs/value");
    // Gives an empty string when there is no count, so callers can append the result to a row in
    // either case.
    if (!CountsAllocations() || allocations == result.counters.end()) return "";
    char text[64];
    std::snprintf(text, sizeof text, "   (%.1f allocations)", allocations->second.value);
    return text;
  }

  // Looks up both sides and prints one row. "not run" covers a benchmark that was filtered out,
  // one that failed, and a name that matches nothing.
  void PrintTarget(std::ostream& out, const TTarget& target, const std::string& suffix) const {
    const TResult* numerator = Find(target.numerator + suffix);
    const TResult* denominator = target.denominator ? Find(target.denominator + suffix) : nullptr;
    if (!numerator || (target.denominator && !denominator)) {
      Print(out, "%-40s %10s\n", target.label, "not run");
      return;
    }
    // 300 ns over 200 ns gives 1.5; with no denominator the figure is the time itself in ns.
    const double figure =
        denominator ? numerator->nanoseconds / denominator->nanoseconds : numerator->nanoseconds;
    if (target.bound < 0) {  // a figure to read beside the others, with no bound of its own
      Print(out, "%-40s %10.2f\n", target.label, figure);
      return;
    }
    // A figure equal to the bound is met, in both directions. The unrounded figure is compared, so
    // 2.004 against at most 2 is missed although the row shows 2.00.
    const bool met = target.atMost ? figure <= target.bound : figure >= target.bound;
    Print(out, "%-40s %10.2f %9s %.2f %s\n", target.label, figure,
          target.atMost ? "<=" : ">=", target.bound, met ? "met" : "MISSED");
  }

  // Returns null for an unknown name. The pointer leads into fResults and stays good while the
  // entry exists, as map nodes do not move.
  const TResult* Find(const std::string& name) const {
    const auto it = fResults.find(name);
    return it == fResults.end() ? nullptr : &it->second;
  }

  // Keyed by the full benchmark name with its arguments and options; filled by ReportRuns and read
  // from Finalize on.
  std::map<std::string, TResult> fResults;
};

}  // namespace
}  // namespace gmbench

// Initialize takes the library's own flags out of argv, and whatever is left over ends the program
// with status 1. A missed bound is only printed: the status is still 0.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gmbench::TSummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
