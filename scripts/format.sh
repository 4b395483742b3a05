#!/usr/bin/env bash
# Formats the tracked C++ sources with .clang-format (clang-format 14, as
# Debian 12 ships it: another version formats some lines differently).
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; fails naming each file that differs
set -euo pipefail
cd "$(dirname "$0")/.."

tool=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ]; then
  echo "scripts/format.sh: no clang-format (apt-get install clang-format)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  if ! "$tool" --dry-run --Werror "${files[@]}" 2>/dev/null; then
    "$tool" --dry-run "${files[@]}" 2>&1 | grep 'warning:' | cut -d: -f1 | sort -u | sed 's/^/not formatted: /' >&2
    echo "scripts/format.sh: run scripts/format.sh to format them" >&2
    exit 1
  fi
  exit 0
fi
"$tool" -i "${files[@]}"
