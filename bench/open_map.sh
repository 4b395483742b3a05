#!/usr/bin/env bash
# Whole-process time of `korvel open` (text) and `korvel open --json` on
# bench_navigation_map's home (one session joined to 50 channels of 500
# sessions), with hyperfine, beside that benchmark's in-process build in the
# same run. Each run starts without the session's served-map record, so every
# run records its map the same way.
# Usage: bench/open_map.sh [BUILD_DIR] [RUNS]  (default build-release, 20);
# it sets up BUILD_DIR first (scripts/setup.sh bench). Goal: text at most
# 1.1x JSON; `open --json` at most 2x the in-process build.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$repo/build-release}")
"$repo/scripts/setup.sh" bench "$build"
runs=${2:-20}
root=/tmp/korvel-bench-navigation
session=0f8fad5b-d9cb-469f-a165-70867728950e
transcript=$(mktemp /tmp/korvel-bench-open.XXXXXX)
trap 'rm -f "$transcript"' EXIT
echo '{}' >"$transcript"

"$build/bench/bench_navigation_map" "$root"
home=$("$build/bench/bench_navigation_map" --home "$root")
export KORVEL_HOME="$home"
open="$build/korvel --client claude-code --session-id $session --session-file $transcript open"
hyperfine -N --warmup 2 --runs "$runs" \
  --prepare "rm -f $home/metrics/maps/claude-code-$session.json" \
  "$open" "$open --json"
