"""`korvel engagement [--json]` through the binary: counts of doorway opens
and mirror consultations read from planted logs in a fresh home."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

BINARY = os.environ.get("KORVEL_BINARY", "build/korvel")

NOTHING_YET = (b"No doorway opens or Korvel actions recorded on this machine yet "
               b"(logs: ~/.korvel/log/doorway.jsonl, ~/.korvel/log/engagement.jsonl).\n")
HEADER = ("client       session                                  opens no-joins doorway-calls consults "
          "unprompted prompted")


@pytest.fixture
def logs(home):
    d = home / ".korvel" / "log"
    d.mkdir(parents=True)
    return d


def engagement(home: Path, *args: str, **popen) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
    env["HOME"] = str(home)
    return subprocess.run([BINARY, "engagement", *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120)


def records(*values) -> bytes:
    return b"".join((json.dumps(v) if not isinstance(v, bytes) else v.decode("latin-1")).encode("latin-1") + b"\n"
                    for v in values)


def open_record(client, session, outcome="map", surface="mcp"):
    return {"ts": 1767225600.5, "event": "open", "client": client, "session_id": session, "outcome": outcome,
            "surface": surface}


def action(client, session, ordinal, kind, **more):
    return {"event": "korvel_action", "client": client, "session_id": session, "ordinal": ordinal, "kind": kind,
            "ts": 1767225601.0, "channel_id": "c-1", "record": 3, **more}


REFRESH = {"ts": 1767225600.0, "event": "refresh", "pid": 4242, "state": "idle", "detail": "probe answered"}


@pytest.mark.parametrize("doorway", [None, records(REFRESH, REFRESH)])
def test_nothing_recorded(home, logs, doorway):
    if doorway is not None:
        (logs / "doorway.jsonl").write_bytes(doorway)
    r = engagement(home)
    assert (r.returncode, r.stdout, r.stderr) == (0, NOTHING_YET, b"")
    r = engagement(home, "--json")
    assert r.returncode == 0 and r.stderr == b""
    assert json.loads(r.stdout, object_pairs_hook=list) == [
        ("doorway_log", str(logs / "doorway.jsonl")),
        ("engagement_log", str(logs / "engagement.jsonl")),
        ("sessions", []),
    ]


def test_counts_from_planted_logs(home, logs):
    (logs / "doorway.jsonl").write_bytes(
        records(open_record("codex", "s-1", outcome="no_joins"))
        + json.dumps(open_record("claude-code", "s-2", surface="cli")).encode() + b"\r\n"
        + records(REFRESH, 7, open_record("claude-code", "s-2"),
                  {"event": "close", "client": "codex", "session_id": "s-9"},
                  b'{"event":"open","client":"codex","session_id":"\xff","outcome":"map"}')
        + b'{"event":"open","client":"codex","session_id":"s-')  # torn by a writer still appending
    (logs / "doorway.jsonl.1").write_bytes(records(open_record("codex", "rotated")))
    (logs / "engagement.jsonl").write_bytes(
        records(action("claude-code", "s-2", 2, "mirror", prompted="true", channel="general", at=None, tool="Read"),
                action("claude-code", "s-2", 1, "mirror", prompted=True, channel="general", tool="Grep"),
                action("claude-code", "s-2", 1, "mirror", prompted=True, channel="design"),
                action("claude-code", "s-2", 1, "mirror", prompted=False, channel="ops"),
                b'{"event":"korvel_action","client":"codex","ses',
                action("codex", "s-1", 1, "doorway", surface="cli", tool="Bash"),
                {**action("codex", "s-3", 1, "mirror"), "event": "korvel_note"},
                b'{"event":"korvel_action","client":"codex","session_id":"s-3","kind":"mirror","tool":"\xfe"}')
        + json.dumps(action("codex", "s-3", 4, "doorway", surface="mcp", at="2026-01-01T00:00:00Z")).encode()
        + b"\r\n")
    (logs / "engagement.jsonl.1").write_bytes(records(action("codex", "rotated", 1, "mirror")))

    r = engagement(home)
    assert r.returncode == 0 and r.stderr == b""
    lines = r.stdout.decode().split("\n")
    assert lines == [
        HEADER,
        "claude-code  s-2                                          2        0             0        2          1        1",
        "codex        s-1                                          0        1             1        0          0        0",
        "codex        s-3                                          0        0             1        0          0        0",
        "3 session(s): 2 consultation(s) (mirror reads) — 1 unprompted, 1 prompted; 2 doorway call(s) in "
        "transcripts (1 mcp, 1 cli); 3 doorway open(s) served (2 mcp, 1 cli; 2 returned a map, 1 had no joins).",
        "",
    ]
    assert len(HEADER) == 111

    r = engagement(home, "--json")
    assert r.returncode == 0 and r.stderr == b""
    doc = json.loads(r.stdout)
    assert [(s["client"], s["session_id"]) for s in doc["sessions"]] == [
        ("claude-code", "s-2"), ("codex", "s-1"), ("codex", "s-3")]
    s2 = doc["sessions"][0]
    assert list(s2) == ["client", "consultations", "doorway_calls", "doorway_calls_cli", "doorway_calls_mcp",
                        "events", "opens", "opens_cli", "opens_mcp", "opens_served", "opens_without_joins",
                        "prompted", "session_id", "unprompted"]
    assert (s2["opens"], s2["opens_served"], s2["opens_mcp"], s2["opens_cli"]) == (2, 2, 1, 1)
    assert s2["events"] == [
        {"at": None, "channel": "general", "kind": "mirror", "ordinal": 1, "prompted": True, "surface": None,
         "tool": "Grep"},
        {"at": None, "channel": "general", "kind": "mirror", "ordinal": 2, "prompted": False, "surface": None,
         "tool": "Read"},
    ]
    assert doc["sessions"][2]["events"] == [
        {"at": "2026-01-01T00:00:00Z", "channel": "", "kind": "doorway", "ordinal": 4, "prompted": False,
         "surface": "mcp", "tool": ""}]


# A fresh interpreter starts the command and reports its peak RSS: the
# figure also counts the starting process's own pages (its memory is the
# child's until exec), which for pytest itself would be most of the limit.
MEASURE = """
import os, sys
out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, out, 1)])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def test_a_100_mib_doorway_log_is_read_in_bounded_memory(home, logs, tmp_path):
    block = records(*([open_record("claude-code", "s-%d" % i) for i in range(10)] + [REFRESH] * 90))
    count = (100 << 20) // len(block) + 1
    with open(logs / "doorway.jsonl", "wb") as f:
        for _ in range(count):
            f.write(block)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
    env["HOME"] = str(home)
    out = tmp_path / "out.json"
    r = subprocess.run([sys.executable, "-c", MEASURE, str(out), os.path.abspath(BINARY), "engagement", "--json"],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=300, check=True)
    status, peak_kib = map(int, r.stdout.split())
    assert status == 0
    sessions = json.loads(out.read_bytes())["sessions"]
    assert len(sessions) == 10 and all(s["opens"] == count for s in sessions)
    assert peak_kib < 32 * 1024
