"""`korvel sync` through the built binary: ann publishes in #general of
"acme" as her own machine would; bob's sync downloads into his mirror."""

import fcntl
import hashlib
import json
import os
import re
import stat
import uuid

import pytest

from members import acme_with_bob, join, publish

A_NAME = "20250601T095900Z__claude-code__ann-s1.jsonl"


@pytest.fixture
def acme(backend, korvel_env, home):
    return acme_with_bob(backend, korvel_env, home)


def sync(korvel, acme, *args):
    return korvel("--client", "claude-code", "--session-id", "bob-s1", "--session-file", acme.bob_transcript,
                  "sync", *args)


def storage_reads(backend):
    return [e["path"] for e in backend.requests() if e["method"] == "GET" and e["path"].startswith("/storage/")]


def leftovers(state):
    """Staging entries and holder records a finished sync must not leave. A
    publication's staging entry keeps its lock file, and only that."""
    def kept_lock(p):
        return p.parent.parent.parent.name == ".store" and [c.name for c in p.iterdir()] == [".lock"]
    return [str(p.relative_to(state)) for p in state.rglob("*")
            if p.name in ("sync.lock.holder.json", "download.bin", "download.json", "upload.json",
                          "materialize.bin") or
            (p.parent.name == ".staging" and not kept_lock(p))]


def test_first_sync_downloads_the_published_session(korvel, backend, acme):
    r = sync(korvel, acme, "--json")
    assert r.code == 0, r
    out = json.loads(r.stdout)
    assert (out["outcome"], out["continued"], out["dry_run"]) == ("synced", False, False)
    [general] = out["channels"]
    assert general["downloaded"] == [acme.a] and general["errors"] == []  # session ids, not file names
    assert general["download_transfer"] == {"client_bytes": len(acme.data), "delta": 0, "full": 1,
                                            "logical_bytes": len(acme.data)}
    assert general["manifest_updated"] is True
    assert (acme.mirror / A_NAME).read_bytes() == acme.data

    manifest = json.loads((acme.mirror / "channel.json").read_text())
    assert manifest["version"] == 2 and manifest["synced_at_unix"] > 0
    [entry] = [s for s in manifest["sessions"] if s["id"] == acme.a]
    assert entry["file"] == A_NAME and entry["path"] == str(acme.mirror / A_NAME)

    state_file = acme.mirror / ".sync-state.json"
    assert stat.S_IMODE(state_file.stat().st_mode) == 0o600
    state = json.loads(state_file.read_text())
    assert state["version"] == 6
    obj = state["objects"]["sessions/%s.jsonl" % acme.a]
    assert obj["etag"] == "g1:%d:%s" % (acme.committed["committed_us"], acme.committed["layout_sha256"])
    assert obj["mirror_file"] == A_NAME and obj["sha256"] == hashlib.sha256(acme.data).hexdigest()

    assert (acme.state / "tick-cursor.json").read_bytes() == b'{"after":"%s"}' % acme.ws.general.encode()
    assert leftovers(acme.state) == []


def test_an_up_to_date_mirror_reads_no_storage_and_an_append_fetches_only_its_segment(korvel, backend, acme):
    assert sync(korvel, acme).code == 0
    backend.clear_requests()
    r = sync(korvel, acme)
    assert r.code == 0, r
    assert r.stdout.splitlines()[0] == "#general  (acme)  ↑ 0 uploaded   ↓ 0 downloaded   = 1 up-to-date"
    assert storage_reads(backend) == []

    appended = acme.data + b'{"type":"user","message":{"role":"user","content":"more"}}\n'
    publish(acme.ann, acme.ws, acme.a, appended, extends=(acme.committed, acme.data))
    backend.clear_requests()
    r = sync(korvel, acme, "--json")
    assert r.code == 0, r
    [general] = json.loads(r.stdout)["channels"]
    new_segment = "%s.g00000001.s00000004" % acme.a
    assert storage_reads(backend) == ["/storage/v1/object/%s/sessions/%s" % (acme.ws.bucket, new_segment)]
    assert general["download_transfer"]["delta"] == 1
    assert general["download_transfer"]["client_bytes"] == len(appended) - len(acme.data)
    assert (acme.mirror / A_NAME).read_bytes() == appended


def test_a_segment_corrupted_at_every_read_parks_until_the_fault_clears(korvel, backend, acme):
    backend.add_fault(method="GET", path=r"/storage/v1/object/.*\.s00000002$", corrupt=[0], count=0)
    r = sync(korvel, acme)
    assert r.code == 1, r
    assert r.stderr == "korvel: sync completed with 1 error(s)\n"
    assert "  error: download %s: after re-planning from the current view: segment integrity mismatch" % acme.a \
        in r.stdout
    checkpoint = json.loads((acme.mirror / ".staging" / acme.a / "download.json").read_text())
    assert checkpoint["parked"] is True and checkpoint["attempts"] == 1
    assert (checkpoint["last_fault"]["class"], checkpoint["last_fault"]["code"]) == ("local_io", "integrity_sha")
    assert not (acme.mirror / A_NAME).exists()
    health = json.loads((acme.mirror / ".health.json").read_text())
    assert health["consecutive_failures"] == 1 and health["parked"] == 1

    backend.clear_faults()
    r = sync(korvel, acme, "--json")
    assert r.code == 0, r
    assert json.loads(r.stdout)["channels"][0]["downloaded"] == [acme.a]
    assert (acme.mirror / A_NAME).read_bytes() == acme.data
    assert not (acme.mirror / ".staging" / acme.a).exists()


def test_server_ids_and_clients_never_leave_the_mirror(korvel, backend, acme):
    # A teammate's session whose client names a path.
    sid, now = str(uuid.uuid4()), "2025-06-01T10:00:00+00:00"
    backend.state.seed({"tables": {
        "sessions": [{"id": sid, "owner_user_id": acme.ann.id, "client": "../../x", "vendor_session_id": "ann-s2",
                      "transcript_path": None, "created_at": now, "updated_at": now}],
        "session_channel_links": [{"id": str(uuid.uuid4()), "session_id": sid, "channel_id": acme.ws.general,
                                   "linked_by": acme.ann.id, "linked_at": now, "unlinked_at": None}]}})
    publish(acme.ann, acme.ws, sid, acme.data, segments=1)
    r = sync(korvel, acme)
    assert r.code == 0, r
    assert (acme.mirror / "20250601T095900Z__..-..-x__ann-s2.jsonl").read_bytes() == acme.data

    # A view row whose session id names a path.
    row = {"session_id": "../../escape", "following": True, "generation": 1, "pinned_unix": 1.0,
           "segments": [{"name": "x.g00000001.s00000001", "size": 1, "sha256": "a" * 64}], "total_size": 1,
           "total_sha256": "b" * 64, "layout_sha256": "c" * 64, "first_committed_unix": 1.0, "committed_us": 1,
           "retained": [], "left_at": None}
    backend.add_fault(method="POST", path="/rest/v1/rpc/korvel_channel_views", status=200, body=[row], count=0)
    r = sync(korvel, acme)
    assert r.code == 1, r
    assert "invalid session id '../../escape'" in r.stderr
    assert [str(p) for p in acme.state.parent.rglob("*escape*")] == []
    health = json.loads((acme.mirror / ".health.json").read_text())
    assert health["consecutive_failures"] == 1


def test_a_channel_left_draining_is_purged_and_downloaded_again(korvel, backend, acme):
    assert sync(korvel, acme).code == 0
    (acme.mirror / "left-behind.txt").write_text("x")
    record = acme.state / "lifecycle" / "channels" / ("%s.json" % acme.ws.general)
    record.parent.mkdir(parents=True, exist_ok=True)
    record.write_text('{"epoch":0,"draining":true,"draining_since_unix":1.0,"epoch_since_unix":0.0}')
    backend.clear_requests()
    r = sync(korvel, acme, "--json")
    assert r.code == 0, r
    [general] = json.loads(r.stdout)["channels"]
    # The workspace was planned while the channel still drained, so bob's
    # own published session comes back from the store as well.
    assert acme.a in general["downloaded"] and "skipped" not in general
    assert not (acme.mirror / "left-behind.txt").exists()
    assert (acme.mirror / A_NAME).read_bytes() == acme.data
    lifecycle = json.loads(record.read_text())
    assert (lifecycle["epoch"], lifecycle["draining"]) == (1, False)
    assert len([p for p in storage_reads(backend) if acme.a in p]) == 3


def test_a_held_machine_sync_lock_ends_the_sync_after_its_wait(korvel, backend, acme):
    acme.state.mkdir(parents=True, exist_ok=True)
    with open(acme.state / "sync.lock", "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = sync(korvel, acme)
    assert r.code == 1, r
    assert r.stderr.startswith("korvel: another Korvel sync is already running on this machine (background "
                               "ticks share one lock; no holder record"), r.stderr
    assert r.stderr.endswith("so it should free up within seconds — retry in a moment.\n")
    assert not (acme.mirror / A_NAME).exists()


@pytest.mark.parametrize("retry_after, source", [("600", "retry_after"), (None, "backoff")])
def test_a_service_cooldown_throttles_the_next_sync(korvel, backend, acme, retry_after, source):
    headers = {"Retry-After": retry_after} if retry_after else {}
    backend.add_fault(method="POST", path="/rest/v1/rpc/korvel_channel_views", status=429, headers=headers,
                      body={"message": "slow down"})
    r = sync(korvel, acme)
    assert r.code == 1, r
    cooldown = json.loads((acme.state / "cooldown.json").read_text())
    assert (cooldown["source"], cooldown["status"]) == (source, 429)

    backend.clear_requests()
    r = sync(korvel, acme)
    assert r.code == 0, r
    assert re.fullmatch(r"throttled: the service asked for a cooldown \(%s, HTTP 429\) until "
                        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ; nothing was attempted; the background sync resumes "
                        r"then\n" % source, r.stdout), r.stdout
    r = sync(korvel, acme, "--json")
    out = json.loads(r.stdout)
    # The continuation claimed by the first throttled sync still counts.
    assert (r.code, out["outcome"], out["channels"], out["continued"]) == (0, "cooldown", [], True)
    assert out["cooldown"]["source"] == source and out["cooldown"]["until_unix"] == cooldown["until_unix"]
    assert backend.requests() == []


def test_a_sync_that_fails_before_its_tick_counts_in_each_joined_channels_health(korvel, backend, acme):
    record = {"joined_at": "2025-06-01T09:00:00Z", "head_at_join": None, "baseline_complete": False,
              "baseline_captured_at": None, "backfilled": False, "channel_name": "general",
              "channel_created_at": "2025-06-01T08:00:00Z", "left_at": None}
    left = dict(record, channel_name="old", left_at="2025-06-01T09:30:00Z")
    sessions = acme.state / "sessions"
    sessions.mkdir(parents=True)
    (sessions / "claude-code-bob-s1.json").write_text(json.dumps(
        {"client": "claude-code", "session_id": "bob-s1", "channels": {acme.ws.general: record, "old-ch": left}}))
    backend.add_fault(method="GET", path="/rest/v1/session_channel_links", status=500,
                      body={"message": "down for maintenance"})
    r = sync(korvel, acme)
    assert r.code == 1, r
    assert "down for maintenance" in r.stderr
    health = json.loads((acme.mirror / ".health.json").read_text())
    assert health["consecutive_failures"] == 1 and health["last_error"]["class"] != ""
    assert not (acme.state / "mirror" / "old-ch").exists()

    # A dry run records nothing.
    backend.add_fault(method="GET", path="/rest/v1/session_channel_links", status=500, body={"message": "down"})
    assert sync(korvel, acme, "--dry-run").code == 1
    assert json.loads((acme.mirror / ".health.json").read_text())["consecutive_failures"] == 1


def joins_of_bob(acme):
    return json.loads((acme.state / "sessions" / "claude-code-bob-s1.json").read_text())["channels"]


def delete_and_purge(acme, channel, name):
    a = acme.ann.client.rpc("korvel_delete_channel", p_channel_id=channel, p_expected_name=name,
                            p_workspace_purge=False, p_dry_run=False)
    assert a.status == 200, a
    assert acme.ann.client.rpc("korvel_purge_channel", p_channel_id=channel).status == 200


def fate_calls(backend):
    return [e for e in backend.requests() if e["path"] == "/rest/v1/rpc/korvel_channel_fate"]


def test_a_sync_backfills_join_records_and_clears_the_mirror_of_a_purged_channel(korvel, backend, acme):
    dev = acme.ann.client.rpc("korvel_create_channel", p_workspace_id=acme.ws.id, p_name="dev").json()[0]
    join(acme.bob, dev["channel_id"], "bob-s1", acme.bob_transcript)
    assert sync(korvel, acme).code == 0
    records = joins_of_bob(acme)
    assert sorted(records) == sorted([acme.ws.general, dev["channel_id"]])
    assert all(r["backfilled"] and "left_at" not in r for r in records.values())
    dev_mirror = acme.state / "mirror" / dev["channel_id"]
    assert dev_mirror.is_dir()

    delete_and_purge(acme, dev["channel_id"], "dev")
    backend.clear_requests()
    r = sync(korvel, acme)
    assert r.code == 0, r
    record = joins_of_bob(acme)[dev["channel_id"]]
    assert (record["gone"], record["mirror_cleared"]) == (True, True) and record["left_at"].endswith("Z")
    assert not dev_mirror.exists() and acme.mirror.is_dir()
    assert len(fate_calls(backend)) == 1

    backend.clear_requests()
    assert sync(korvel, acme).code == 0
    assert fate_calls(backend) == []  # a cleared mirror is not asked about again


def test_a_session_without_links_still_learns_its_channels_fate(korvel, backend, acme):
    assert sync(korvel, acme).code == 0
    assert acme.mirror.is_dir()
    delete_and_purge(acme, acme.ws.general, "general")
    r = sync(korvel, acme)
    assert (r.code, r.stdout) == (0, "This session has not joined any channel yet — `korvel join <channel>` first.\n")
    record = joins_of_bob(acme)[acme.ws.general]
    assert (record["gone"], record["mirror_cleared"]) == (True, True)
    assert not acme.mirror.exists()

    backend.clear_requests()
    assert sync(korvel, acme, "--dry-run").code == 0
    assert fate_calls(backend) == []


def views_with(acme, change):
    """The channel's views as the server gives them, with ann's layout
    changed by change(segments, total_size) -> (segments, total_size)."""
    r = acme.ann.client.rpc("korvel_channel_views", p_channel_id=acme.ws.general)
    assert r.status == 200, r
    views = r.json()
    [view] = [v for v in views if v["session_id"] == acme.a]
    view["segments"], view["total_size"] = change(view["segments"], view["total_size"])
    return views


@pytest.mark.parametrize("change, reason", [
    (lambda s, total: (s[:1] * 200, total), "is listed twice"),
    (lambda s, total: (s[:1] * 2, 2 * s[0]["size"]), "is listed twice"),
    (lambda s, total: (s[:2], total), "its segments do not add up to its"),
], ids=["one segment 200 times", "one segment twice, total to match", "a segment left out"])
def test_a_layout_that_does_not_add_up_is_refused_before_any_segment_is_fetched(korvel, backend, acme, change,
                                                                               reason):
    backend.add_fault(method="POST", path="^/rest/v1/rpc/korvel_channel_views$", status=200,
                      body=views_with(acme, change), count=0)
    r = sync(korvel, acme)
    assert r.code == 1, r
    assert storage_reads(backend) == []
    [error] = [line for line in r.stdout.splitlines() if line.startswith("  error: ")]
    assert error.startswith("  error: download %s: invalid layout for %s: " % (acme.a, acme.a)), error
    assert reason in error
    assert not (acme.mirror / A_NAME).exists()


def test_a_segment_read_refused_in_the_hosted_form_is_an_access_failure(korvel, backend, acme):
    # The hosted storage answers a refusal with HTTP 400 and the real status in its body.
    backend.add_fault(method="GET", path="^/storage/v1/object/.*/sessions/", status=400, count=0,
                      body={"statusCode": "403", "error": "AccessDenied", "message": "access denied"})
    r = sync(korvel, acme)
    assert r.code == 1, r
    checkpoint = json.loads((acme.mirror / ".staging" / acme.a / "download.json").read_text())
    assert (checkpoint["parked"], checkpoint["next_retry_unix"]) == (True, 0)
    assert checkpoint["last_fault"]["class"] == "denied"


def test_a_channel_this_session_never_joined_records_no_channel_health(korvel, backend, acme):
    assert sync(korvel, acme).code == 0
    health = (acme.mirror / ".health.json").read_text()
    for _ in range(2):
        r = sync(korvel, acme, "--channel", "genreal")
        assert r.code == 1, r
        assert r.stderr.startswith("korvel: This session hasn't joined #genreal"), r.stderr
    assert (acme.mirror / ".health.json").read_text() == health


def test_a_mirror_that_is_a_link_is_never_written_through(korvel, backend, acme, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    acme.mirror.parent.mkdir(parents=True)
    acme.mirror.symlink_to(elsewhere)
    r = sync(korvel, acme)
    assert r.code == 1, r
    assert "  error: the mirror path is not a directory" in r.stdout.splitlines(), r.stdout
    assert list(elsewhere.iterdir()) == []
    assert storage_reads(backend) == []


def in_bob_session(korvel, acme, *args):
    return korvel("--client", "claude-code", "--session-id", "bob-s1", "--session-file", acme.bob_transcript, *args)


def published_then_joined_to_dev(korvel, acme, before_join=lambda: None):
    """bob's B published in #general, then `korvel join dev` with its
    transcript as published (what before_join does aside): #dev's mirror
    directory. The join's background child may still be running."""
    assert sync(korvel, acme).code == 0
    dev = acme.ann.client.rpc("korvel_create_channel", p_workspace_id=acme.ws.id, p_name="dev").json()[0]
    before_join()
    assert in_bob_session(korvel, acme, "join", "dev").code == 0
    return acme.state / "mirror" / dev["channel_id"]


def manifest_entry(mirror, session):
    [entry] = [s for s in json.loads((mirror / "channel.json").read_text())["sessions"] if s["id"] == session]
    return entry


def test_a_published_session_joined_to_another_channel_is_placed_there_from_its_transcript(korvel, backend,
                                                                                           acme):
    dev = published_then_joined_to_dev(korvel, acme)
    backend.clear_requests()
    r = sync(korvel, acme, "--json")
    assert r.code == 0, r
    assert all(c["errors"] == [] for c in json.loads(r.stdout)["channels"]), r.stdout
    assert not [p for p in storage_reads(backend) if acme.b in p]  # its own session is never downloaded

    entry = manifest_entry(dev, acme.b)
    assert entry["path"] is not None, entry
    assert open(entry["path"], "rb").read() == acme.bob_transcript.read_bytes()
    health = json.loads((dev / ".health.json").read_text())
    assert (health["sessions_complete"], health["sessions_incomplete"]) == (1, 0), health
    assert health["last_clean_unix"] > 0
    status = in_bob_session(korvel, acme, "status")
    assert status.code == 0 and "still arriving" not in status.stdout, status
    assert leftovers(acme.state) == []


def test_a_transcript_that_no_longer_matches_its_published_snapshot_is_not_placed(korvel, backend, acme):
    published = acme.bob_transcript.read_bytes()

    def rewrite_in_place():  # the same size and modification time, other bytes
        before = acme.bob_transcript.stat()
        acme.bob_transcript.write_bytes(published.replace(b"hi", b"HI"))
        os.utime(acme.bob_transcript, ns=(before.st_atime_ns, before.st_mtime_ns))

    dev = published_then_joined_to_dev(korvel, acme, rewrite_in_place)
    r = sync(korvel, acme, "--json")
    assert r.code == 1, r
    [report] = [c for c in json.loads(r.stdout)["channels"] if c["channel_id"] == dev.name]
    assert any("changed under its published snapshot" in e for e in report["errors"]), report
    assert manifest_entry(dev, acme.b)["path"] is None
    assert not [p for p in dev.iterdir() if "bob-s1" in p.name]
    assert not list(acme.state.rglob("materialize.bin"))
    general = manifest_entry(acme.mirror, acme.b)
    assert open(general["path"], "rb").read() == published
