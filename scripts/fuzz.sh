#!/usr/bin/env bash
# Coverage-guided fuzzing of the readers of outside input (tests/fuzz):
# builds the libFuzzer targets with clang into build-fuzz and runs each for
# SECONDS (default 60) on its seeds (tests/fuzz/seeds and the unit tests'
# golden files), KORVEL_FUZZ_PARALLEL targets at a time (default: the number of
# cores). The corpus each run grows stays in build-fuzz/corpus/<target>, its
# logs in build-fuzz/logs/<time>-<pid>/; a crashing input is kept in
# build-fuzz/findings/<target>/ and fails the run.
#
#   scripts/fuzz.sh [--cpu] [--fresh] [SECONDS] [TARGET...]
#                                --cpu: SECONDS of CPU time per target
#                                instead of wall time; --fresh: from the seeds
#                                alone, into a corpus thrown away afterwards
#   scripts/fuzz.sh --compiler   prints the clang++ it uses, fails without one
#   scripts/fuzz.sh --build      only builds the targets
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD/build-fuzz

find_compiler() {
  local c
  for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    command -v "$c" >/dev/null || continue
    local major
    major=$("$c" -dumpversion | cut -d. -f1)
    [ "$major" -ge 16 ] || continue
    # libFuzzer's runtime must be there too (libclang-rt-<n>-dev).
    local rt
    rt=$("$c" -print-resource-dir)/lib
    [ -e "$rt/linux/libclang_rt.fuzzer-x86_64.a" ] || [ -e "$rt/x86_64-pc-linux-gnu/libclang_rt.fuzzer.a" ] ||
      continue
    command -v "$c"
    return 0
  done
  return 1
}

if ! cxx=$(find_compiler); then
  echo "scripts/fuzz.sh: no clang++ 16 or later with libFuzzer (apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 2
fi
[ "${1:-}" = "--compiler" ] && { echo "$cxx"; exit 0; }

cc=${cxx/clang++/clang}
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$tree" --target fuzz_targets -j "${KORVEL_FUZZ_BUILD_JOBS:-$(nproc)}"
[ "${1:-}" = "--build" ] && exit 0

cpu=0
fresh=0
while [ "${1:-}" = "--cpu" ] || [ "${1:-}" = "--fresh" ]; do
  [ "$1" = "--cpu" ] && cpu=1
  [ "$1" = "--fresh" ] && fresh=1
  shift
done
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for exe in "$tree"/tests/fuzz/fuzz_*; do targets+=("${exe##*/fuzz_}"); done
fi
parallel=${KORVEL_FUZZ_PARALLEL:-$(nproc)}
# Seconds one input may take before it counts as a hang (wall time, so a
# loaded machine needs more).
timeout=${KORVEL_FUZZ_TIMEOUT:-20}

# Seeds from the unit tests' fixtures, as the configure listed them for
# each target in fixtures/<target>.txt (golden files found by name, see
# tests/fuzz/CMakeLists.txt): whole records and transcripts, and each line
# of an input listed after --lines on its own.
fixtures=$tree/fixture-seeds
rm -rf "$fixtures"
for name in "${targets[@]}"; do
  mkdir -p "$fixtures/$name"
  lines=0
  while IFS= read -r input; do
    [ -n "$input" ] || continue
    if [ "$input" = "--lines" ]; then lines=1; continue; fi
    cp "$input" "$fixtures/$name/"
    ((lines)) && split -l 1 -d -a 3 "$input" "$fixtures/$name/$(basename "$input")-line-"
    lines=0
  done <"$tree/tests/fuzz/fixtures/$name.txt"
done

# User and system CPU seconds of a process so far (0 once it is gone).
cpu_seconds() {
  local fields
  fields=$(cut -d')' -f2- "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  set -- $fields
  echo $(((${12} + ${13}) / $(getconf CLK_TCK)))
}

run_target() {
  local name=$1
  local corpus=$tree/corpus/$name findings=$tree/findings/$name scratch=$scratch_root/$name
  mkdir -p "$findings" "$scratch"
  rm -rf "${scratch:?}"/*
  ((fresh)) && corpus=$scratch_root/corpus-$name
  mkdir -p "$corpus"
  local seeds=()
  [ -d "tests/fuzz/seeds/$name" ] && seeds+=("tests/fuzz/seeds/$name")
  [ -d "$fixtures/$name" ] && seeds+=("$fixtures/$name")
  local limit=(-max_total_time="$seconds") status=0
  ((cpu)) && limit=()
  TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    nice "$tree/tests/fuzz/fuzz_$name" "${limit[@]}" -timeout="$timeout" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" \
    >"$logs/$name.log" 2>&1 &
  local pid=$!
  if ((cpu)); then
    # libFuzzer ends on SIGTERM with its final statistics.
    while kill -0 "$pid" 2>/dev/null; do
      sleep 2
      if (($(cpu_seconds "$pid") >= seconds)); then kill -TERM "$pid" 2>/dev/null || true; fi
    done
  fi
  wait "$pid" || status=$?
  if ((cpu)) && grep -q 'libFuzzer: run interrupted' "$logs/$name.log"; then status=0; fi
  rm -rf "$scratch"
  return "$status"
}

# The targets' scratch homes: on a memory file system when there is one, as
# every record write syncs.
scratch_root=$tree/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_root=$(mktemp -d /dev/shm/korvel-fuzz.XXXXXX); fi
trap 'rm -rf "$scratch_root"' EXIT

# Each run's logs in a directory of their own.
logs=$tree/logs/$(date -u +%Y%m%dT%H%M%SZ)-$$
mkdir -p "$logs"
pids=()
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  run_target "$name" &
  pids+=("$!")
done
failed=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || failed=1
done

printf '%-16s %12s %8s %s\n' target executions corpus result
for name in "${targets[@]}"; do
  log=$logs/$name.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  units=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  # A slow unit is written too, but is no finding.
  if grep -q '^==[0-9]*== *ERROR\|^SUMMARY: \|fuzz property broken\|deadly signal' "$log"; then
    result="FOUND: $(ls -t "$tree/findings/$name" | grep -v '^slow-unit-' | head -1) (see $log)"
  fi
  printf '%-16s %12s %8s %s\n' "$name" "${runs:-?}" "${units:-?}" "$result"
done
echo "logs: $logs"
exit "$failed"
