#!/usr/bin/env bash
# Runs every test: unit tests (plain, under ASan/UBSan, and those of the
# threaded subsystems under TSan), then the end-to-end tests against the
# local backend stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Tests run on what the sources say now, not on a tree built before the
# last change: each tree that exists is brought up to date first (quick
# when it already is).
for tree in build build-asan build-tsan; do
  if [ -d "$tree" ]; then
    cmake --build "$tree" -j "$jobs"
  fi
done
ctest --test-dir build --output-on-failure -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"
# Each fuzz target for 3 s from its seeds (scripts/fuzz.sh runs longer).
if [ -z "${KORVEL_CI:-}" ] && ! scripts/fuzz.sh --compiler >/dev/null 2>&1; then
  echo "skipping the fuzz targets: no clang++ 16 or later with libFuzzer (scripts/setup.sh installs clang-16)"
else
  scripts/fuzz.sh --fresh 3
fi
# clang-tidy over the sources changed since main, on two processes (the
# whole tree, scripts/lint.sh without arguments, costs a compile).
if [ -z "${KORVEL_CI:-}" ] && ! command -v clang-tidy-16 >/dev/null; then
  echo "skipping the lint: no clang-tidy-16 (scripts/setup.sh installs it)"
else
  KORVEL_LINT_JOBS=2 scripts/lint.sh --changed
fi
# 30 kill -9 trials (scripts/crash-soak.sh runs the long one).
crash_tmp=$(mktemp -d /tmp/korvel-crash.XXXXXX)
KORVEL_BINARY="$PWD/build/korvel" KORVEL_CRASH_TRIALS=30 \
  /usr/bin/python3 -m pytest -q tests/crash --basetemp "$crash_tmp"
rm -rf "$crash_tmp"
# The end-to-end tests run on up to four workers (pytest-xdist); each worker
# starts its own stand-in and every test has its own directories.
e2e_workers=$(( jobs < 4 ? jobs : 4 ))
if compgen -G "tests/e2e/test_*.py" >/dev/null; then
  KORVEL_BINARY="$PWD/build/korvel" /usr/bin/python3 -m pytest -q -n "$e2e_workers" tests/e2e
fi
