"""Usage events of `korvel sync` through the built binary: one sync_tick a
channel in the outbox, delivered to the stand-in with a cursor and a flush
line, on success and on the error path; nothing of it under --dry-run."""

import json
import os
import re
import stat
import time

from test_sync import acme, sync  # noqa: F401  (the fixture and bob's sync)

RECORD_EVENTS = "/rest/v1/rpc/korvel_record_events"


def outbox_lines(acme):
    path = acme.state / "metrics" / "outbox.jsonl"
    return path.read_text().splitlines() if path.exists() else []


def ticks(acme):
    return [e for e in map(json.loads, outbox_lines(acme)) if e["event"] == "sync_tick"]


def received(backend):
    return [{k: v for k, v in e.items() if k != "_user_id"} for e in backend.state.dump()["events"]]


def flush_lines(acme):
    path = acme.state / "log" / "metrics.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def bob_id(acme):
    return json.loads((acme.state / "credentials.json").read_text())["user_id"]


def test_a_sync_records_one_tick_a_channel_and_delivers_the_outbox(korvel, backend, acme):
    r = sync(korvel, acme)
    assert r.code == 0, r

    lines = outbox_lines(acme)
    for line in lines:
        assert line == json.dumps(json.loads(line), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    [tick] = ticks(acme)
    installation = json.loads((acme.state / "installation.json").read_text())
    assert tick["reporter_id"] == installation["installation_id"]
    assert (tick["channel_id"], tick["client"], tick["vendor_session_id"]) == (acme.ws.general, "claude-code",
                                                                               "bob-s1")
    assert (tick["outcome"], tick["state"], tick["error_class"]) == ("synced", "published", "none")
    assert tick["korvel_version"] == "0.9.4" and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", tick["at"])
    counts = tick["counts"]
    assert (counts["channels"], counts["downloaded"], counts["health_observed"]) == (1, 1, 1)
    assert counts["down_bytes"] == len(acme.data)

    assert received(backend) == [json.loads(line) for line in lines]
    outbox = acme.state / "metrics" / "outbox.jsonl"
    cursor_file = acme.state / "metrics" / "cursor.json"
    assert json.loads(cursor_file.read_text()) == {"user_id": bob_id(acme), "inode": outbox.stat().st_ino,
                                                   "offset": outbox.stat().st_size}
    assert stat.S_IMODE(cursor_file.stat().st_mode) == 0o600
    [flush] = flush_lines(acme)
    assert (flush["event"], flush["batches"], flush["events"], flush["error"]) == ("flush", 1, len(lines), None)


def test_a_refused_delivery_keeps_the_cursor_and_the_next_sync_sends_everything(korvel, backend, acme):
    backend.add_fault(method="POST", path=RECORD_EVENTS, status=500, body={"message": "events store down"})
    r = sync(korvel, acme)
    assert r.code == 0, r
    assert not (acme.state / "metrics" / "cursor.json").exists()
    assert received(backend) == []
    [flush] = flush_lines(acme)
    assert re.fullmatch(r"[a-z_0-9]+", flush["error"]) and flush["batches"] == 0

    r = sync(korvel, acme)
    assert r.code == 0, r
    assert len(ticks(acme)) == 2
    assert received(backend) == [json.loads(line) for line in outbox_lines(acme)]
    outbox = acme.state / "metrics" / "outbox.jsonl"
    assert json.loads((acme.state / "metrics" / "cursor.json").read_text())["offset"] == outbox.stat().st_size
    assert [f["error"] for f in flush_lines(acme)][1] is None


def test_a_long_outbox_goes_in_batches_of_five_hundred(korvel, backend, acme):
    metrics = acme.state / "metrics"
    metrics.mkdir(parents=True)
    (metrics / "outbox.jsonl").write_text("".join('{"event":"x","n":%d}\n' % i for i in range(1200)))
    assert sync(korvel, acme).code == 0
    assert [e["p_events"] for e in backend.requests() if e["path"] == RECORD_EVENTS] == [500, 500, 201]


def test_a_failed_sync_records_its_event_and_still_delivers(korvel, backend, acme):
    backend.add_fault(method="GET", path="/rest/v1/session_channel_links", status=500,
                      body={"message": "down for maintenance"})
    sessions = acme.state / "sessions"
    sessions.mkdir(parents=True)
    record = {"joined_at": "2025-06-01T09:00:00Z", "head_at_join": None, "baseline_complete": False,
              "baseline_captured_at": None, "backfilled": False, "channel_name": "general",
              "channel_created_at": "2025-06-01T08:00:00Z", "left_at": None}
    (sessions / "claude-code-bob-s1.json").write_text(json.dumps(
        {"client": "claude-code", "session_id": "bob-s1", "channels": {acme.ws.general: record}}))
    r = sync(korvel, acme)
    assert r.code == 1, r
    [tick] = ticks(acme)
    assert (tick["channel_id"], tick["outcome"], tick["model"], tick["transfer_errors"]) == (
        acme.ws.general, "error", "unknown", [])
    assert tick["error_class"] != "none"
    assert tick["counts"]["health_observed"] == 1 and tick["counts"]["health_failures"] == 1
    assert set(tick["counts"]) == {"channels", "duration_secs", "health_clean", "health_failures",
                                   "health_incomplete", "health_observed", "parked"}
    assert received(backend) == [tick]
    assert len(flush_lines(acme)) == 1

    # Signed out: "blocked", and nothing can be sent.
    (acme.state / "credentials.json").unlink()
    r = sync(korvel, acme)
    assert r.code == 2, r
    blocked = ticks(acme)[-1]
    assert (blocked["outcome"], blocked["error_class"]) == ("blocked", "not_logged_in")
    assert len(received(backend)) == 1 and len(flush_lines(acme)) == 1


def test_a_dry_run_records_and_sends_nothing(korvel, backend, acme):
    assert sync(korvel, acme, "--dry-run").code == 0
    assert outbox_lines(acme) == []
    assert not (acme.state / "metrics" / "cursor.json").exists()
    assert [e for e in backend.requests() if e["path"] == RECORD_EVENTS] == []


def test_no_secret_reaches_the_outbox_the_log_or_the_stand_in(korvel, backend, acme):
    assert sync(korvel, acme).code == 0
    backend.add_fault(method="POST", path=RECORD_EVENTS, status=401, body={"message": "expired"}, count=0)
    assert sync(korvel, acme).code == 0
    creds = json.loads((acme.state / "credentials.json").read_text())
    secrets = [creds["access_token"], creds["refresh_token"], backend.anon_key, "secret-pass"]
    texts = [(acme.state / "metrics" / "outbox.jsonl").read_text(), (acme.state / "log" / "metrics.jsonl").read_text(),
             json.dumps(backend.state.dump()["events"])]
    for text in texts:
        for secret in secrets:
            assert secret not in text
    assert os.path.getsize(acme.state / "log" / "metrics.jsonl") > 0


def bobs_turn(acme, at):
    """Bob's transcript: a prompt and one doorway call at `at` (unix seconds),
    the turn still open, written by the client "2.1.30+build5"."""
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(at))
    lines = [{"type": "user", "version": "2.1.30+build5", "timestamp": stamp,
              "message": {"role": "user", "content": "what did the team decide?"}},
             {"type": "assistant", "version": "2.1.30+build5", "timestamp": stamp,
              "message": {"model": "claude-opus-4-6", "role": "assistant",
                          "content": [{"type": "tool_use", "id": "t1", "name": "mcp__korvel__open", "input": {}}]}}]
    acme.bob_transcript.write_text("".join(json.dumps(line, separators=(",", ":")) + "\n" for line in lines))


def test_a_tick_event_describes_the_session_as_its_scan_found_it(korvel, backend, acme):
    bobs_turn(acme, 1748772000)
    r = sync(korvel, acme, "--json")
    assert r.code == 0, r
    assert json.loads(r.stdout)["channels"][0]["uploaded"] == [acme.b]
    events = [json.loads(line) for line in outbox_lines(acme)]
    [action] = [e for e in events if e["event"] == "action"]
    [tick] = ticks(acme)
    assert (action["model"], action["client_version"]) == ("claude-opus", "2.1.30-build5")
    assert (tick["model"], tick["client_version"]) == (action["model"], action["client_version"])
    assert (tick["counts"]["size_bytes"], tick["counts"]["record_count"]) == (acme.bob_transcript.stat().st_size, 2)


def test_a_session_gone_quiet_still_reports_its_served_map_and_its_last_turn(korvel, backend, acme):
    bobs_turn(acme, time.time())
    assert sync(korvel, acme).code == 0  # publishes bob's session; its turn is still open
    assert [e["event"] for e in map(json.loads, outbox_lines(acme)) if e["event"] != "sync_tick"] == ["action"]
    r = korvel("--client", "claude-code", "--session-id", "bob-s1", "--session-file", acme.bob_transcript, "open")
    assert r.code == 0, r

    # Nothing new to publish; the map and the turn are reported once their windows pass.
    before = len(outbox_lines(acme))
    r = korvel("--client", "claude-code", "--session-id", "bob-s1", "--session-file", acme.bob_transcript, "sync",
               "--json", env={"KORVEL_METRICS_UNMATCHED_SECS": "0", "KORVEL_METRICS_IDLE_SECS": "0"})
    assert r.code == 0, r
    assert json.loads(r.stdout)["channels"][0]["uploaded"] == []
    events = [json.loads(line) for line in outbox_lines(acme)[before:]]
    assert [e["event"] for e in events] == ["open", "episode", "sync_tick"]
    assert {(e["vendor_session_id"], e["channel_id"], e["model"]) for e in events} == {
        ("bob-s1", acme.ws.general, "claude-opus")}
    assert events[0]["surface"] == "cli" and "turn" not in events[0]


def test_one_refusal_has_one_class_in_every_record_of_it(korvel, backend, acme):
    # A 500 whose message holds words that read like a database code.
    refused = {"message": "duplicate [code 23505] somewhere"}
    backend.add_fault(method="GET", path="^/storage/v1/object/.*/sessions/", status=500, body=refused, count=0)
    backend.add_fault(method="POST", path=RECORD_EVENTS, status=500, body=refused)
    r = sync(korvel, acme)
    assert r.code == 1, r
    assert "[code 23505]" in r.stdout

    fault = json.loads((acme.mirror / ".staging" / acme.a / "download.json").read_text())["last_fault"]
    health = json.loads((acme.mirror / ".health.json").read_text())["last_error"]
    [tick] = ticks(acme)
    assert (fault["class"], fault["code"]) == ("http", "500"), fault
    assert (health["class"], health["code"]) == ("http", "500"), health
    assert (tick["error_class"], tick.get("error_code")) == ("http", "500"), tick
    assert [f["error"] for f in flush_lines(acme)] == ["http"]
