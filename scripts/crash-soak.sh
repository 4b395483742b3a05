#!/usr/bin/env bash
# The long kill -9 run of tests/crash: SIGKILL at random points of
# publishing, download staging, join, the background child and
# reset-local apply, each followed by the same command run to its end and
# the checks of tests/crash/checks.py. Prints the seed, then a table of
# kill points and outcomes (survived, or failed with the reason).
#
#   scripts/crash-soak.sh [--trials N] [--seed S] [--workers W] [--keep]
#
# N defaults to 300, W (trials run at once) to 4; the same seed and count
# give the same kill points. --keep keeps the directory of failed trials.
# The binary is KORVEL_BINARY, else the test command's build-e2e/korvel.
set -euo pipefail
cd "$(dirname "$0")/.."

trials=300 seed="" workers=4 keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --trials) trials=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--trials N] [--seed S] [--workers W] [--keep]" >&2; exit 2 ;;
  esac
done

base=$(mktemp -d /tmp/korvel-crash-soak.XXXXXX)
if [ "$keep" = 1 ]; then
  echo "trial directories: $base"
else
  trap 'rm -rf "$base"' EXIT
fi
KORVEL_CRASH_TRIALS=$trials KORVEL_CRASH_SEED=$seed KORVEL_CRASH_WORKERS=$workers \
  KORVEL_BINARY="${KORVEL_BINARY:-$PWD/build-e2e/korvel}" \
  /usr/bin/python3 -m pytest -q -s -p no:cacheprovider tests/crash --basetemp "$base"
