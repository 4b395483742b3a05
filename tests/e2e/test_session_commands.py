"""The in-session commands (join, leave, status, open) and the anywhere ones
(session list and unlink, mirror forget) through the built binary: ann owns
workspace "acme" with #general and runs korvel inside her session s1."""

import json
import math
import re
import time

import pytest

from fakebackend.processes import end_processes_under, settle_background_syncs
from members import create_workspace, join, store_sign_in
from test_background_sync import children_of

HOURS_AGO_2 = 2 * 3600
ESC, BEL, CSI, RLO = "\x1b", "\x07", "\u009b", "\u202e"
HIDDEN = (ESC, BEL, CSI, RLO, "\x9b")


@pytest.fixture
def acme(acme, backend):
    """The scene with ann signed in on this machine."""
    store_sign_in(backend, acme.state, acme.ann)
    return acme


def in_session(korvel, acme, *args, session="s1", client="claude-code"):
    return korvel("--client", client, "--session-id", session, "--session-file", acme.transcript, *args)


def unstarted(acme):
    """Ends the child the joins claimed before it begins (a second after the
    join, then two more), so that what follows reads only what the joins and
    the test wrote, however late the next command starts."""
    end_processes_under(acme.state)
    assert trigger(acme)["delayed_until_unix"] > 0, "the join's child had begun"


def settled(acme):
    """Waits until the children the commands started have ended."""
    assert settle_background_syncs(acme.state, horizon=60, patience=120)


def trigger(acme, session="s1"):
    return json.loads((acme.state / "hook-sync" / ("claude-code-%s.json" % session)).read_text())


def joins(acme, session="s1"):
    return json.loads((acme.state / "sessions" / ("claude-code-%s.json" % session)).read_text())


def requests_to(backend, path):
    return [e for e in backend.requests() if e["path"] == path]


def matches_aged(got, want, since):
    """Whether got is want but for its ages ("{n}s ago", "{n}m ago", "{n}h ago"),
    each of which may have grown by the time gone since the test stamped the
    records (since, wall clock): korvel reads the clock when it runs."""
    slack = time.time() - since
    ages = re.compile(r"(\d+)([smh]) ago")
    wanted = ages.findall(want)
    pieces = ages.split(want)  # text, number, unit, text, number, unit, ..., text
    pattern = "".join(re.escape(p) if i % 3 == 0 else "(\\d+)" if i % 3 == 1 else p + " ago"
                      for i, p in enumerate(pieces))
    m = re.fullmatch(pattern, got)
    if not m:
        return False
    unit_s = {"s": 1, "m": 60, "h": 3600}  # shown rounded, halves up
    return all(int(n) <= int(got_n) <= math.floor(int(n) + slack / unit_s[unit] + 0.5)
               for (n, unit), got_n in zip(wanted, m.groups()))


# 1. join


def test_join_links_records_and_claims_a_child(korvel, backend, acme):
    r = in_session(korvel, acme, "join", "#general")
    assert r.code == 0, r
    assert r.stdout == (
        "Joined #general in 'acme' (session s1, claude-code).\n"
        "  linked; sync pending (the background sync is starting; `korvel status` shows its progress, "
        "`korvel sync` waits for it)\n"
        "  next attempt: a background child, claimed; it begins in a second\n")
    record = joins(acme)["channels"][acme.ws.general]
    assert record["channel_name"] == "general" and "left_at" not in record
    t = trigger(acme)
    assert t["last_outcome"] == "joined" and t["pending_unix"] > 0
    assert t["transcript_path"] == str(acme.transcript) and t["delayed_until_unix"] > 0
    assert len(requests_to(backend, "/rest/v1/rpc/korvel_join_channel")) == 1


def test_a_second_quick_join_leaves_the_sync_to_the_claimed_child(korvel, backend, acme):
    # What a first join leaves: a child claimed for a second from now, not yet begun.
    hook_sync = acme.state / "hook-sync"
    hook_sync.mkdir(parents=True)
    now = time.time()
    first = {"last_spawn_unix": now, "last_outcome": "joined", "outcome_unix": now, "pending_unix": now,
             "transcript_path": str(acme.transcript), "delayed_until_unix": now + 1, "retry_count": 0,
             "published_unix": 0.0, "reconcile_attempts": 0, "last_reconcile_unix": 0.0, "work_owed_unix": 0.0}
    (hook_sync / "claude-code-s1.json").write_text(json.dumps(first, indent=2))

    r = in_session(korvel, acme, "join", "general", "--json")
    assert r.code == 0, r
    assert children_of(acme.transcript) == []  # a child is started before join returns
    out = json.loads(r.stdout)
    assert list(out) == sorted(out)
    assert out["handoff"] == {"child": "claimed", "error": None,
                              "owner": "a background child already claimed for this session", "recorded": True}
    assert out["verdict"].startswith("linked; sync pending (the background sync is starting;")
    assert (out["rejoined"], out["join_recorded"], out["sync"], out["sync_deferred"]) == (False, True, None, True)
    assert out["workspace"] == {"id": acme.ws.id, "name": "acme"}
    assert out["channel"] == {"id": acme.ws.general, "name": "general"}
    assert (out["sessions_complete"], out["sessions_total"], out["vendor_session_id"]) == (0, 0, "s1")
    t = trigger(acme)
    assert (t["last_outcome"], t["delayed_until_unix"]) == ("joined", now + 1) and t["pending_unix"] > now


def test_a_claim_whose_joiner_died_before_its_spawn_does_not_hold_the_next_join_back(korvel, backend, acme):
    # A first join claimed the child and was killed before it spawned one.
    hook_sync = acme.state / "hook-sync"
    hook_sync.mkdir(parents=True)
    now = time.time()
    first = {"last_spawn_unix": 0.0, "last_outcome": "joined", "outcome_unix": now, "pending_unix": now,
             "transcript_path": str(acme.transcript), "delayed_until_unix": now + 1, "retry_count": 0,
             "published_unix": 0.0, "reconcile_attempts": 0, "last_reconcile_unix": 0.0, "work_owed_unix": 0.0}
    (hook_sync / "claude-code-s1.json").write_text(json.dumps(first, indent=2))

    r = in_session(korvel, acme, "join", "general", "--json")
    assert r.code == 0, r
    out = json.loads(r.stdout)
    assert out["handoff"]["owner"] == "a background child, claimed; it begins in a second", out
    assert len(children_of(acme.transcript)) == 1
    assert trigger(acme)["delayed_until_unix"] > now + 1


def test_join_unknown_channel_writes_nothing(korvel, acme):
    r = in_session(korvel, acme, "join", "nope")
    assert (r.code, r.stdout, r.stderr) == (1, "", "korvel: No channel #nope in this workspace.\n")
    assert not (acme.state / "sessions").exists()
    assert not (acme.state / "hook-sync").exists()


# 2. leave and session unlink


def test_leave_twice(korvel, acme):
    assert in_session(korvel, acme, "join", "general").code == 0
    r = in_session(korvel, acme, "leave", "general")
    assert r.code == 0, r
    lines = r.stdout.splitlines()
    assert len(lines) == 3
    assert re.fullmatch(r"Left #general in 'acme' \(session s1, claude-code, at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\.",
                        lines[0]), lines[0]
    assert lines[1:] == ["  This session no longer shares to it. What was already shared stays in the channel, "
                         "attributed to you.",
                         "  `korvel join general` resumes sharing."]
    left_at = joins(acme)["channels"][acme.ws.general]["left_at"]
    assert lines[0].endswith("at %s)." % left_at)
    assert trigger(acme)["last_outcome"] == "joined"

    r = in_session(korvel, acme, "leave", "#general", "--json")
    assert r.code == 0, r
    out = json.loads(r.stdout)
    assert (out["already_left"], out["local_join_record_updated"], out["workspace"]) == (True, True, "acme")
    r = in_session(korvel, acme, "leave", "general")
    assert r.stdout == "Session s1 (claude-code) had already left #general in 'acme' (at %s).\n" % left_at


def test_leave_of_a_session_the_server_does_not_know(korvel, acme):
    r = in_session(korvel, acme, "leave", "general")
    assert (r.code, r.stderr) == (
        1, "korvel: Session s1 (claude-code) has never joined a Korvel channel; there is nothing to leave.\n")


def test_session_unlink_ambiguity_source_and_no_match(korvel, acme):
    assert in_session(korvel, acme, "join", "general").code == 0
    join(acme.ann, acme.ws.general, "s1", "/t/codex.jsonl", client_word="codex")
    r = korvel("session", "unlink", "s1", "--channel", "general")
    assert r.code == 1
    assert re.fullmatch(r'korvel: "s1" matches 2 of your sessions \((claude-code s1, codex s1|codex s1, claude-code s1)\); '
                        r"add --source <client> to say which\.\n", r.stderr), r.stderr
    r = korvel("session", "unlink", "s1", "--source", "codex", "--channel", "general", "--json")
    assert r.code == 0, r
    out = json.loads(r.stdout)
    assert (out["client"], out["vendor_session_id"], out["already_left"]) == ("codex", "s1", False)
    assert out["local_join_record_updated"] is False  # no record of it on this machine
    assert "left_at" not in joins(acme)["channels"][acme.ws.general]  # the other session stays
    r = korvel("session", "unlink", "xyz", "--source", "codex", "--channel", "general")
    assert (r.code, r.stderr) == (
        1, 'korvel: No session of yours matches "xyz" for codex. `korvel session list` shows them.\n')


# 3. status


def write_health(mirror, **fields):
    record = {"version": 1, "last_attempt_unix": 0.0, "last_progress_unix": 0.0, "last_clean_unix": 0.0,
              "sessions_complete": 0, "sessions_incomplete": 0, "consecutive_failures": 0,
              "same_cause_failures": 0, "parked": 0}
    record.update(fields)
    mirror.mkdir(parents=True, exist_ok=True)
    (mirror / ".health.json").write_text(json.dumps(record, indent=2))


def write_checkpoint(mirror, session, begun):
    staging = mirror / ".staging" / session
    staging.mkdir(parents=True)
    (staging / "download.json").write_text(json.dumps({
        "version": 1, "bucket": "", "workspace_id": "w", "channel_id": "c", "session_id": session,
        "layout_etag": "g1:1:x", "generation": 0, "total_size": 5000, "segments": [], "updated_unix": begun,
        "begun_unix": begun, "attempts": 0, "parked": False, "next_retry_unix": 0.0}, indent=2))


@pytest.mark.parametrize("health, line", [
    (dict(consecutive_failures=1, last_error={"class": "network", "code": "timeout", "at_unix": -30}),
     "health: ok (4 of 4 sessions complete; last clean sync 2h ago)"),
    (dict(consecutive_failures=3, last_error={"class": "network", "code": "timeout", "at_unix": -30}),
     "health: FAILING: 3 consecutive failed attempts, last network/timeout 30s ago; 4 of 4 sessions complete; "
     "last clean sync 2h ago"),
    (dict(consecutive_failures=1, last_error={"class": "denied", "at_unix": -120}),
     "health: BLOCKED: access refused (denied 2m ago); log in or restore access; 4 of 4 sessions complete; "
     "last clean sync 2h ago"),
])
def test_status_health_lines(korvel, acme, health, line):
    assert in_session(korvel, acme, "join", "general").code == 0
    now = time.time()
    if "last_error" in health:
        health["last_error"]["at_unix"] += now
    write_health(acme.mirror, last_attempt_unix=now - 30, last_clean_unix=now - HOURS_AGO_2, sessions_complete=4,
                 **health)
    r = in_session(korvel, acme, "status")
    assert r.code == 0, r
    lines = r.stdout.splitlines()
    assert lines[0] == "Session s1 (claude-code) is in:"
    assert re.fullmatch(r"  #general  \(linked \S+, synced never on this machine\)", lines[1]), lines[1]
    assert lines[2] == "    mirror: %s" % acme.mirror
    assert matches_aged(lines[3], "    " + line, now), lines[3]


def test_status_backlog_running_child_and_two_requests(korvel, backend, acme):
    assert in_session(korvel, acme, "join", "general").code == 0
    unstarted(acme)
    acme.ann.client.rpc("korvel_create_channel", p_workspace_id=acme.ws.id, p_name="dev", p_intent="Dev work")
    assert in_session(korvel, acme, "join", "dev").code == 0
    unstarted(acme)
    now = time.time()
    write_checkpoint(acme.mirror, "sess-a", now - 300)
    t = trigger(acme)
    t.update(last_spawn_unix=now - 10, outcome_unix=now - 20, delayed_until_unix=0.0)
    (acme.state / "hook-sync" / "claude-code-s1.json").write_text(json.dumps(t, indent=2))
    backend.clear_requests()
    r = in_session(korvel, acme, "status")
    assert r.code == 0, r
    lines = r.stdout.splitlines()
    assert [l[:11] for l in lines[1::3][:2]] == ["  #dev  (li", "  #general "]  # newest link first
    assert lines[6] == "    health: never synced on this machine"
    assert lines[7] == "    backlog: 1 object (oldest 5m ago)"
    running = lines[8][lines[8].index("; a background sync"):]
    assert matches_aged(running, "; a background sync is running, started 10s ago; it publishes once the "
                        "transcript is stable)", now), lines[8]
    assert [e["path"] for e in backend.requests()] == ["/rest/v1/sessions", "/rest/v1/session_channel_links"]

    r = in_session(korvel, acme, "status", "--json")
    assert r.code == 0, r
    out = json.loads(r.stdout)
    assert list(out) == ["channels", "client", "cooldown", "publication", "transcript_path", "vendor_session_id"]
    assert [c["name"] for c in out["channels"]] == ["dev", "general"]
    assert out["channels"][1]["backlog"]["objects"] == 1 and out["channels"][1]["state"] == "active"
    assert (out["cooldown"], out["publication"]["state"]) == (None, "pending")

    # During a service cooldown no request leaves: the links are unavailable.
    (acme.state / "cooldown.json").write_text(json.dumps(
        {"until_unix": now + 600, "source": "retry_after", "status": 429, "consecutive": 1, "since_unix": now - 5}))
    backend.clear_requests()
    r = in_session(korvel, acme, "status")
    assert r.code == 1
    head, line = r.stdout.splitlines()
    assert head.startswith("Session s1 (claude-code): channel links unavailable (")
    assert re.search(r"; service cooldown \(retry_after\) until \S+Z\)$", line), line
    assert backend.requests() == []


def test_status_links_unavailable_and_not_joined(korvel, backend, acme):
    r = in_session(korvel, acme, "status", "--json")
    assert r.code == 0, r
    out = json.loads(r.stdout)
    assert (out["channels"], out["publication"]["state"]) == ([], "not_joined")
    assert in_session(korvel, acme, "status").stdout == "Session s1 (claude-code) has not joined any channel yet.\n"

    assert in_session(korvel, acme, "join", "general").code == 0
    backend.add_fault(path="^/rest/v1/session_channel_links$", status=500, body={"message": "boom"})
    r = in_session(korvel, acme, "status", "--json")
    assert r.code == 1
    out = json.loads(r.stdout)
    assert out["channels"] is None and "boom" in out["error"]
    assert out["publication"]["state"] == "pending"
    assert r.stderr.startswith("korvel: boom")


# 4. open


def hand_made_join(acme, title="Fix the parser", intent="Parser work"):
    ch = "c0ffee00-0000-4000-8000-000000000001"
    mirror = acme.state / "mirror" / ch
    mirror.mkdir(parents=True)
    (mirror / "a.jsonl").write_text("{}\n")
    (mirror / "channel.json").write_text(json.dumps({
        "channel": {"name": "parsers", "intent": intent, "created_at": "2025-05-01T09:00:00Z", "state": "active"},
        "synced_at_unix": 1746090000.0,
        "sessions": [
            {"vendor_session_id": "t1", "client": "codex", "owner_user_id": "u2", "started_at": "2025-05-01T10:00:00Z",
             "last_activity_at": "2025-05-01T11:00:00Z", "record_count": 12, "size_bytes": 300,
             "source_title": title, "path": str(mirror / "a.jsonl")},
            {"vendor_session_id": "t2", "client": "claude-code", "owner_user_id": "u3",
             "started_at": "2025-05-01T08:00:00Z", "last_activity_at": "2025-05-01T08:30:00Z", "record_count": 3,
             "size_bytes": 30, "path": None}]}))
    (acme.state / "sessions").mkdir(parents=True, exist_ok=True)
    (acme.state / "sessions" / "claude-code-s1.json").write_text(json.dumps({
        "client": "claude-code", "session_id": "s1",
        "channels": {ch: {"joined_at": "2025-05-01T09:30:00Z", "baseline_complete": False, "backfilled": False,
                          "channel_name": "parsers", "channel_created_at": "2025-05-01T09:00:00Z"}}}))
    return ch


def doorway_log(acme):
    path = acme.state / "log" / "doorway.jsonl"
    return [json.loads(l) for l in path.read_text().splitlines()] if path.exists() else []


def test_open_prints_the_map(korvel, backend, acme):
    ch = hand_made_join(acme)
    r = in_session(korvel, acme, "open")
    assert r.code == 0, r
    assert r.stdout == (
        "#parsers — Parser work\n"
        "  joined 2025-05-01T09:30:00Z · 1 session(s), 12 records · last sync 2025-05-01T09:00:00Z · "
        "new since join: unknown (baseline not yet complete)\n"
        "  health: ok (never synced clean; 0 of 0 sessions complete)\n"
        "  2025-05-01T11:00:00Z  codex t1  12 records  \"Fix the parser\"\n"
        "    %s\n"
        "  2025-05-01T08:30:00Z  claude-code t2  3 records\n"
        "    (still arriving: not yet complete on this machine)\n" % (acme.state / "mirror" / ch / "a.jsonl"))
    [line] = doorway_log(acme)
    assert (line["event"], line["outcome"], line["surface"], line["session_id"]) == ("open", "map", "cli", "s1")
    assert backend.requests() == []

    r = in_session(korvel, acme, "open", "--json")
    assert r.code == 0, r
    out = json.loads(r.stdout)
    assert out["schema_version"] == "1.2"
    assert [c["id"] for c in out["joined_channels"]] == [ch]


def test_open_without_joins_and_during_reset(korvel, acme):
    r = in_session(korvel, acme, "open")
    assert r.code == 1 and r.stdout == ""
    assert r.stderr.startswith("korvel: This session (claude-code s1) has not joined any Korvel channel on this machine.")
    [line] = doorway_log(acme)
    assert (line["outcome"], line["surface"]) == ("no_joins", "cli")

    hand_made_join(acme)
    (acme.state / "log" / "doorway.jsonl").unlink()
    (acme.state / "lifecycle").mkdir(parents=True, exist_ok=True)
    (acme.state / "lifecycle" / "reset.json").write_text("{}")
    r = in_session(korvel, acme, "open")
    assert r.code == 0 and r.stdout.startswith("#parsers"), r
    assert doorway_log(acme) == []
    assert not (acme.state / "metrics" / "maps").exists()


# 5. mirror forget


def test_mirror_forget(korvel, acme):
    r = korvel("mirror", "forget", acme.ws.general, "--json")
    assert r.code == 0, r
    assert json.loads(r.stdout) == {"channel_id": acme.ws.general, "path": str(acme.mirror), "removed": False}
    assert korvel("mirror", "forget", acme.ws.general).stdout == \
        "No local mirror of channel %s on this machine.\n" % acme.ws.general

    (acme.mirror / "sub").mkdir(parents=True)
    (acme.mirror / "sub" / "f.jsonl").write_text("x")
    r = korvel("mirror", "forget", acme.ws.general)
    assert r.code == 0, r
    assert r.stdout == ("Removed the local mirror of channel %s (%s). The next sync of a session that joined it "
                        "downloads it again.\n" % (acme.ws.general, acme.mirror))
    assert not acme.mirror.exists()

    r = korvel("mirror", "forget", "../x")
    assert (r.code, r.stdout, r.stderr) == (1, "", "korvel: cannot remove the mirror of ../x: not a channel id\n")


# 6. other people's text never drives the terminal


def test_control_bytes_never_reach_the_terminal(korvel, backend, acme):
    sneaky = "acme" + ESC + "[2J" + BEL + CSI + "x" + RLO
    ws = create_workspace(acme.ann, sneaky)
    r = in_session(korvel, acme, "join", "general", "-w", ws.id)
    assert r.code == 0, r
    assert "Joined #general in 'acme\ufffd[2J\ufffd\ufffdx\ufffd'" in r.stdout
    r = in_session(korvel, acme, "leave", "general", "-w", ws.id)
    assert r.code == 0, r
    for out in (r.stdout, r.stderr):
        assert not any(c in out for c in HIDDEN)
    settled(acme)  # the join's child rewrites the join records it reads

    bad = ESC + "]0;owned" + BEL + CSI + "1m" + RLO
    hand_made_join(acme, title="title" + bad, intent="intent" + bad)
    r = in_session(korvel, acme, "open")
    assert r.code == 0, r
    assert not any(c in r.stdout for c in HIDDEN)
    assert "intent\ufffd]0;owned\ufffd\ufffd1m\ufffd" in r.stdout
    r = in_session(korvel, acme, "open", "--json")
    assert r.code == 0, r
    channel = json.loads(r.stdout)["joined_channels"][0]
    assert channel["intent"] == "intent" + bad
    assert channel["sessions"][0]["source_title"] == "title" + bad


# 7. session list


def test_session_list(korvel, acme):
    r = korvel("session", "list")
    assert (r.code, r.stdout) == (0, "No sessions of yours are recorded in Korvel yet (a session is recorded when "
                                     "it first joins a channel).\n")
    assert json.loads(korvel("session", "list", "--json").stdout) == {"sessions": []}

    assert in_session(korvel, acme, "join", "general").code == 0
    r = korvel("session", "list")
    assert r.code == 0, r
    first, link = r.stdout.splitlines()
    assert re.fullmatch(r"claude-code  s1  \(korvel id \S+, recorded \S+\)", first), first
    assert re.fullmatch(r"    #general  active since \S+", link), link
    out = json.loads(korvel("session", "list", "--json").stdout)
    [s] = out["sessions"]
    assert list(s) == ["client", "created_at", "id", "links", "transcript_path", "vendor_session_id"]
    assert s["links"][0]["active"] is True and s["links"][0]["left_at"] is None
