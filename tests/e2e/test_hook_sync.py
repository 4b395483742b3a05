"""The turn-end hook through the binary: the session's record and marker,
the children it starts, and its silence whatever happens."""

import json
import os
import time
from pathlib import Path

import pytest


def stop_event(session, transcript, name="Stop"):
    event = {"session_id": session, "transcript_path": str(transcript)}
    if name is not None:
        event["hook_event_name"] = name
    return json.dumps(event)


def record(state, session, client="claude-code"):
    return json.loads((state / "hook-sync" / ("%s-%s.json" % (client, session))).read_text())


def write_record(state, session, **fields):
    base = {"last_spawn_unix": 0.0, "last_outcome": "", "outcome_unix": 0.0, "pending_unix": 0.0,
            "transcript_path": "", "delayed_until_unix": 0.0, "retry_count": 0, "published_unix": 0.0,
            "reconcile_attempts": 0, "last_reconcile_unix": 0.0, "work_owed_unix": 0.0}
    base.update(fields)
    path = state / "hook-sync" / ("claude-code-%s.json" % session)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(base, indent=2))
    return base


def marker(state, session):
    return state / "hook-sync" / "pending" / ("claude-code-" + session)


@pytest.fixture
def state(korvel_env):
    return Path(korvel_env["KORVEL_HOME"])


@pytest.fixture
def transcript(tmp_path):
    t = tmp_path / "t1.jsonl"
    t.write_text('{"type":"user"}\n')
    return t


def hook(korvel, event, *extra):
    run = korvel("hook-sync", "claude-code", *extra, input=event)
    assert (run.code, run.stdout, run.stderr) == (0, "", "")
    return run


def test_first_stop_records_and_starts_at_once(korvel, state, transcript):
    hook(korvel, stop_event("s1", transcript))
    path = state / "hook-sync" / "claude-code-s1.json"
    assert path.stat().st_mode & 0o777 == 0o600
    text = path.read_text()
    assert not text.endswith("\n")
    rec = json.loads(text)
    assert list(rec) == ["last_spawn_unix", "last_outcome", "outcome_unix", "pending_unix", "transcript_path",
                         "delayed_until_unix", "retry_count", "published_unix", "reconcile_attempts",
                         "last_reconcile_unix", "work_owed_unix"]
    assert rec["pending_unix"] == rec["last_spawn_unix"] > 0
    assert rec["transcript_path"] == str(transcript)
    assert marker(state, "s1").exists()


def test_second_stop_claims_one_delayed_child_third_starts_nothing(korvel, state, transcript):
    # The record a first Stop leaves, written here: the child a real one
    # starts stamps its own start 2 s later, and a late second run would
    # read that stamp instead.
    now = time.time()
    first = write_record(state, "s1", last_spawn_unix=now, pending_unix=now, transcript_path=str(transcript))
    hook(korvel, stop_event("s1", transcript))
    second = record(state, "s1")
    due = second["delayed_until_unix"]
    elapsed = second["pending_unix"] - first["last_spawn_unix"]
    assert due - second["pending_unix"] == pytest.approx(int(-(-(30 - elapsed) // 1)) + 1, abs=1e-6)
    assert second["last_spawn_unix"] == first["last_spawn_unix"]
    hook(korvel, stop_event("s1", transcript))
    third = record(state, "s1")
    assert third["delayed_until_unix"] == due
    assert third["pending_unix"] > second["pending_unix"]
    assert third["last_spawn_unix"] == first["last_spawn_unix"]


def test_session_end_and_zero_floor_start_at_once(korvel, state, transcript):
    hook(korvel, stop_event("s1", transcript))
    first = record(state, "s1")["last_spawn_unix"]
    hook(korvel, stop_event("s1", transcript, "SessionEnd"))
    second = record(state, "s1")
    assert second["last_spawn_unix"] > first and second["delayed_until_unix"] == 0
    hook(korvel, stop_event("s1", transcript), "--min-interval-secs", "0")
    assert record(state, "s1")["last_spawn_unix"] > second["last_spawn_unix"]


# Ages a minute inside and past the 900 s cache: korvel reads its clock
# when it starts, which may be seconds after the record was stamped.
@pytest.mark.parametrize("age, handled", [(840, False), (960, True)])
def test_no_channels_cache(korvel, state, transcript, age, handled):
    before = write_record(state, "s1", last_outcome="no_channels", outcome_unix=time.time() - age)
    hook(korvel, stop_event("s1", transcript))
    after = record(state, "s1")
    assert (after != before) == handled
    assert (after["last_spawn_unix"] > 0) == handled


@pytest.mark.parametrize("stdin", ["", "[1]", "not json", '{"session_id":"s1"}'])
def test_no_usable_event_writes_nothing(korvel, state, stdin):
    hook(korvel, stdin)
    assert not (state / "hook-sync").exists()


def test_unwritable_home_stays_silent(korvel, korvel_env, tmp_path, transcript):
    locked = tmp_path / "locked"
    locked.mkdir()
    (locked / "file").write_text("")
    run = korvel("hook-sync", "claude-code", input=stop_event("s1", transcript),
                 env={"KORVEL_HOME": str(locked / "file" / "home")})
    assert (run.code, run.stdout, run.stderr) == (0, "", "")


def test_blocked_session_still_gets_a_child_without_marker(korvel, state, transcript):
    write_record(state, "s1", last_outcome="blocked", outcome_unix=time.time() - 10)
    hook(korvel, stop_event("s1", transcript))
    rec = record(state, "s1")
    assert rec["last_spawn_unix"] > 0 and rec["last_outcome"] == "blocked"
    assert not marker(state, "s1").exists()


def test_hook_resumes_another_owed_session_as_plain_child(korvel, state, transcript, tmp_path):
    other = tmp_path / "t2.jsonl"
    other.write_text("{}\n")
    write_record(state, "s2", pending_unix=time.time() - 100, transcript_path=str(other))
    marker(state, "s2").parent.mkdir(parents=True, exist_ok=True)
    marker(state, "s2").touch()
    hook(korvel, stop_event("s1", transcript))
    rec = record(state, "s2")
    assert rec["last_spawn_unix"] > 0 and rec["reconcile_attempts"] == 1
