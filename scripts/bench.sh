#!/usr/bin/env bash
# Whole-process benchmarks: configures and builds the Release tree with the
# benchmarks (the demo's tree has none) and runs the rows of bench/whole/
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

# What the rows need beyond the build's own packages (scripts/setup.sh test
# installs them).
missing=()
for p in libbenchmark-dev python3-botocore curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "scripts/bench.sh needs: ${missing[*]} (scripts/setup.sh test installs them)" >&2
  exit 2
fi

# The tree may be the demo's, configured without the benchmarks: configure
# it every time with what the rows run (the same Release korvel, and the
# benchmarks the rows start), then bring it up to date.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_UNITY=ON -DKORVEL_TESTS=OFF \
  -DKORVEL_BENCH=ON "${launcher[@]}" >/dev/null
# The machine is shared: at most four compile jobs, at low priority.
nice cmake --build "$build" -j4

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
