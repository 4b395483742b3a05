#!/usr/bin/env bash
# Installs the Debian packages a purpose needs and builds its trees; a tree
# that exists is only brought up to date.
#   scripts/setup.sh demo   the Release korvel (build-release), what the demo runs
#   scripts/setup.sh test   the trees the tests run, each named for the test
#                           command alone (a tree of your own, build/, stays
#                           as you configured it): build-e2e (a Debug korvel
#                           with the test seams, which the crash run and the
#                           end-to-end tests drive, and the benchmarks),
#                           build-asan (korvel, every unit test and the fuzz
#                           targets' replays under ASan/UBSan) and build-tsan
#                           (the unit tests of every subsystem that starts a
#                           thread, under TSan)
#   scripts/setup.sh bench [DIR]
#                           the Release korvel with the benchmarks in DIR
#                           (default build-release) and the tools they run
#                           (hyperfine, jq, strace, curl, botocore); what
#                           scripts/bench.sh and bench/*.sh run first
#   scripts/setup.sh configure FORM DIR
#                           only configures DIR as the set-up configures a
#                           tree of FORM (release, bench, e2e, asan, tsan);
#                           installs and builds nothing
# A Release tree (release, bench) keeps the deployment settings a
# `cmake -D…` gave it and follows cmake/settings.cmake's defaults for the
# rest; a tree made by another generator than Ninja is made again with it.
# Every tree compiles each library's sources in batches (KORVEL_UNITY): a
# third of the compile time of one file at a time. The test trees make each
# library one batch, which costs less again and fails on a file-local name
# that two sources of a library define.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/setup.sh demo|test|bench [DIR]|configure FORM DIR" >&2
  exit 2
}

# Each form's own options, on top of every project option at its default.
form_options() {
  case $1 in
    # The shipped form: Release, no test seams, no tests; the benchmarks
    # only where they are run.
    release | bench)
      local bench=OFF
      if [ "$1" = bench ]; then bench=ON; fi
      options=(-DCMAKE_BUILD_TYPE=Release -DKORVEL_UNITY=ON -DKORVEL_TESTS=OFF "-DKORVEL_BENCH=$bench")
      ;;
    # The korvel the end-to-end tests drive, with line tables only; the
    # benchmarks are compiled here so that they keep building.
    e2e)
      options=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORVEL_UNITY=ON -DKORVEL_UNITY_BATCH=0
        -DKORVEL_TESTS=OFF)
      ;;
    asan)
      options=(-DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_UNITY=ON -DKORVEL_UNITY_BATCH=0
        -DKORVEL_BENCH=OFF -DKORVEL_TEST_SHARDS=4)
      ;;
    # Every subsystem that starts a thread: the workers (util), the browser
    # reaper (platform), part and staging workers, the upload transport's
    # connect thread, the navigation map's readers, the sign-in callback, the
    # lock waits, the metrics reporter's read-ahead, the sync engine's download
    # workers and drain watchdog, and the doorway's ticker.
    tsan)
      options=(-DCMAKE_BUILD_TYPE=Debug -DKORVEL_TSAN=ON -DKORVEL_UNITY=ON -DKORVEL_UNITY_BATCH=0
        -DKORVEL_BENCH=OFF -DKORVEL_TEST_SHARDS=4 -DKORVEL_FUZZ_REPLAY=OFF
        -DKORVEL_UNIT_DIRS="util;platform;foundation;facts;backend;store;metrics;sync;doorway")
      ;;
    *) usage ;;
  esac
}

# A compiler cache speeds rebuilds where one is installed; nothing needs one.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# A deployment's settings: the backend a Release build reaches by default.
deployment='KORVEL_DEFAULT_BACKEND_URL|KORVEL_DEFAULT_ANON_KEY|KORVEL_DEFAULT_ACCEPT_BASE|KORVEL_PLATFORM_DOMAIN_SUFFIX'

# Each tree is configured whole: every project option and compiler flag a
# line does not set is put back to its default first, so a value cached by
# an earlier hand-made configure of the same tree (a subset of the unit
# tests, say) cannot carry over. A Release tree keeps the deployment's
# settings it was given, as it is what gets installed; an empty entry is
# cmake/settings.cmake's default and is left to follow it. A test tree is
# back at the unreachable placeholders, which its tests expect. A tree that
# another generator made (a plain `cmake -S . -B DIR` picks Unix Makefiles)
# is made afresh with Ninja, as CMake cannot change a tree's generator.
configure() {
  local form=$1 tree=$2 options kept=() cache=$2/CMakeCache.txt
  form_options "$form"
  if [ -f "$cache" ]; then
    if [[ $form == release || $form == bench ]]; then
      mapfile -t kept < <(grep -E "^($deployment):[A-Z]*=." "$cache" | sed 's/^/-D/')
    fi
    if ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
      echo "setup: $tree was made by $(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache");" \
        "making it again with Ninja" >&2
      rm -rf "$cache" "$tree/CMakeFiles"
    fi
  fi
  cmake -S . -B "$tree" -G Ninja -U 'KORVEL_*' -U 'CMAKE_CXX_FLAGS*' "${launcher[@]}" "${kept[@]}" "${options[@]}" \
    >/dev/null
}

purpose=${1:-}
case "$purpose" in
  demo | test) ;;
  bench) bench_tree=${2:-build-release} ;;
  configure)
    (($# == 3)) || usage
    configure "$2" "$3"
    exit 0
    ;;
  *) usage ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config python3 procps git
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev libpcre2-dev libtomlplusplus-dev
)
case "$purpose" in
  test)
    packages+=(
      libgtest-dev libgmock-dev libbenchmark-dev
      python3-pytest python3-pytest-xdist python3-pytest-timeout python3-botocore python3-jsonschema
      openssl curl clang-format lld
    )
    ;;
  bench) packages+=(libbenchmark-dev python3-botocore openssl curl hyperfine jq strace) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The MCP client test runs the official TypeScript SDK under node (18 or later).
if [ "$purpose" = test ] && ! command -v node >/dev/null; then missing+=(nodejs npm); fi
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$purpose" = bench ]; then
  configure bench "$bench_tree"
  # The machine is shared: at most four compile jobs, at low priority.
  nice cmake --build "$bench_tree" -j4
  exit 0
fi

jobs=$(nproc)
configure release build-release
cmake --build build-release --target korvel -j "$jobs"
[ "$purpose" = demo ] && exit 0

# The client's packages as its lock file pins them (node_modules stays out of git).
if [ ! -d tests/e2e/mcp_client/node_modules ]; then
  (cd tests/e2e/mcp_client && npm ci --no-audit --no-fund --loglevel=error)
fi

configure e2e build-e2e
cmake --build build-e2e -j "$jobs"
# korvel too: the test command runs the demo's steps with it.
configure asan build-asan
cmake --build build-asan --target korvel unit_tests fuzz_targets -j "$jobs"
configure tsan build-tsan
cmake --build build-tsan --target unit_tests -j "$jobs"
