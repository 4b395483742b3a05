#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages) and builds
# everything: the debug build with tests, an ASan/UBSan build of the unit
# tests, a ThreadSanitizer build of the unit tests of the subsystems that
# run threads, a Release build for the benchmarks, and the fuzz targets
# (clang, build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev libpcre2-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-pytest-xdist python3-botocore python3-jsonschema
  openssl curl hyperfine
  clang-16 libclang-rt-16-dev clang-tidy-16
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The MCP client test runs the official TypeScript SDK under node (18 or later).
command -v node >/dev/null || missing+=(nodejs npm)
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# The client's packages as its lock file pins them (node_modules stays out of git).
(cd tests/e2e/mcp_client && npm ci --no-audit --no-fund --loglevel=error)

jobs=$(nproc)
# CI runs no benchmark: there they are compiled in the debug tree, which
# checks that they build, and the Release tree is left out.
ci_bench=OFF
[ -n "${KORVEL_CI:-}" ] && ci_bench=ON
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_BENCH="$ci_bench"
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BENCH=OFF
cmake --build build-asan -j "$jobs"
# Part and staging workers, the upload transport's connect thread, the
# navigation map's readers, the sign-in callback, the lock waits, the sync
# engine's download workers and drain watchdog, and the doorway's ticker.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_TSAN=ON -DKORVEL_BENCH=OFF \
  -DKORVEL_UNIT_DIRS="foundation;facts;backend;store;sync;doorway"
cmake --build build-tsan -j "$jobs"
if [ -z "${KORVEL_CI:-}" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_BENCH=ON -DKORVEL_TESTS=OFF
  cmake --build build-release -j "$jobs"
fi
scripts/fuzz.sh --build
