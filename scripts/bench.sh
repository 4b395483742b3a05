#!/usr/bin/env bash
# Whole-process benchmarks: sets up the Release tree with the benchmarks
# (scripts/setup.sh bench) and runs the rows of bench/whole/
# (every script there but benchlib.py), each timing a korvel command beside
# its anchor in alternating rounds, then prints one table: figure, korvel,
# anchor, ratio with its spread over the rounds, goal, met, and the load
# average before and after the row.
#
# Usage: scripts/bench.sh [ROW...]  (row names as in bench/whole, e.g.
# hook_rewrite; default all). BUILD_DIR (default build-release) and
# BENCH_ROUNDS (default each row's own) change where and how long it runs;
# the JSON lines are kept in $BUILD_DIR/bench-whole.jsonl.
# Benchmarks never run in CI.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-release}
cd "$repo"

# The tools the rows run and the Release tree with the benchmarks (the
# demo's tree has none), brought up to date.
scripts/setup.sh bench "$build"

rows=("$@")
if ((${#rows[@]} == 0)); then
  for f in bench/whole/*.py; do
    name=$(basename "$f" .py)
    [ "$name" = benchlib ] || rows+=("$name")
  done
fi
extra=()
[ -n "${BENCH_ROUNDS:-}" ] && extra=(--rounds "$BENCH_ROUNDS")

out="$build/bench-whole.jsonl"
: >"$out"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for row in "${rows[@]}"; do
  echo "== $row" >&2
  # A row prints one JSON line a figure, and nothing else on stdout.
  if ! lines=$(python3 "bench/whole/$row.py" --build "$build" "${extra[@]}" | grep '^{') || [ -z "$lines" ]; then
    lines=$(python3 -c 'import json, sys; print(json.dumps({"figure": sys.argv[1], "error": "the row failed"}))' "$row")
  fi
  echo "$lines" >>"$out"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/whole/benchlib.py table "$out"
