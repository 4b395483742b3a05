"""`korvel doctor [--json] [--bundle PATH]` through the binary, in a fresh
home with planted state: the report's keys, the text rows, the support
bundle's tails and mode, and that no secret of the machine ever shows."""

import json
import os
import re
import stat
import time
from pathlib import Path

import pytest

ACCESS = "access-token-0123456789abcdef"
REFRESH = "refresh-token-fedcba9876543210"
PASSWORD = "planted-password-2718"
CONFIG_SECRET = "config-secret-314159265"
TOP_KEYS = ["default_workspace", "doorways", "executables", "installation", "integrations", "korvel",
            "last_tick", "login", "logs", "machine", "metrics", "mirror", "publication", "upgrade_guidance"]


def jsonl(path: Path, records, raw=b""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"".join(json.dumps(r).encode() + b"\n" for r in records) + raw)


@pytest.fixture
def state(home, korvel_env, tmp_path):
    """The state home with credentials, config and logs that hold planted
    secrets, a test system root and a stand-in sw_vers on PATH."""
    k = Path(korvel_env["KORVEL_HOME"])
    k.mkdir(mode=0o700)
    (k / "credentials.json").write_text(json.dumps(
        {"access_token": ACCESS, "refresh_token": REFRESH, "expires_at": time.time() + 3600,
         "user_id": "u-1", "email": "ada@example.com"}))
    (k / "config.json").write_text(json.dumps(
        {"default_workspace_id": "w-1", "default_workspace_name": "acme", "api_secret": CONFIG_SECRET}))
    root = tmp_path / "sysroot"
    root.mkdir()
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "sw_vers").write_text("#!/bin/sh\necho 15.1\n")
    (bindir / "sw_vers").chmod(0o755)
    korvel_env.update(KORVEL_TEST_SYSTEM_ROOT=str(root), KORVEL_PASSWORD=PASSWORD,
                      PATH=str(bindir) + os.pathsep + "/usr/bin:/bin")
    return k


def secrets(korvel_env):
    return [ACCESS, REFRESH, PASSWORD, CONFIG_SECRET, korvel_env["KORVEL_ANON_KEY"]]


@pytest.mark.planted_secrets
def test_json_and_bundle(korvel, backend, korvel_env, state, home):
    log = state / "log"
    leak = " ".join([ACCESS, REFRESH, PASSWORD, korvel_env["KORVEL_ANON_KEY"]])
    jsonl(log / "sync.jsonl", [{"ts": 1.0 + i, "n": i} for i in range(250)]
          + [{"ts": 1767225600.0, "client": "codex", "vendor_session_id": "s-9", "outcome": "ok " + leak,
              "duration_secs": 2.0, "extra": 1, leak: [leak]}], raw=b'{"ts": 5, "torn')
    jsonl(log / "metrics.jsonl", [{"event": "flush", "n": i} for i in range(150)])
    jsonl(log / "sync.jsonl.1", [{"rotated": True}])
    outbox = state / "metrics" / "outbox.jsonl"
    jsonl(outbox, [{"event": "sync_tick", "n": i} for i in range(5)], raw=b'{"event": "half')
    after_two = len(b"".join(json.dumps({"event": "sync_tick", "n": i}).encode() + b"\n" for i in range(2)))
    (state / "metrics" / "cursor.json").write_text(json.dumps(
        {"user_id": "u-1", "inode": os.stat(outbox).st_ino, "offset": after_two}))
    store = state / "mirror" / ".store" / "w-1"
    store.mkdir(parents=True)
    (store / ".sync-state.json").write_text("{}")
    channel = state / "mirror" / "c-1"
    channel.mkdir()
    (channel / "a.jsonl").write_bytes(b"x" * 10)
    (channel / "b.jsonl").write_bytes(b"y" * 20)

    r = korvel("doctor", "--json", "--bundle", "b.json")
    assert r.code == 0 and r.stderr == "", r
    report = json.loads(r.stdout)
    assert list(report) == TOP_KEYS
    assert list(report["login"]) == ["email", "signed_in", "token_expired", "token_expires_in_secs", "user_id"]
    assert (report["login"]["signed_in"], report["login"]["token_expired"]) == (True, False)
    assert report["default_workspace"] == {"id": "w-1", "name": "acme"}
    assert report["metrics"] == {"last_flush": {"event": "flush", "n": 149}, "outbox_pending_events": 3}
    assert {k: report["mirror"][k] for k in ("channels", "files", "bytes")} == {"channels": 2, "files": 3,
                                                                                "bytes": 32}
    assert report["mirror"]["health"] == []
    assert report["last_tick"] == {"client": "codex", "duration_secs": 2.0, "outcome": "ok " + " ".join(
        ["[redacted]"] * 4), "ts": 1767225600.0, "vendor_session_id": "s-9"}
    assert report["logs"]["sync"]["rotated_bytes"] == os.stat(log / "sync.jsonl.1").st_size
    assert report["installation"] == {"activation_delivered_for": [], "created_at": "", "installation_id": ""}
    assert report["machine"]["os_version"] == "15.1"

    bundle_path = home / "b.json"
    assert stat.S_IMODE(os.stat(bundle_path).st_mode) == 0o600
    raw = bundle_path.read_text()
    bundle = json.loads(raw)
    assert list(bundle) == ["log_tails", "report"]
    assert bundle["report"] == report
    tails = bundle["log_tails"]
    assert list(tails) == ["cli", "doorway", "engagement", "metrics", "sync"]
    assert [t.get("n") for t in tails["sync"][:-1]] == list(range(51, 250))
    assert tails["sync"][-1]["outcome"].startswith("ok [redacted]")
    four = " ".join(["[redacted]"] * 4)
    assert tails["sync"][-1][four] == [four]
    assert [t["n"] for t in tails["metrics"]] == list(range(50, 150))
    assert tails["doorway"] == [] and tails["engagement"] == []
    for secret in secrets(korvel_env):
        assert secret not in r.stdout and secret not in raw
    assert backend.requests() == []
    assert not (state / "installation.json").exists()


def test_text_rows(korvel, backend, korvel_env, state, home, tmp_path):
    pathdir = tmp_path / "path-bin"
    pathdir.mkdir()
    running = os.path.realpath(os.environ.get("KORVEL_BINARY") or Path(__file__).parents[2] / "build" / "korvel")
    (pathdir / "korvel").symlink_to(running)
    korvel_env["PATH"] = str(pathdir) + os.pathsep + korvel_env["PATH"]
    now = time.time()
    jsonl(state / "log" / "sync.jsonl", [{"ts": now - 7200, "outcome": "ok", "duration_secs": 2.0}])
    jsonl(state / "metrics" / "outbox.jsonl", [{"n": i} for i in range(3)])
    channel = state / "mirror" / "c-2"
    channel.mkdir(parents=True)
    (channel / ".health.json").write_text(json.dumps(
        {"version": 1, "last_attempt_unix": now - 60, "last_progress_unix": 0, "last_clean_unix": 0,
         "sessions_complete": 0, "sessions_incomplete": 0, "consecutive_failures": 3, "same_cause_failures": 3,
         "parked": 0}))
    hooks = state / "hook-sync"
    hooks.mkdir()
    (hooks / "codex-b.json").write_text(json.dumps({"pending_unix": now - 30}))
    (hooks / "claude-code-a.json").write_text(json.dumps(
        {"pending_unix": now - 30, "last_outcome": "blocked", "outcome_unix": now - 10}))
    (state / "sessions").mkdir()
    (state / "sessions" / "claude-code-a.json").write_text(json.dumps(
        {"client": "claude-code", "session_id": "a", "channels": {"c-2": {
            "joined_at": "2026-01-01T00:00:00Z", "head_at_join": None, "baseline_complete": False,
            "baseline_captured_at": None, "backfilled": False, "channel_name": "general",
            "channel_created_at": "2026-01-01T00:00:00Z", "left_at": None}}}))

    r = korvel("doctor")
    assert r.code == 0 and r.stderr == "", r
    assert r.stdout.endswith("\n")
    lines = r.stdout[:-1].split("\n")
    k = str(state)
    upgrade = lines.index(next(line for line in lines if line.startswith("upgrade: ")))
    executables = lines.index(next(line for line in lines if line.startswith("executables: ")))
    # Other korvel doorways may run on this machine: the doorway rows are only checked for their form.
    assert re.fullmatch(r"doorways: (none running|not inspected .*|\d+ running, .*)", lines[upgrade + 1])
    assert all(line.startswith("  ") for line in lines[upgrade + 2:executables])
    report = json.loads(korvel("doctor", "--json").stdout)
    assert lines[:upgrade + 1] == [
        "korvel 0.9.4 (%s, macos 15.1 x86_64) at %s" % (report["korvel"]["installer"], running),
        "login: signed in as ada@example.com (token valid)",
        "default workspace: acme",
        "claude-code: absent (identity hook missing, sync hook missing, MCP missing, skill missing)",
        "codex: absent (identity hook missing, sync hook missing, MCP missing, skill missing)",
        "mirror: 1 channel(s), 1 file(s), %s under %s/mirror; 1 channel(s) with a persistent sync failure or "
        "incomplete sessions (see `korvel status` in a joined session)" % (
            "%d B" % (channel / ".health.json").stat().st_size, k),
        lines[6],
        "upgrade: " + report["upgrade_guidance"],
    ]
    assert lines[6].startswith("  channel c-2: health: ")
    assert lines[executables:] == [
        "executables: this binary, the first `korvel` on this PATH and the package's tool are " + running,
        "sessions: 1 blocked, 1 not_joined",
        "last tick: ok (2h ago, 2s)",
        "metrics: 3 event(s) awaiting delivery; logs under %s/log" % k,
    ]
    for secret in secrets(korvel_env):
        assert secret not in r.stdout
    assert backend.requests() == []


def test_bundle_into_missing_directory(korvel, state, home):
    r = korvel("doctor", "--bundle", str(home / "nowhere" / "b.json"))
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr != ""
    assert not (home / "nowhere").exists()
    r = korvel("doctor", "--bundle", "b.json")
    assert r.code == 0, r
    assert r.stdout.endswith("\nbundle written to b.json (the report and the last log lines; no credentials, "
                             "transcripts or mirror content)\n")
