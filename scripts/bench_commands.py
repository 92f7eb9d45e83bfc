#!/usr/bin/env python3
"""What a user sees: glyphmill's commands as whole processes beside fontconfig's tools.

Run by scripts/bench_commands.sh, which builds the tree and the corpus. Every row runs the
command and its peer interleaved, round after round, on one private runtime directory, cache
directory and fontconfig configuration; the ratio of each round is glyphmill's time over the
peer's, and the table gives the median and range of the rounds. Every worker this script
starts is ended by its process id.

  bench_commands.py --build DIR --corpus DIR [--rounds N] [--report FILE]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

FONT_SUFFIXES = (".ttf", ".otf", ".ttc", ".otc", ".pfb", ".pfa", ".t1", ".pcf", ".pcf.gz", ".bdf",
                 ".woff", ".woff2", ".dfont")


def font_files(corpus):
    found = []
    for root, _, files in os.walk(corpus):
        for name in files:
            if name.lower().endswith(FONT_SUFFIXES):
                found.append(os.path.join(root, name))
    return sorted(found)


class Bench:
    def __init__(self, build, corpus_files, rounds):
        self.tool = os.path.join(build, "tools", "glyphmill")
        self.worker = os.path.join(build, "worker", "glyphmill-worker")
        self.query_bench = os.path.join(build, "bench", "worker_query_bench")
        self.rounds = rounds
        self.base = tempfile.mkdtemp(prefix="gm-bench-commands-")
        self.runtime = os.path.join(self.base, "run")
        os.mkdir(self.runtime, 0o700)
        self.fonts = os.path.join(self.base, "fonts")
        os.mkdir(self.fonts)
        # Copies, not links: the worker follows no link, and every file is a file of its own.
        for i, path in enumerate(corpus_files):
            shutil.copyfile(path, os.path.join(self.fonts, f"{i:05d}-{os.path.basename(path)}"))
        self.count = len(corpus_files)
        config = os.path.join(self.base, "fonts.conf")
        with open(config, "w") as out:
            out.write(
                '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n'
                      '<fontconfig>\n  <dir>/usr/share/fonts</dir>\n  '
                      '<dir>/usr/local/share/fonts</dir>\n'
                      f'  <dir>{self.fonts}</dir>\n'
                      f'  <cachedir>{self.base}/fontconfig-cache</cachedir>\n'
                      '  <include '
                      'ignore_missing="yes">/etc/fonts/conf.d</include>\n</fontconfig>\n')
        self.env = dict(os.environ, GLYPHMILL_RUNTIME_DIR=self.runtime, FONTCONFIG_FILE=config,
                        HOME=os.path.join(self.base, "home"),
                        XDG_DATA_HOME=os.path.join(self.base, "data"),
                        XDG_CACHE_HOME=os.path.join(self.base, "cache"))
        self.worker_pid = None

    # ---- processes ----

    def run(self, argv, env=None):
        """Seconds of one run of argv, its output thrown away."""
        start = time.perf_counter()
        subprocess.run(argv, env=env or self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return time.perf_counter() - start

    def peak_kib(self, argv):
        """The most resident memory of argv's process, in KiB (wait4's ru_maxrss)."""
        process = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(process.pid, 0)
        return usage.ru_maxrss

    def workers(self):
        """Process ids of the workers serving this runtime directory (found by command line)."""
        needle = b"--runtime-dir\0" + self.runtime.encode() + b"\0"
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    if needle in f.read() and os.path.basename(
                        open(f"/proc/{name}/comm").read().strip()) \
                            .startswith("glyphmill-work"):
                        pids.append(int(name))
            except OSError:
                pass
        return pids

    def stop_workers(self):
        for pid in self.workers():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while self.workers() and time.monotonic() < deadline:
            time.sleep(0.01)
        for pid in self.workers():
            os.kill(pid, signal.SIGKILL)
        self.worker_pid = None

    def start_worker(self, fresh_cache=True):
        self.stop_workers()
        if fresh_cache:
            shutil.rmtree(self.env["XDG_CACHE_HOME"], ignore_errors=True)
        subprocess.run([self.worker, "--runtime-dir", self.runtime], env=self.env,
                       stdout=subprocess.DEVNULL,
                       check=True)
        self.worker_pid = self.workers()[0]

    # ---- rows ----

    def rounds_of(self, ours, peer, before_ours=None, before_peer=None):
        ratios, our_times, peer_times = [], [], []
        for _ in range(self.rounds):
            if before_ours:
                before_ours()
            a = ours()
            if before_peer:
                before_peer()
            b = peer()
            our_times.append(a)
            peer_times.append(b)
            ratios.append(a / b if b > 0 else float("inf"))
        return ratios, our_times, peer_times

    def rows(self):
        tool, fonts = self.tool, self.fonts
        one_file = next(os.path.join(fonts,
                                     n) for n in sorted(os.listdir(fonts)) if n.endswith(".ttf"))
        rows = []

        def row(name, peer_name, target, result):
            ratios, ours, peers = result
            rows.append((name, peer_name, target, ratios, ours, peers))
            print(f"  {name}: median {statistics.median(ratios):.3f}", file=sys.stderr)

        # Cold: a fresh worker and an empty answer cache for glyphmill, no fontconfig cache for
        # fc-scan (which keeps none anyway).
        row("`glyphmill dir` cold, fresh worker", "`fc-scan`", 0.35,
            self.rounds_of(lambda: self.run([tool, "dir", "--no-spawn", fonts]),
                           lambda: self.run(["fc-scan", fonts]),
                           before_ours=lambda: self.start_worker(fresh_cache=True)))
        self.run([tool, "dir", "--no-spawn", fonts])
        row("`glyphmill dir` warm", "`fc-scan`", 0.04,
            self.rounds_of(lambda: self.run([tool, "dir", "--no-spawn", fonts]),
                           lambda: self.run(["fc-scan", fonts])))
        subprocess.run(["fc-cache", "-f"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.run([tool, "list", ":", "--no-spawn"])
        row("`glyphmill list :` with a worker running", "`fc-list :`, warm cache", 1.0,
            self.rounds_of(lambda: self.run([tool, "list", ":", "--no-spawn"]),
                           lambda: self.run(["fc-list", ":"])))
        # No worker runs: the tool starts one (which keeps its answers on disk, if it can).
        row("`glyphmill list :`, no worker running", "`fc-list :`, warm cache", 3.0,
            self.rounds_of(lambda: self.run([tool, "list", ":"]),
                           lambda: self.run(["fc-list", ":"]),
                           before_ours=self.stop_workers))
        row("`glyphmill info FILE`, worker started on demand", "`fc-query FILE`", 3.0,
            self.rounds_of(lambda: self.run([tool, "info", one_file]),
                           lambda: self.run(["fc-query", one_file]),
                           before_ours=self.stop_workers))
        # 10,000 files: links to the corpus's, which listing and the client's memory do not tell
        # from copies (the worker parses a linked file once, fc-scan each time).
        big = os.path.join(self.env["XDG_DATA_HOME"], "fonts")
        os.makedirs(big, exist_ok=True)
        names = sorted(os.listdir(fonts))
        for i in range(10000):
            os.link(os.path.join(fonts, names[i % len(names)]),
                    os.path.join(big, f"{i:05d}-{names[i % len(names)]}"))
        self.start_worker(fresh_cache=False)
        self.run([tool, "domains", "--list", "--no-spawn", "user"])
        row("`glyphmill domains --list user`, 10,000 files", "`find -type f`", 1.0,
            self.rounds_of(lambda: self.run([tool, "domains", "--list", "--no-spawn", "user"]),
                           lambda: self.run(["find", big, "-type", "f"])))
        self.run([tool, "dir", "--json", "--no-spawn", big])
        memory = [self.peak_kib([tool, "dir", "--json", "--no-spawn", big]) /
                  self.peak_kib(["fc-scan", big]) for _ in range(self.rounds)]
        rows.append(("peak memory of `glyphmill dir --json`, 10,000 files", "`fc-scan`", 3.0,
                     memory, [], []))
        shutil.rmtree(big)
        self.stop_workers()
        rows.extend(self.library_rows(one_file))
        return rows

    def library_rows(self, one_file):
        """The library's questions in one process against a worker of the bench's own
        (bench/worker_query_bench): ratios to a raw round trip, and MiB a thread."""
        # On the two least busy cores, the worker and the raw peer with it: a round trip whose two
        # ends the scheduler puts on one core or on two differs by a factor of several, and the
        # questions and their floor must meet the same placement.
        cores = ",".join(str(c) for c in quiet_cores(2))
        output = subprocess.run(["taskset", "-c", cores, self.query_bench, "--rounds",
                                 str(self.rounds),
                                 "--font", one_file, "--directory", self.fonts],
                                 env=dict(self.env, TMPDIR=self.base),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        measured = {}
        for line in output.splitlines():
            words = line.split()
            if len(words) > 2 and words[0] == "row":
                measured[words[1]] = [float(w) for w in words[2:]]
        named = [("resolved_url", "smallest library query (`CopyResolvedURL`), real worker",
                  "raw `SOCK_SEQPACKET` round trip", 2.5, "x"),
                 ("registration_cpu",
                  "cached registration question of one small font, CPU (client + worker)",
                  "raw round trip, CPU of both ends", 4.0, "x"),
                 ("thread_memory", "client memory per thread that received a directory answer",
                  "one thread", 0.5, " MiB")]
        rows = []
        for key, name, peer, target, unit in named:
            if key not in measured:
                print(f"  {name}: not measured ({output.strip()[-200:]})", file=sys.stderr)
                continue
            rows.append((name, peer, target, measured[key], [], [], unit))
            print(f"  {name}: median {statistics.median(measured[key]):.3f}", file=sys.stderr)
        return rows

    def growth(self, sizes):
        """Cold and warm `dir` against fc-scan as the tree grows: (files, cold, warm, fc-scan)."""
        points = []
        names = sorted(os.listdir(self.fonts))
        for size in sizes:
            tree = os.path.join(self.base, f"tree-{size}")
            os.mkdir(tree)
            for i in range(size):
                name = names[i % len(names)]
                shutil.copyfile(os.path.join(self.fonts, name),
                                os.path.join(tree, f"{i:05d}-{name}"))
            cold, warm, peer = [], [], []
            for _ in range(max(1, self.rounds // 2)):
                self.start_worker(fresh_cache=True)
                cold.append(self.run([self.tool, "dir", "--no-spawn", tree]))
                warm.append(self.run([self.tool, "dir", "--no-spawn", tree]))
                peer.append(self.run(["fc-scan", tree]))
            points.append((size, statistics.median(cold), statistics.median(warm),
                           statistics.median(peer)))
            shutil.rmtree(tree)
            print(f"  growth {size}: done", file=sys.stderr)
        self.stop_workers()
        return points

    def concurrency(self, counts):
        """Questions per second as concurrent client processes grow: (processes, per second)."""
        self.start_worker(fresh_cache=True)
        names = sorted(os.listdir(self.fonts))[:64]
        files = [os.path.join(self.fonts, n) for n in names]
        self.run([self.tool, "info", "--no-spawn"] + files)
        points = []
        for count in counts:
            start = time.perf_counter()
            children = [subprocess.Popen([self.tool, "info", "--no-spawn", files[i % len(files)]],
                                         env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        for i in range(count)]
            for child in children:
                child.wait()
            points.append((count, count / (time.perf_counter() - start)))
        self.stop_workers()
        return points

    def close(self):
        self.stop_workers()
        shutil.rmtree(self.base, ignore_errors=True)


def quiet_cores(count):
    """The count cores of this process's set that were idle the most over a fifth of a second."""
    def idle():
        times = {}
        with open("/proc/stat") as f:
            for line in f:
                words = line.split()
                if words[0].startswith("cpu") and words[0] != "cpu":
                    times[int(words[0][3:])] = int(words[4]) + int(words[5])
        return times
    allowed = os.sched_getaffinity(0)
    before = idle()
    time.sleep(0.2)
    after = idle()
    ranked = sorted((c for c in after if c in allowed and c in before),
                    key=lambda c: before[c] - after[c])
    return sorted(ranked[:count]) or sorted(allowed)[:count]


def table(rows, count):
    lines = [f"| Measure ({count} files) | Peer | Target | Median | Range |",
             "|---|---|---:|---:|---|"]
    for name, peer, target, ratios, *rest in rows:
        unit = rest[2] if len(rest) > 2 else "x"  # a ratio, else the unit of an absolute figure
        median = statistics.median(ratios)
        verdict = "met" if median <= target else "not met"
        lines.append(f"| {name} | {peer} | <= {target:g}{unit} | {median:.3f}{unit} ({verdict}) | "
                     f"{min(ratios):.3f}-{max(ratios):.3f} |")
    return "\n".join(lines)


def svg_lines(title, x_label, y_label, series, log_x=True):
    """A small line plot: series is [(label, colour, [(x, y), ...])]."""
    import math
    width, height, left, bottom, top, right = 560, 320, 60, 40, 30, 150
    xs = [x for _, _, points in series for x, _ in points]
    ys = [y for _, _, points in series for _, y in points]
    fx = (lambda x: math.log10(x)) if log_x else (lambda x: x)
    x0, x1 = fx(min(xs)), fx(max(xs))
    y1 = max(ys) * 1.1 or 1
    px = lambda x: left + (fx(x) - x0) / ((x1 - x0) or 1) * (width - left - right)
    py = lambda y: height - bottom - y / y1 * (height - bottom - top)
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'font-family="sans-serif" '
           f'font-size="11"><rect width="100%" height="100%" fill="white"/>',
           f'<text x="{left}" y="18" font-size="13">{title}</text>',
           f'<line x1="{left}" y1="{height - bottom}" x2="{width - right}" y2="{height - bottom}" '
           f'stroke="black"/>',
           f'<line x1="{left}" y1="{top}" x2="{left}" y2="{height - bottom}" stroke="black"/>',
           f'<text x="{(left + width - right) / 2}" y="{height - 8}" '
           f'text-anchor="middle">{x_label}</text>',
           f'<text x="14" y="{(top + height - bottom) / 2}" transform="rotate(-90 14 '
           f'{(top + height - bottom) / 2})" '
           f'text-anchor="middle">{y_label}</text>']
    for x in sorted(set(xs)):
        out.append(
            f'<text x="{px(x):.1f}" y="{height - bottom + 14}" text-anchor="middle">{x}</text>')
    for i in range(5):
        y = y1 * i / 4
        out.append(f'<text x="{left - 4}" y="{py(y) + 4:.1f}" text-anchor="end">{y:.3g}</text>')
    for n, (label, colour, points) in enumerate(series):
        path = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in points)
        out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for x, y in points:
            out.append(f'<circle cx="{px(x):.1f}" cy="{py(y):.1f}" r="3" fill="{colour}"/>')
        out.append(
            f'<text x="{width - right + 10}" y="{top + 16 * n + 10}" '
            f'fill="{colour}">{label}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--report",
                        help="also write this Markdown page, with its SVG plots beside it")
    args = parser.parse_args()
    files = font_files(args.corpus)
    if len(files) < 10:
        sys.exit(f"bench_commands: only {len(files)} font files in {args.corpus}")
    bench = Bench(args.build, files, args.rounds)
    try:
        with open("/proc/cpuinfo") as f:
            model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")),
                         "unknown CPU")
        load_before = os.getloadavg()
        rows = bench.rows()
        load_after = os.getloadavg()
        machine = (f"{os.cpu_count()} cores ({model}); load average {load_before[0]:.1f} before, "
                   f"{load_after[0]:.1f} after; {args.rounds} interleaved rounds")
        text = table(rows, bench.count)
        print(machine)
        print(text)
        if args.report:
            growth = bench.growth([100, 1000, 10000])
            concurrency = bench.concurrency([1, 2, 4, 8, 16, 32, 64])
            folder = os.path.dirname(os.path.abspath(args.report))
            with open(os.path.join(folder, "performance-dir.svg"), "w") as out:
                out.write(svg_lines("glyphmill dir against fc-scan", "files in the tree", "seconds",
                                    [
                    ("dir, cold", "#c0392b", [(n, c) for n, c, _, _ in growth]),
                    ("dir, warm", "#2980b9", [(n, w) for n, _, w, _ in growth]),
                    ("fc-scan", "#7f8c8d", [(n, p) for n, _, _, p in growth])]))
            with open(os.path.join(folder, "performance-clients.svg"), "w") as out:
                out.write(svg_lines("glyphmill info, concurrent client processes",
                                    "client processes",
                                    "questions per second", [("info", "#27ae60", concurrency)]))
            with open(args.report, "w") as out:
                out.write("# Performance of whole commands\n\n"
                          "Made by `scripts/bench_commands.sh --report`: each glyphmill command a "
                          "whole "
                          "process, interleaved with its fontconfig peer, on the corpus the script "
                          "builds "
                          "from Debian font packages. Ratios are glyphmill's time over the "
                          "peer's.\n\n"
                          f"Machine: {machine}.\n\n{text}\n\n"
                          "![dir against fc-scan](performance-dir.svg)\n\n"
                          "![concurrent clients](performance-clients.svg)\n")
    finally:
        bench.close()


if __name__ == "__main__":
    main()
