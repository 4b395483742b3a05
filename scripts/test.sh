#!/usr/bin/env bash
# Runs every test, building what they need first (scripts/setup.sh test):
# the formatting check, the unit tests and the fuzz targets' seeds under
# AddressSanitizer + UndefinedBehaviorSanitizer, the demo's eight steps with
# korvel built so, the threaded subsystems' unit tests under
# ThreadSanitizer, then the kill -9 run and the end-to-end tests against the
# local backend stand-in, driving the Debug korvel. The trees are the test
# command's own (build-e2e, build-asan, build-tsan); build/ is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
jobs=$(nproc)

scripts/format.sh --check

# Most unit tests spend their time waiting on a loopback server, a child
# or a lock rather than computing, so a few more processes than cores keep
# the cores busy.
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
# A tree that has lost its tests fails rather than passing with none.
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$((jobs * 4))"

# The whole program under ASan/UBSan: the demo's steps drive every kind of
# korvel process (commands, hooks, the doorway, background children). Each
# report goes to a file, so one from a process nobody waits for (a
# background child) fails the run too.
sanitizer_logs=$(mktemp -d /tmp/korvel-asan-demo.XXXXXX)
ASAN_OPTIONS="detect_leaks=1:log_path=$sanitizer_logs/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$sanitizer_logs/ubsan" \
  /usr/bin/python3 scripts/demo.py --binary "$PWD/build-asan/korvel" >"$sanitizer_logs/demo.out" ||
  { cat "$sanitizer_logs"/*; exit 1; }
if compgen -G "$sanitizer_logs/*san.*" >/dev/null; then
  cat "$sanitizer_logs"/*san.*
  echo "scripts/test.sh: korvel under ASan/UBSan reported the errors above during the demo" >&2
  exit 1
fi
tail -n 1 "$sanitizer_logs/demo.out"
rm -rf "$sanitizer_logs"

TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$((jobs * 2))"

export KORVEL_BINARY=$PWD/build-e2e/korvel
# 30 kill -9 trials (scripts/crash-soak.sh runs the long one).
crash_tmp=$(mktemp -d /tmp/korvel-crash.XXXXXX)
KORVEL_CRASH_TRIALS=30 /usr/bin/python3 -m pytest -q tests/crash --basetemp "$crash_tmp"
rm -rf "$crash_tmp"
# The end-to-end tests run on at least four workers (pytest-xdist), for the
# same reason; each worker starts its own stand-in and every test has its
# own directories.
e2e_workers=$((jobs < 4 ? 4 : jobs))
/usr/bin/python3 -m pytest -q -n "$e2e_workers" --dist loadgroup tests/e2e
