#!/usr/bin/env bash
# The worker under load at full scale, every answer checked against the question asked
# (tests/load_main.cpp): 8 processes x 8 threads x 1,000 mixed questions; 64 x 8 x 250 with the
# worker held to 1,024 descriptors; and 8 x 8 x 2,000 while the worker is killed (SIGKILL) every
# second and started again. Prints each run's counts and the worker's descriptors, mappings and
# resident memory before and after; fails when any answer is wrong, or null outside the run
# with kills (whose nulls are the questions asked around a kill).
#
#   bash scripts/soak.sh            (after a build in $GM_BUILD_DIR, default build)
set -uo pipefail
cd "$(dirname "$0")/.."
build="${GM_BUILD_DIR:-build}"
worker="$build/worker/glyphmill-worker"
load="$build/tests/glyphmill_load"
for binary in "$worker" "$load"; do
  [[ -x "$binary" ]] || { echo "soak: $binary is not built" >&2; exit 2; }
done

scratch="$(mktemp -d)"
chmod 700 "$scratch"
pid=""
stop_worker() {
  if [[ -n "$pid" ]]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
trap 'stop_worker; rm -rf "$scratch"' EXIT
export GLYPHMILL_RUNTIME_DIR="$scratch/runtime"
mkdir -m 700 "$GLYPHMILL_RUNTIME_DIR"

# A tree of the system's fonts in folders of twenty, with a file that is no font in each.
fonts="$scratch/fonts"
n=0
while IFS= read -r -d '' font; do
  folder="$fonts/d$((n / 20))"
  mkdir -p "$folder"
  cp "$font" "$folder/$n-$(basename "$font")"
  n=$((n + 1))
  [[ $n -ge 400 ]] && break
done < <(find /usr/share/fonts -type f \( -name '*.ttf' -o -name '*.otf' -o -name '*.ttc' \) \
  -print0 | sort -z)
for folder in "$fonts"/d*; do echo "no font" > "$folder/readme.txt"; done
echo "soak: $n font files in $(ls -d "$fonts"/d* | wc -l) folders"

# Starts a worker on the runtime directory and waits until its services are there; its process
# id goes to $pid and to worker.pid (for the killer, which starts workers of its own).
start_worker() {
  rm -f "$GLYPHMILL_RUNTIME_DIR"/org.glyphmill.Glyphmill*  # a killed worker's, which nobody serves
  "$worker" --foreground --runtime-dir "$GLYPHMILL_RUNTIME_DIR" 2>>"$scratch/worker.stderr" &
  pid=$!
  echo "$pid" >"$scratch/worker.pid"
  for _ in $(seq 1 200); do
    [[ -S "$GLYPHMILL_RUNTIME_DIR/org.glyphmill.Glyphmill.ORV" ]] && return 0
    sleep 0.05
  done
}

failed=0
# run NAME ALLOW_NULL LOAD-ARGUMENTS...
run() {
  local name="$1" allow_null="$2"
  shift 2
  local started=$SECONDS out
  out="$("$load" --fonts "$fonts" "$@" || true)"
  echo "soak: $name ($((SECONDS - started)) s)"
  sed 's/^/  /' <<<"$out"
  local counts wrong null
  counts="$(tail -n 1 <<<"$out")"
  wrong="$(sed -n 's/.*wrong=\([0-9]*\).*/\1/p' <<<"$counts")"
  null="$(sed -n 's/.*null=\([0-9]*\).*/\1/p' <<<"$counts")"
  if [[ -z "$wrong" || "$wrong" != 0 ]] ||
    { [[ "$allow_null" == no ]] && [[ "$null" != 0 ]]; }; then
    failed=1
  fi
}

start_worker
run "8 processes x 8 threads x 1,000 questions" no --processes 8 --threads 8 --questions 1000 \
  --worker-pid "$pid"
stop_worker

start_worker
prlimit --pid "$pid" --nofile=1024:1024
run "64 processes x 8 threads x 250 questions, 1,024 descriptors" no \
  --processes 64 --threads 8 --questions 250 --worker-pid "$pid"
stop_worker

start_worker
"$load" --fonts "$fonts" --processes 8 --threads 8 --questions 1 >/dev/null  # the cache made
# Kills the worker serving now by its process id every second and starts another.
kill_every_second() {
  local kills=0
  while [[ ! -e "$scratch/load-done" ]]; do
    sleep 1
    [[ -e "$scratch/load-done" ]] && break
    kill -KILL "$(cat "$scratch/worker.pid")" 2>/dev/null || true
    kills=$((kills + 1))
    start_worker
  done
  echo "soak: $kills kills"
}
kill_every_second &
killer=$!
run "8 processes x 8 threads x 2,000 questions, SIGKILL every second" yes --processes 8 \
  --threads 8 --questions 2000
touch "$scratch/load-done"
wait "$killer" || true
pid="$(cat "$scratch/worker.pid")"
stop_worker
echo "soak: $([[ $failed == 0 ]] && echo passed || echo FAILED)"
exit "$failed"
