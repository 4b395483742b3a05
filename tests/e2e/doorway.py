"""Helpers of the doorway tests: a state home holding one joined session
(claude-code s1, one channel of three mirrored sessions), and `korvel mcp`
run on raw bytes."""

import json
import os
import subprocess
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data" / "doorway_home"
BINARY = Path(os.environ.get("KORVEL_BINARY", "build/korvel")).resolve()
IDENTITY = {"client": "claude-code", "session_id": "s1"}


def plant_joined_session(state_home):
    """Copies the fixture into the state home, its paths pointing there."""
    for src in DATA.rglob("*"):
        if src.is_file():
            dst = Path(state_home) / src.relative_to(DATA)
            dst.parent.mkdir(parents=True, exist_ok=True)
            dst.write_text(src.read_text().replace("<state home>", str(state_home)))
            dst.chmod(0o600)


def compact(value):
    """The program's compact form: members by name, UTF-8 as it is."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def run_mcp(env, data, *args, timeout=120):
    """korvel mcp on `data` (bytes): (exit code, answer lines as text, stderr)."""
    proc = subprocess.run([str(BINARY), "mcp", *args], input=data, env=env, capture_output=True, timeout=timeout)
    lines = proc.stdout.decode().split("\n")
    assert lines[-1] == "", proc.stdout[-200:]
    return proc.returncode, lines[:-1], proc.stderr.decode()


def request(id, method, params=None):
    message = {"jsonrpc": "2.0", "id": id, "method": method}
    if params is not None:
        message["params"] = params
    return (json.dumps(message) + "\n").encode()


def call_open(id, arguments=None):
    params = {"name": "open"}
    if arguments is not None:
        params["arguments"] = arguments
    return request(id, "tools/call", params)


def doorway_log(state_home):
    path = Path(state_home) / "log" / "doorway.jsonl"
    return path.read_text().splitlines() if path.exists() else []


def served_maps(state_home, client="claude-code", session_id="s1"):
    """The session's served-map summaries, or [] without a record."""
    path = Path(state_home) / "metrics" / "maps" / f"{client}-{session_id}.json"
    return json.loads(path.read_text())["maps"] if path.exists() else []


def widen_channel(state_home, sessions, title_bytes):
    """Adds `sessions` mirrored sessions with titles of `title_bytes` bytes
    to the fixture's channel, so that its map grows past any answer cap."""
    (manifest,) = (Path(state_home) / "mirror").glob("*/channel.json")
    data = json.loads(manifest.read_text())
    for i in range(sessions):
        data["sessions"].append({
            "client": "codex", "vendor_session_id": "w%05d" % i, "owner_user_id": "6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b",
            "started_at": "2026-02-10T08:00:00Z", "last_activity_at": "2026-02-11T08:00:00Z", "size_bytes": 10,
            "record_count": 1, "path": str(manifest.parent / ("w%05d.jsonl" % i)), "source_title": "t" * title_bytes})
    manifest.write_text(json.dumps(data))
