#!/usr/bin/env bash
# The value stream's figures against its peers: builds the benchmarks in Release (link-time
# optimised) in their own folder and runs them several times, interleaved, printing each run's
# ratios and then the median and range of every ratio over the runs.
#
# Each run is four processes:
#   graphs   the graph benchmarks and their peers, pinned to one core
#   threads  resurrect on 1 and on 8 threads at once (8 cores)
#   answer   a worker's answer flattened and resurrected, beside the raw round trip of its bytes
#            (two cores: the round trip crosses them)
#   cold     resurrect with a table that holds none of the names, beside the warm one; last, as
#            it fills the process's table
#
#   GM_BUILD_DIR     build folder (default build-bench-stream)
#   GM_BENCH_RUNS    runs (default 3)
#   GM_BENCH_CPU     the core of the one-core runs (default 3)
#   GM_BENCH_CPUS    the cores of the 8-thread runs (default 3-10)
#   GM_BENCH_PAIR    the two cores of the round trip (default 3,4)
#   GM_BENCH_BEFORE  a source tree of an earlier state (an extracted commit): it is built in its
#                    own build-bench-stream folder, each run runs it first and then this tree,
#                    and the table gives both, before and after
set -euo pipefail
cd "$(dirname "$0")/.."
build=${GM_BUILD_DIR:-build-bench-stream}
runs=${GM_BENCH_RUNS:-3}
cpu=${GM_BENCH_CPU:-3}
cpus=${GM_BENCH_CPUS:-3-10}
pair=${GM_BENCH_PAIR:-3,4}

build_bench() {  # source tree, build folder
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGM_BENCH=ON >/dev/null
  cmake --build "$2" -j 8 --target glyphmill_bench >/dev/null
}
names=(after)
benches=("$build/bench/glyphmill_bench")
build_bench . "$build"
if [ -n "${GM_BENCH_BEFORE:-}" ]; then
  build_bench "$GM_BENCH_BEFORE" "$GM_BENCH_BEFORE/build-bench-stream"
  names=(before after)
  benches=("$GM_BENCH_BEFORE/build-bench-stream/bench/glyphmill_bench" "${benches[0]}")
fi

graphs='^BM_(Flatten|Resurrect|MsgpackEncode|MsgpackDecode|MsgpackDecodeConvert'
graphs+='|NlohmannFromMsgpack)/faces|^BM_Bitmap'
threads='^BM_ResurrectThreads'
answer='^BM_(WorkerAnswerFlattenResurrect|RawSeqpacketWorkerAnswer)'
cold='^BM_ResurrectColdTable|^BM_Resurrect/faces_without_charsets'

summaries=$(mktemp)
trap 'rm -f "$summaries"' EXIT
# The lines after Google Benchmark's own table: the ratios and the figures per value.
summary() { awk '/^target /{on=1} on && !/not run/'; }

for run in $(seq 1 "$runs"); do
  for i in "${!benches[@]}"; do
    bench=${benches[$i]}
    echo "=== run $run of $runs: ${names[$i]}"
    echo "@${names[$i]}" >>"$summaries"
    taskset -c "$cpu" "$bench" --benchmark_filter="$graphs" --benchmark_repetitions=3 \
      2>/dev/null | summary | tee -a "$summaries"
    taskset -c "$cpus" "$bench" --benchmark_filter="$threads" --benchmark_repetitions=3 \
      2>/dev/null | summary | tee -a "$summaries"
    taskset -c "$pair" "$bench" --benchmark_filter="$answer" --benchmark_repetitions=3 \
      2>/dev/null | summary | tee -a "$summaries"
    echo >>"$summaries"
    taskset -c "$cpu" "$bench" --benchmark_filter="$cold" 2>/dev/null | awk '/^cold table/' |
      tee -a "$summaries"
  done
done

echo "=== median (range) over $runs runs"
python3 - "$summaries" "${names[@]}" <<'EOF'
import re, statistics, sys
names = sys.argv[2:]
figures, order, bounds = {}, [], {}
section, name = "", names[0]
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    if line.startswith("@"):
        name, section = line[1:], ""
        continue
    if not line.strip():
        section = ""
        continue
    m = re.match(r"^target .*\(graph(.*)\)$", line)
    if m:
        section = m.group(1)
        continue
    m = re.match(r"^per value(/\S+)", line)
    if m:
        section = "per value " + m.group(1)
        continue
    m = re.match(r"^(.{40}) +(-?[0-9.]+)(.*)$", line)
    if not m:
        continue
    label = m.group(1).strip()
    if section:
        label = f"{label} [{section}]"
    if label not in figures:
        figures[label] = {n: [] for n in names}
        order.append(label)
    figures[label][name].append(float(m.group(2)))
    bound = re.search(r"(<=|>=) ([0-9.]+)", m.group(3))
    if bound:
        bounds[label] = bound.group(0)
def cell(values):
    if not values:
        return f"{'':>26}"
    return f"{statistics.median(values):9.2f} ({min(values):.2f} to {max(values):.2f})".rjust(26)
print(f"{'':<64}" + "".join(f"{n:>26}" for n in names) + "  bound")
for label in order:
    print(f"{label:<64}" + "".join(cell(figures[label][n]) for n in names)
          + f"  {bounds.get(label, '')}")
EOF
