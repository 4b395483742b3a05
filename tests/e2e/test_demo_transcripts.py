"""The demo's transcripts are written as Claude Code writes its own (one
compact JSON object a line), so a teammate's korvel reads from them what it
reads from a real session."""

import json
from pathlib import Path

import pytest

from members import add_member, create_workspace, join, member, publish, store_sign_in

DEMO = Path(__file__).resolve().parents[1] / "demo"
TRANSCRIPTS = sorted(DEMO.glob("*.jsonl"))


@pytest.mark.parametrize("path", TRANSCRIPTS, ids=lambda p: p.name)
def test_each_line_is_compact_json(path):
    for line in path.read_text().splitlines():
        assert line == json.dumps(json.loads(line), separators=(",", ":"), ensure_ascii=False)


@pytest.mark.parametrize("path", TRANSCRIPTS, ids=lambda p: p.name)
def test_a_teammates_map_shows_the_sessions_start_and_environment(path, backend, korvel, korvel_env, home):
    first = json.loads(path.read_text().splitlines()[0])
    ann, bob = member(backend, "ann@example.com"), member(backend, "bob@example.com")
    ws = create_workspace(ann, "acme")
    add_member(ann, ws, bob)
    publish(ann, ws, join(ann, ws.general, "ann-s1", "/Users/ann/a.jsonl"), path.read_bytes(), segments=1)
    transcript = home / "bob-s1.jsonl"
    transcript.write_text('{"type":"user","message":{"role":"user","content":"hi"}}\n')
    join(bob, ws.general, "bob-s1", transcript)
    store_sign_in(backend, Path(korvel_env["KORVEL_HOME"]), bob)
    identity = ["--client", "claude-code", "--session-id", "bob-s1", "--session-file", transcript]
    assert korvel(*identity, "sync").code == 0
    r = korvel(*identity, "open", "--json")
    assert r.code == 0, r
    (shown,) = [s for c in json.loads(r.stdout)["joined_channels"] for s in c["sessions"]
                if s.get("source_session_id") == "ann-s1"]
    assert shown["started_at"] == first["timestamp"].replace(".000Z", "Z")
    environment = shown["environment"] or {}
    assert (environment.get("cwd"), environment.get("git_branch")) == (first["cwd"], first["gitBranch"])
