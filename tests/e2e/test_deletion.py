"""Deleting a channel (with its purge record, resumed after a failure) and
a whole workspace (with its bounded store emptying, an export first, and
the default cleared), run through the built korvel against the local
backend."""

import hashlib
import json
import stat

import pytest

from members import api_as, korvel_workspace_with_member, make_workspace

PREFIX_DELETE = r"^/storage/v1/object/[^/]+$"


@pytest.fixture
def acme(backend, person):
    return korvel_workspace_with_member(backend, person)


def format_bytes(n):
    for unit, size in (("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10)):
        if n >= size:
            return "%.1f %s" % (n / size, unit)
    return "%d B" % n


def prefix_deletes(backend):
    return [(e["path"].rsplit("/", 1)[1], e.get("prefix_count")) for e in backend.requests()
            if e["method"] == "DELETE" and e["path"].count("/") == 4]


def channel_names(api, ws_id):
    return [c["name"] for c in api.client.select("channels", "select=name&workspace_id=eq." + ws_id).json()]


def purge_records(who):
    d = who.home / ".korvel" / "purges"
    return sorted(p.name for p in d.glob("*.json"))


# -- channel delete ------------------------------------------------------------------


def test_confirmation_and_dry_run_change_nothing(backend, acme):
    ann, ws = acme.ann, acme.ws
    for confirm in ("#dev", "Dev"):
        r = ann("channel", "delete", "dev", "--confirm", confirm)
        assert (r.code, r.stdout) == (1, "")
        assert r.stderr == ("korvel: `--confirm %s` does not match #dev: type the channel name exactly to confirm "
                            "its deletion.\n" % confirm)
    assert backend.requests() == []

    before = backend.dump()
    r = ann("channel", "delete", "#dev", "--confirm", "dev", "--dry-run")
    assert r.code == 0, r
    store_bytes = len(ws.data)
    legacy_bytes = sum(len(b"old bytes %d" % i) for i in range(3))
    assert r.stdout == (
        "Dry run: deleting #dev from 'acme' would remove 3 object(s) (%s) of 1 session(s) from the workspace "
        "store, 3 object(s) (%s) an older release left in the channel's own bucket, and the channel itself; 0 "
        "session(s) (0 B) stay in the store because another channel still shows them. Nothing changed.\n"
        "  Without --dry-run the deletion is immediate and irreversible; every member's local copy of #dev is "
        "cleared at their next sync (a machine that never syncs again keeps its bytes).\n"
        % (format_bytes(store_bytes), format_bytes(legacy_bytes)))
    out = json.loads(ann("channel", "delete", "dev", "--confirm", "dev", "--dry-run", "--json").stdout)
    assert out["channel"] == {"archived": False, "bucket_id": ws.dev_bucket, "id": ws.dev, "name": "dev"}
    assert (out["dry_run"], out["object_count"], out["keys"]) == (True, 3, ["legacy/0", "legacy/1", "legacy/2"])
    assert out["store"]["keys"] == ["sessions/" + s["name"] for s in ws.committed["segments"]]
    assert backend.dump()["objects"] == before["objects"] and backend.dump()["tables"] == before["tables"]
    assert purge_records(ann) == [] and prefix_deletes(backend) == []


def test_a_failed_deletion_is_recorded_and_resumed(backend, acme):
    ann, ws = acme.ann, acme.ws
    for i in range(2497):  # 2500 store keys with the published three
        backend.state.put_object(ws.bucket, "sessions/%s.g00000009.s%08d" % (ws.session, i), b"x",
                                 owner=ann.user_id)
    backend.add_fault(method="DELETE", path=PREFIX_DELETE, status=500, body={"message": "storage is down"})
    r = ann("channel", "delete", "dev", "--confirm", "dev")
    assert (r.code, r.stdout) == (1, "")
    assert "storage is down" in r.stderr
    record_path = ann.home / ".korvel" / "purges" / (ws.dev + ".json")
    text = record_path.read_text()
    record = json.loads(text)
    assert list(record) == ["channel_id", "name", "workspace_id", "bucket_id", "started_at", "object_count"]
    assert record["channel_id"] == ws.dev and record["name"] == "dev" and record["object_count"] == 3
    assert (record["workspace_id"], record["bucket_id"]) == (ws.id, ws.dev_bucket)
    assert not text.endswith("\n") and stat.S_IMODE(record_path.stat().st_mode) == 0o600

    backend.clear_requests()
    r = ann("channel", "delete", "dev", "--confirm", "dev")
    assert r.code == 0, r
    lookups = [e for e in backend.requests() if e["path"] == "/rest/v1/channels" and "name=eq." in e.get("query", "")]
    assert lookups == []
    lines = r.stdout.splitlines()
    assert lines[0].startswith("Deleted #dev from 'acme': 2500 store object(s) (")
    assert lines[0].endswith("of 1 session(s) removed; 3 object(s) (33 B) of an older release removed from the "
                             "channel's own bucket; the channel is gone for every member.")
    assert lines[1:] == ["  (continued a deletion started earlier)",
                         "  Other members' machines clear their local copy of #dev at their next sync; a machine "
                         "that never syncs again keeps its bytes.",
                         "  No local mirror of it on this machine."]
    assert prefix_deletes(backend) == [(ws.dev_bucket, 3), (ws.bucket, 1000), (ws.bucket, 1000), (ws.bucket, 500)]
    assert purge_records(ann) == []
    assert channel_names(ws.api, ws.id) == ["general"]


def test_a_second_member_takes_over_and_json_reports_it(backend, acme):
    ann, bob, ws = acme.ann, acme.bob, acme.ws
    assert ws.api.client.rpc("korvel_delete_channel", p_channel_id=ws.dev, p_expected_name="dev",
                             p_workspace_purge=False, p_dry_run=False).status == 200
    mirror = ann.home / ".korvel" / "mirror" / ws.dev
    mirror.mkdir(parents=True)
    (mirror / "a.jsonl").write_text("{}\n")
    joins = ann.home / ".korvel" / "sessions" / "codex-s1.json"
    joins.parent.mkdir()
    joins.write_text(json.dumps({"client": "codex", "session_id": "s1", "channels": {
        ws.dev: {"joined_at": "2019-06-01T00:00:00Z", "channel_name": "dev",
                 "channel_created_at": "2019-01-01T00:00:00Z"}}}))
    out = json.loads(ann("channel", "delete", "dev", "--confirm", "dev", "--json").stdout)
    assert (out["started"], out["takeover"], out["purged"], out["already"]) == (False, False, True, False)
    assert out["local_mirror_removed"] is True and out["local_mirror_error"] is None
    assert not mirror.exists()
    assert json.loads(joins.read_text())["channels"][ws.dev]["left_at"]
    assert out["store"]["objects_deleted"] == 3 and out["objects_deleted"] == 3

    assert bob("channel", "create", "web", "--intent", "Web").code == 0
    bob_api = api_as(backend, bob)
    web = bob_api.client.select("channels", "select=id&name=eq.web").json()[0]["id"]
    assert bob_api.client.rpc("korvel_delete_channel", p_channel_id=web, p_expected_name="web",
                              p_workspace_purge=False, p_dry_run=False).status == 200
    r = ann("channel", "delete", "web", "--confirm", "web")
    assert r.code == 0, r
    assert "\n  (taken over from the member who started it)\n" in r.stdout


@pytest.mark.parametrize("answer, error", [
    ({"channel_id": "../../evil"}, "korvel: invalid channel id '../../evil'\n"),
    ({"keys": ["legacy/0", ""]}, "korvel: refusing to delete by an empty prefix in bucket '{bucket}'\n"),
])
def test_a_hostile_deletion_answer_deletes_nothing(backend, acme, answer, error):
    ann, ws = acme.ann, acme.ws
    body = {"channel_id": ws.dev, "name": "dev", "bucket_id": ws.dev_bucket, "keys": ["legacy/0"],
            "store_bucket_id": ws.bucket, "store_keys": [], "started": True, "takeover": False}
    body.update(answer)
    backend.add_fault(path="korvel_delete_channel", status=200, body=[body], count=0)
    r = ann("channel", "delete", "dev", "--confirm", "dev")
    assert (r.code, r.stdout, r.stderr) == (1, "", error.format(bucket=ws.dev_bucket))
    assert prefix_deletes(backend) == []
    assert sorted(p.name for p in ann.home.iterdir()) == [".korvel"]
    assert not (ann.home.parent / "evil.json").exists()
    assert len(backend.state.buckets[ws.dev_bucket]) == 3


# -- workspace delete ----------------------------------------------------------------


def test_workspace_delete_checks_before_anything_changes(backend, acme):
    ann, bob, ws = acme.ann, acme.bob, acme.ws
    r = ann("workspace", "delete", "--confirm", "acme")
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr == ("korvel: `--confirm acme` does not match the workspace id %s ('acme'): type the id exactly "
                        "to confirm its deletion (`korvel workspace list --json` shows ids).\n" % ws.id)
    for extra in ([], ["--dry-run"]):
        r = bob("workspace", "delete", "-w", "acme", "--confirm", ws.id, *extra)
        assert (r.code, r.stdout) == (1, "")
        assert r.stderr == ("korvel: Only the owner of 'acme' deletes it; `korvel workspace leave` is the member's "
                            "way out.\n")
    assert [e for e in backend.requests() if e["method"] != "GET"] == []

    before = backend.dump()
    r = ann("workspace", "delete", "--confirm", ws.id, "--dry-run")
    assert r.code == 0, r
    lines = r.stdout.splitlines()
    total = len(ws.data) + sum(len(b"old bytes %d" % i) for i in range(3))
    assert lines[0] == ("Dry run: deleting 'acme' (%s) would remove 2 channel(s) with 6 object(s) (%s) from 1 "
                        "session link(s), every membership and invitation, and the workspace itself. Nothing "
                        "changed." % (ws.id, format_bytes(total)))
    assert lines[1] == "  Workspace store: 3 object(s), %s." % format_bytes(len(ws.data))
    assert lines[2:4] == ["  #dev (active): 3 object(s), 33 B", "  #general (active): 0 object(s), 0 B"]
    out = json.loads(ann("workspace", "delete", "--confirm", ws.id, "--dry-run", "--json").stdout)
    assert out["workspace"] == {"id": ws.id, "name": "acme", "state": "active"}
    assert (out["object_count"], out["sessions_affected"], out["store"]["object_count"]) == (6, 1, 3)
    after = backend.dump()
    assert (after["objects"], after["tables"]) == (before["objects"], before["tables"])


def test_a_store_that_never_empties_stops_and_a_rerun_resumes(backend, acme):
    ann, ws = acme.ann, acme.ws
    assert ann("workspace", "use", "acme").code == 0
    backend.add_fault(path="korvel_store_remaining", status=200, count=0,
                      body={"bucket_id": ws.bucket, "keys": ["sessions/never-gone"], "more": True})
    r = ann("workspace", "delete", "--confirm", ws.id, timeout=60)
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr == ("korvel: stopped emptying the store of 'acme': the same 1 key(s) were listed again after "
                        "their deletion; the workspace stays in deletion — run the command again to resume.\n")
    remaining = [e for e in backend.requests() if e["path"].endswith("korvel_store_remaining")]
    assert len(remaining) == 2

    backend.clear_faults()
    r = ann("workspace", "delete", "--confirm", ws.id, "--json")
    assert r.code == 0, r
    out = json.loads(r.stdout)
    assert (out["resumed"], out["started"], out["purged"], out["default_cleared"]) == (True, False, True, True)
    # the first run purged both channels before the store stopped it
    assert out["exported"] is False and out["channels_purged"] == 0
    assert "acme" not in ann("workspace", "list").stdout
    config = json.loads((ann.home / ".korvel" / "config.json").read_text())
    assert "default_workspace_id" not in config
    assert ws.bucket not in backend.state.buckets


def test_export_first_then_delete(backend, person):
    ann = person("ann")
    ws = make_workspace(backend, ann, "beta")
    r = ann("workspace", "delete", "-w", "beta", "--confirm", ws.id, "--export")
    assert r.code == 0, r
    lines = r.stdout.splitlines()
    export_dir = ann.home / ".korvel" / "export" / ws.id
    manifest = json.loads((export_dir / "export.json").read_text())
    assert manifest["partial"] is False and manifest["frozen_at"]
    files = [f for c in manifest["channels"] for f in c["files"]]
    assert lines[0].startswith("Deleted workspace 'beta' (%s): 2 channel(s) purged (" % ws.id)
    assert lines[1] == "  Exported first to %s: 2 channel(s), %d file(s), %s." % (
        export_dir, len(files), format_bytes(sum(f["bytes"] for f in files)))
    assert hashlib.sha256(ws.data).hexdigest() in [f["sha256"] for f in files]
    assert "beta" not in ann("workspace", "list").stdout


def test_a_failing_export_stops_before_the_deletion(backend, person):
    ann = person("ann")
    ws = make_workspace(backend, ann, "gamma")
    backend.add_fault(path="korvel_channel_views", status=500, body={"message": "views are down"}, count=0)
    r = ann("workspace", "delete", "-w", "gamma", "--confirm", ws.id, "--export")
    assert (r.code, r.stdout) == (1, "")
    assert "views are down" in r.stderr
    assert [e for e in backend.requests() if e["path"].endswith("korvel_delete_workspace")] == []
    [row] = [w for w in ws.api.client.select("workspaces", "select=id,frozen_at,deleting_at").json()
             if w["id"] == ws.id]
    assert row["frozen_at"] and row["deleting_at"] is None


def test_a_record_that_outlived_its_purge_is_cleared(backend, acme):
    ann, ws = acme.ann, acme.ws
    api = ws.api.client
    assert api.rpc("korvel_delete_channel", p_channel_id=ws.dev, p_expected_name="dev", p_workspace_purge=False,
                   p_dry_run=False).status == 200
    assert api.rpc("korvel_purge_channel", p_channel_id=ws.dev).status == 200
    records = ann.home / ".korvel" / "purges"
    records.mkdir(parents=True)
    (records / (ws.dev + ".json")).write_text(json.dumps({
        "channel_id": ws.dev, "name": "dev", "workspace_id": ws.id, "bucket_id": ws.dev_bucket,
        "started_at": "2026-01-01T00:00:00Z", "object_count": 3}))
    r = ann("channel", "delete", "dev", "--confirm", "dev")
    assert r.code == 0, r
    assert r.stdout == ("#dev in 'acme' had already been deleted; the pending purge record is cleared.\n"
                        "  No local mirror of it on this machine.\n")
    assert purge_records(ann) == []
    r = ann("channel", "delete", "dev", "--confirm", "dev")
    assert (r.code, r.stderr) == (1, "korvel: No channel #dev in this workspace.\n")
