#!/usr/bin/env bash
# Whole-process time of the hooks against /bin/true, with hyperfine in shell
# mode and each event on stdin: the start-up floor (`korvel --version`),
# hook-rewrite on a plain line, a compound line, a foreign line and a 1 MB
# here-document, and hook-authorize on the rewritten line.
# Usage: bench/hooks_startup.sh [KORVEL_BINARY] [RUNS]  (default
# build-release/korvel, 300 runs); it runs `scripts/setup.sh bench` first.
# Goal: the hooks on a plain line at most 2x /bin/true; the here-document at
# most 2x plus 10 ms.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/setup.sh" bench
korvel=$(realpath "${1:-$repo/build-release/korvel}")
runs=${2:-300}
dir=$(mktemp -d /tmp/korvel-bench-hooks.XXXXXX)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" KORVEL_HOME="$dir/home/.korvel"
mkdir -p "$HOME"
echo '{}' >"$dir/t.jsonl"

python3 - "$dir" "$korvel" <<'PY'
import json, sys
d, exe = sys.argv[1], sys.argv[2]
def event(command, name="PreToolUse"):
    return {"hook_event_name": name, "session_id": "s1", "transcript_path": d + "/t.jsonl",
            "tool_name": "Bash", "tool_input": {"command": command, "description": "bench"}}
body = "".join("line %06d of a long here-document, with words and numbers 0123456789\n" % i for i in range(14000))
events = {
    "sync": event("korvel sync"),
    "cd": event("cd x && korvel sync"),
    "ls": event("ls -la"),
    "heredoc": event("cat <<EOF > notes.txt\n" + body + "EOF"),
    "authorize": event(exe + " --client codex --session-id s1 --session-file " + d + "/t.jsonl sync",
                       "PermissionRequest"),
}
for name, e in events.items():
    with open("%s/%s.json" % (d, name), "w") as f:
        json.dump(e, f)
PY
ls -l "$dir"/heredoc.json | awk '{print "here-document event: " $5 " bytes"}'

hyperfine --shell=bash --runs "$runs" --warmup 20 --export-markdown "$dir/result.md" --export-json "$dir/result.json" \
  -n true '/bin/true </dev/null' \
  -n jq "jq -c . $dir/sync.json >/dev/null" \
  -n version "$korvel --version >/dev/null" \
  -n rewrite-plain "$korvel hook-rewrite claude-code <$dir/sync.json >/dev/null" \
  -n rewrite-compound "$korvel hook-rewrite claude-code <$dir/cd.json >/dev/null" \
  -n rewrite-foreign "$korvel hook-rewrite claude-code <$dir/ls.json >/dev/null" \
  -n rewrite-heredoc "$korvel hook-rewrite claude-code <$dir/heredoc.json >/dev/null" \
  -n authorize "$korvel hook-authorize codex <$dir/authorize.json >/dev/null"
cat "$dir/result.md"
# Medians hold up better than means on a busy machine.
python3 - "$dir/result.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = next(r for r in results if r["command"] == "true")["median"]
for r in results:
    print("%-18s median %7.2f ms  %5.2fx true" % (r["command"], r["median"] * 1e3, r["median"] / base))
PY
