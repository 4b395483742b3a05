#!/usr/bin/env bash
# Runs every test, building what they need first (scripts/setup.sh test):
# the formatting check, the unit tests and the fuzz targets' seeds under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded subsystems'
# unit tests under ThreadSanitizer, then the kill -9 run and the end-to-end
# tests against the local backend stand-in, driving the Debug korvel.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
jobs=$(nproc)

scripts/format.sh --check

# Most unit tests spend their time waiting on a loopback server, a child
# or a lock rather than computing, so a few more processes than cores keep
# the cores busy.
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir build-asan --output-on-failure -j "$((jobs * 4))"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$((jobs * 2))"

export KORVEL_BINARY=$PWD/build/korvel
# 30 kill -9 trials (scripts/crash-soak.sh runs the long one).
crash_tmp=$(mktemp -d /tmp/korvel-crash.XXXXXX)
KORVEL_CRASH_TRIALS=30 /usr/bin/python3 -m pytest -q tests/crash --basetemp "$crash_tmp"
rm -rf "$crash_tmp"
# The end-to-end tests run on at least four workers (pytest-xdist), for the
# same reason; each worker starts its own stand-in and every test has its
# own directories.
e2e_workers=$((jobs < 4 ? 4 : jobs))
/usr/bin/python3 -m pytest -q -n "$e2e_workers" --dist loadgroup tests/e2e
