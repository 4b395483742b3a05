#!/usr/bin/env bash
# Static analysis of korvel's own sources with clang-tidy 16 (.clang-tidy
# lists the checks and why the others are off), against the compile commands
# of a Debug tree of its own (build-lint/, only configured, never built: one
# command a source, where a unity tree has one a batch). Prints each finding
# once and exits 1 if there is any.
#
#   scripts/lint.sh                  every tracked .cpp under src/
#   scripts/lint.sh FILE...          those .cpp files
#   scripts/lint.sh --changed [REV]  the .cpp files under src/ changed since REV
#                                    (default: the merge base with main, else
#                                    HEAD^), and those beside a changed header
#                                    that include it
#
# A file that came out clean is remembered in KORVEL_LINT_CACHE (default
# ~/.cache/korvel/lint; empty: no cache) under a digest of all its result
# depends on: clang-tidy's version, .clang-tidy, the file's compile command,
# the file and every project header it includes; it is linted again only once
# one of them changes. KORVEL_LINT_TREE names another Debug tree (without
# -DKORVEL_UNITY=ON),
# KORVEL_LINT_JOBS the number of clang-tidy processes (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tree=$(realpath -m "${KORVEL_LINT_TREE:-build-lint}")
jobs=${KORVEL_LINT_JOBS:-$(nproc)}
cache=${KORVEL_LINT_CACHE-${XDG_CACHE_HOME:-$HOME/.cache}/korvel/lint}
tidy=clang-tidy-16

if ! command -v "$tidy" >/dev/null; then
  echo "scripts/lint.sh: needs $tidy (apt-get install clang-tidy-16)" >&2
  exit 2
fi

# The .cpp files under src/ changed since $1, and for each changed header the
# .cpp files of its directory that include it (any one includer elsewhere
# when its directory has none).
changed_files() {
  local base=$1 path dir includers
  {
    git diff --name-only --diff-filter=d "$base" -- 'src/*.cpp' 'src/*.hpp'
    git ls-files --others --exclude-standard -- 'src/*.cpp' 'src/*.hpp'
  } | sort -u | while read -r path; do
    case $path in
      *.cpp) echo "$path" ;;
      *.hpp)
        dir=${path%/*}
        includers=$(grep -l -F "#include \"${path#src/}\"" "$dir"/*.cpp 2>/dev/null || true)
        [ -n "$includers" ] || includers=$(git grep -l -F "#include \"${path#src/}\"" -- 'src/*.cpp' | head -n 1)
        [ -z "$includers" ] || echo "$includers"
        ;;
    esac
  done | sort -u
}

files=()
if [ "${1:-}" = "--changed" ]; then
  base=${2:-}
  # Without a local main (a CI checkout), the last commit's changes.
  for ref in main origin/main; do
    [ -n "$base" ] || base=$(git merge-base HEAD "$ref" 2>/dev/null || true)
  done
  [ -n "$base" ] || base=$(git rev-parse HEAD^)
  mapfile -t files < <(changed_files "$base")
  if ((${#files[@]} == 0)); then
    echo "lint: no source changed since ${base:0:12}"
    exit 0
  fi
elif (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp')
fi

if [ ! -f "$tree/compile_commands.json" ]; then
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_UNITY=OFF -DKORVEL_TESTS=OFF \
    -DKORVEL_BENCH=OFF >/dev/null
fi

# The compile commands are g++'s: clang 16 spells C++23 c++2b and does not
# know g++'s own warning options; libstdc++ 12 declares std::expected only
# when __cpp_concepts is at least 202002L, which clang before 19 does not
# announce though it implements what <expected> uses; the libcurl loader
# calls va_start after an enum parameter, which clang warns about.
extra=(-std=c++2b -Wno-unknown-warning-option -Wno-builtin-macro-redefined -U__cpp_concepts
  -D__cpp_concepts=202002L -Wno-varargs)
args=(-p "$tree" --quiet --warnings-as-errors='*')
for a in "${extra[@]}"; do args+=(--extra-arg="$a"); done
# Findings in our own headers, which the tree reaches through its layer links.
esc() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g'; }
args+=(--header-filter="^($(esc "$root")/src|$(esc "$tree")/layers/[^/]+)/[^/]+/[^/]+\\.hpp\$")

# One digest a file (or "-" when the tree has no compile command for it).
digests() {
  local salt
  salt=$({ "$tidy" --version; cat .clang-tidy; printf '%s\n' "${extra[@]}"; } | sha256sum | cut -d' ' -f1)
  printf '%s\n' "${files[@]}" | python3 -c '
import hashlib, json, os, re, sys
root, tree, salt = sys.argv[1:]
db = {os.path.realpath(e["file"]): e for e in json.load(open(tree + "/compile_commands.json"))}
include = re.compile(rb"^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"", re.M)
def resolve(name, here):
    for d in (os.path.dirname(here), root + "/src", tree + "/generated"):
        p = os.path.join(d, name.decode())
        if os.path.isfile(p):
            return os.path.realpath(p)
def closure(path, seen):
    if path in seen:
        return
    seen[path] = open(path, "rb").read()
    for name in include.findall(seen[path]):
        p = resolve(name, path)
        if p:
            closure(p, seen)
def relative(p):
    return p.replace(tree, "<tree>").replace(root, "<root>")
for f in sys.stdin.read().split():
    entry = db.get(os.path.realpath(f))
    if not entry:
        print(f, "-")
        continue
    h = hashlib.sha256(salt.encode())
    h.update(relative(entry.get("command") or " ".join(entry["arguments"])).encode())
    seen = {}
    closure(os.path.realpath(f), seen)
    for p in sorted(seen):
        h.update(relative(p).encode() + b"\0" + hashlib.sha256(seen[p]).digest())
    print(f, h.hexdigest())
' "$root" "$tree" "$salt"
}

mapfile -t keyed < <(digests)
# A source file new since the tree was configured: configure again, once.
if printf '%s\n' "${keyed[@]}" | grep -q -- ' -$'; then
  cmake "$tree" >/dev/null
  mapfile -t keyed < <(digests)
fi

work=$(mktemp -d /tmp/korvel-lint.XXXXXX)
trap 'rm -rf "$work"' EXIT
[ -z "$cache" ] || mkdir -p "$cache"
todo=()
cached=0
for line in "${keyed[@]}"; do
  file=${line% *}
  key=${line##* }
  if [ "$key" = "-" ]; then
    echo "lint: $file has no compile command in $tree (only .cpp files of the build are linted;" \
      "a unity tree has one a batch)" >&2
    exit 2
  fi
  if [ -n "$cache" ] && [ -e "$cache/$key" ]; then
    touch "$cache/$key"
    cached=$((cached + 1))
  else
    todo+=("$file $key")
  fi
done
# Entries of sources long gone.
[ -z "$cache" ] || find "$cache" -type f -mtime +30 -delete

# Whether a clang-tidy output holds a finding placed in the project's files.
# A check may place one in a library's header when our definition of its
# function is the other side (the libcurl forwarders): that one is not ours.
ours() {
  awk -v r="$root/src/" -v t="$tree/layers/" '
    /:[0-9]+:[0-9]+: (warning|error):/ && (index($0, r) == 1 || index($0, t) == 1 || index($0, "src/") == 1) { f = 1 }
    END { exit !f }' "$1"
}

lint_one() {
  local file=${1% *} key=${1##* } out
  out=$work/$(printf '%s' "$file" | tr / _)
  if "$tidy" "${args[@]}" "$file" >"$out.out" 2>"$out.err" ||
    { grep -q -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$out.out" && ! ours "$out.out"; }; then
    [ -z "$cache" ] || : >"$cache/$key"
    rm -f "$out.out"
  else
    # A failure that printed no diagnostic (a crash, an unreadable database).
    grep -q -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$out.out" || cat "$out.err" >>"$out.out"
    touch "$out.failed"
  fi
}
export -f lint_one ours
export tidy work cache root tree
# xargs cannot pass an array: hand it over one argument a line.
printf '%s\n' "${args[@]}" >"$work/args"
if ((${#todo[@]})); then
  printf '%s\0' "${todo[@]}" |
    xargs -0 -P "$jobs" -n 1 bash -c 'mapfile -t args <"$work/args"; lint_one "$1"' lint
fi

failed=$(find "$work" -name '*.failed' | wc -l)
echo "lint: ${#keyed[@]} files, $cached clean in the cache, $failed with findings"
((failed == 0)) && exit 0

# Each finding of ours once (a header's findings come with every file
# including it), named by its path in the checkout, then a count per check.
sed -i -E "s#^$(esc "$tree")/layers/[^/]+/#src/#; s#^$(esc "$root")/##; s#,-warnings-as-errors\]\$#]#" "$work"/*.out
awk '
  FNR == 1 { show = 1 }
  /^[^ ]+:[0-9]+:[0-9]+: (warning|error):/ {
    show = !seen[$0]++ && substr($0, 1, 1) != "/"
    if (show && match($0, /\[[^]]+\]$/)) { n++; check[substr($0, RSTART + 1, RLENGTH - 2)]++ }
  }
  show { print }
  END {
    print "\n" n " findings:"
    for (c in check) printf "  %5d %s\n", check[c], c | "sort -rn"
    close("sort -rn")
  }' "$work"/*.out
exit 1
