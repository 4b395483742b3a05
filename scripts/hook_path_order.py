#!/usr/bin/env python3
"""Writes cmake/hook_path.ld: the functions the installed hooks run, which
the Release link places together at the front of the program's code.

Usage: scripts/hook_path_order.py [KORVEL]  (default build-release/korvel;
needs valgrind). Run it after changing what the hooks run, and commit the
file it writes. A function missing from the list still links and runs: it
only costs its hook a page fault of its own.

Each hook runs once per tool call or turn end, and most of its time is the
start of a process. Spread over the 7 MiB of code, the few hundred
functions a hook runs touch about forty pages, and every first touch of a
page is a fault; placed together they fill a handful. The cases below are
the hooks' common roads: hook-sync with nothing owed and with a child to
start, hook-rewrite on a plain, a compound and a foreign line and on a
doorway call, and hook-authorize on the line hook-rewrite gave.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))

from fakebackend.processes import end_processes_under  # noqa: E402

OUT = REPO / "cmake" / "hook_path.ld"
HEADER = """\
/* The functions the installed hooks run (hook-sync, hook-rewrite,
   hook-authorize), placed together before the rest of the program's code
   so that a hook's start touches a few pages of code instead of dozens.
   Written by scripts/hook_path_order.py; regenerate it rather than edit.
   INSERT keeps the linker's own script: this one only adds a section. */
SECTIONS
{
  .text.hook_path :
  {
"""
FOOTER = """\
  }
}
INSERT BEFORE .text;
"""
# Symbols as section names: what -ffunction-sections calls `.text.<symbol>`.
SYMBOL = re.compile(r"[A-Za-z_][A-Za-z0-9_.$]*")


def cases(root, korvel):
    """(argv, event, prepare) of each road, prepare run before the hook."""
    transcript = root / "t.jsonl"
    transcript.write_text('{"type":"user","message":{"role":"user","content":"hi"}}\n')
    record = root / "home" / ".korvel" / "hook-sync" / "claude-code-s1.json"

    def ident(**fields):
        return {"session_id": "s1", "transcript_path": str(transcript), **fields}

    def nothing_owed():
        record.parent.mkdir(parents=True, exist_ok=True)
        now = time.time()
        record.write_text(json.dumps({"last_spawn_unix": now - 60, "last_outcome": "no_channels",
                                      "outcome_unix": now - 30, "transcript_path": str(transcript)}))

    def owed():
        record.unlink(missing_ok=True)

    bash = lambda command: ident(hook_event_name="PreToolUse", tool_name="Bash",
                                 tool_input={"command": command})
    rewritten = "%s --client codex --session-id s1 --session-file %s sync" % (korvel, transcript)
    return [
        (["hook-sync", "claude-code"], ident(hook_event_name="Stop"), nothing_owed),
        (["hook-sync", "claude-code"], ident(hook_event_name="Stop"), owed),
        (["hook-rewrite", "claude-code"], bash("korvel sync"), None),
        (["hook-rewrite", "claude-code"], bash("cd x && korvel sync"), None),
        (["hook-rewrite", "claude-code"], bash("ls -la"), None),
        (["hook-rewrite", "codex"], ident(hook_event_name="PreToolUse", tool_name="mcp__korvel__open",
                                          tool_input={}), None),
        (["hook-authorize", "codex"], ident(hook_event_name="PermissionRequest", tool_name="Bash",
                                            tool_input={"command": rewritten}), None),
    ]


def functions_run(korvel, argv, event, env, root):
    """The program's own functions one run executes, by symbol."""
    out = root / "callgrind.out"
    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no",
                    "--compress-pos=no", "--callgrind-out-file=%s" % out, str(korvel), *argv],
                   input=json.dumps(event).encode(), env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    names, in_korvel = set(), False
    for line in out.read_text(errors="replace").splitlines():
        if line.startswith("ob="):
            in_korvel = Path(line[3:].strip()) == korvel
        elif line.startswith("fn=") and in_korvel:
            # callgrind marks a recursion level with a quote: "name'2".
            name = line[3:].strip().split("'")[0]
            if SYMBOL.fullmatch(name):
                names.add(name)
    out.unlink()
    return names


def with_aliases(name):
    """GCC emits complete and base constructors and destructors (C1/C2,
    D1/D2, D0) as aliases of one function, whose section is named after one
    of them: list every spelling."""
    out = {name}
    for a, b in (("C1E", "C2E"), ("D1E", "D2E"), ("D0E", "D2E")):
        if a in name:
            out.add(name.replace(a, b))
    return out


def main():
    korvel = Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build-release" / "korvel").resolve()
    names = set()
    with tempfile.TemporaryDirectory(prefix="korvel-hook-path.") as tmp:
        root = Path(tmp)
        (root / "home" / ".korvel").mkdir(parents=True)
        # A background child that hook-sync starts would reach no farther
        # than loopback, and is ended with the scratch home.
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
        env.update(HOME=str(root / "home"), KORVEL_HOME=str(root / "home" / ".korvel"),
                   KORVEL_SUPABASE_URL="http://127.0.0.1:9")
        try:
            for argv, event, prepare in cases(root, korvel):
                if prepare:
                    prepare()
                names |= functions_run(korvel, argv, event, env, root)
        finally:
            end_processes_under(root)
    sections = sorted({alias for name in names for alias in with_aliases(name)})
    OUT.write_text(HEADER + "".join("    *(.text.%s)\n" % s for s in sections) + FOOTER)
    print("%s: %d functions" % (OUT.relative_to(REPO), len(names)))


if __name__ == "__main__":
    main()
