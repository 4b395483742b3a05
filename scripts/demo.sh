#!/usr/bin/env bash
# Shows korvel doing its job end to end against the local backend stand-in:
# two teammates, one workspace, a channel, a shared session, and the other
# teammate's assistant finding it. Installs what the build needs and builds
# the Release korvel first (only what changed, after the first time).
#   scripts/demo.sh [--keep] [--stall-part]
#     --keep        keep the temporary directory (state homes, HOMEs, logs)
#     --stall-part  stall one part upload of a bigger transcript; the demo
#                   resumes it (takes the upload's stall limit longer)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
exec /usr/bin/python3 scripts/demo.py --binary "$PWD/build-release/korvel" "$@"
