#!/usr/bin/env bash
# Whole-process time of the turn-end hook against /bin/true, with hyperfine
# in shell mode and the Stop event on stdin: the start-up floor (`korvel
# --version`), `jq -c .` on the event, hook-sync (a) inside its 30 s floor
# (the record alone: a delayed child is already claimed) and (b) with
# --min-interval-secs 0 (a detached child each run); then the durable-write
# floor from bench_atomic_write.
# Usage: bench/hook_sync.sh [BUILD_DIR] [RUNS]  (default build-release, 300
# runs); it sets up BUILD_DIR first (scripts/setup.sh bench). Goal: (a) at
# most the floor + 2x /bin/true + its durable writes (the record's atomic
# write and the pending marker's directory fsync); (b) at most (a) + one
# /bin/true.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$repo/build-release}")
"$repo/scripts/setup.sh" bench "$build"
korvel="$build/korvel"
runs=${2:-300}
dir=$(mktemp -d /tmp/korvel-bench-hook-sync.XXXXXX)
# The children sleep before they work: end them with the directory.
trap 'python3 -c "import sys; sys.path.insert(0, \"$repo/tests\");
from fakebackend.processes import end_processes_under; end_processes_under(\"$dir\")"; rm -rf "$dir"' EXIT
export HOME="$dir/home" KORVEL_HOME="$dir/home/.korvel"
mkdir -p "$HOME"
echo '{"type":"user","message":{"role":"user","content":"hi"}}' >"$dir/t.jsonl"
printf '{"session_id":"s1","transcript_path":"%s","hook_event_name":"Stop"}' "$dir/t.jsonl" >"$dir/ev.json"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
hyperfine --shell=bash --runs "$runs" --warmup 20 --export-json "$dir/result.json" \
  -n true '/bin/true </dev/null' \
  -n jq "jq -c . $dir/ev.json >/dev/null" \
  -n version "$korvel --version </dev/null >/dev/null" \
  -n a-record "$korvel hook-sync claude-code <$dir/ev.json" \
  -n b-child "$korvel hook-sync claude-code --min-interval-secs 0 <$dir/ev.json"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/bench_atomic_write" --benchmark_filter=WriteFileAtomic --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$dir/atomic.json"
# Medians hold up better than means on a busy machine.
python3 - "$dir/result.json" "$dir/atomic.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: r["median"] * 1e3 for r in results}
for r in results:  # hyperfine takes the shell's own start off each time
    print("%-9s median %6.2f ms  mean %6.2f ms  min %6.2f ms" % (r["command"], r["median"] * 1e3,
                                                                 r["mean"] * 1e3, r["min"] * 1e3))
atomic = next(b for b in json.load(open(sys.argv[2]))["benchmarks"] if b.get("aggregate_name") == "median")
write = atomic["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[atomic["time_unit"]]
print("atomic write (durable-write floor) median %.3f ms" % write)
# (a) writes the record atomically and creates the pending marker (one
# directory fsync): at most two atomic writes' worth.
goal_a = med["version"] + 2 * med["true"] + 2 * write
print("(a) %.2f ms, goal <= %.2f ms (floor + 2x true + its two durable writes): %s"
      % (med["a-record"], goal_a, "met" if med["a-record"] <= goal_a else "NOT met"))
goal_b = med["a-record"] + med["true"]
print("(b) %.2f ms, goal <= %.2f ms ((a) + one true): %s"
      % (med["b-child"], goal_b, "met" if med["b-child"] <= goal_b else "NOT met"))
PY
