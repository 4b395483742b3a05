"""`workspace export` through the built korvel: the owner's copy of every
channel with a manifest of sizes and digests; members refused; one export
of a workspace at a time; a partial export prints, then fails."""

import fcntl
import hashlib
import json
import subprocess

import pytest

from members import api_as, join, korvel_workspace_with_member, publish


@pytest.fixture
def acme(backend, person):
    w = korvel_workspace_with_member(backend, person)
    return w.ann, w.bob, w.ws


def sha256sum(path):
    return subprocess.run(["sha256sum", str(path)], capture_output=True, text=True, check=True).stdout.split()[0]


def test_the_owner_exports_every_channel_with_its_digests(backend, acme):
    ann, _, ws = acme
    r = ann("workspace", "export")
    assert r.code == 0, r
    export_dir = ann.home / ".korvel" / "export" / ws.id
    manifest = json.loads((export_dir / "export.json").read_text())
    assert manifest["partial"] is False and manifest["frozen_at"] is None and manifest["deleting_at"] is None
    assert manifest["workspace"] == {"id": ws.id, "name": "acme"}
    assert [(c["name"], c["state"], c["exported"]) for c in manifest["channels"]] == [
        ("dev", "active", True), ("general", "active", True)]
    digests = []
    for channel in manifest["channels"]:
        for f in channel["files"]:
            path = export_dir / channel["id"] / f["name"]
            assert path.stat().st_size == f["bytes"] and sha256sum(path) == f["sha256"]
            digests.append(f["sha256"])
        assert ".sync-state.json" not in [f["name"] for f in channel["files"]]
    assert hashlib.sha256(ws.data).hexdigest() in digests
    files = sum(len(c["files"]) for c in manifest["channels"])
    lines = r.stdout.splitlines()
    assert lines[0].startswith("Exported 'acme' (%s) to %s: 2 channel(s), %d file(s), " % (ws.id, export_dir, files))
    assert lines[0].endswith("; manifest export.json with sizes and SHA-256.")
    assert lines[1] == ("  Re-run to resume or refresh. The workspace is not frozen, so members can still publish "
                        "after this snapshot; `korvel workspace freeze` first for a final one.")

    again = ann("workspace", "export", "--json")
    assert again.code == 0, again
    out = json.loads(again.stdout)
    assert [[f["name"] for f in c["files"]] for c in out["channels"]] == [
        [f["name"] for f in c["files"]] for c in manifest["channels"]]
    assert json.loads((export_dir / "export.json").read_text()) == out


def test_a_member_is_refused_and_nothing_is_created(backend, acme):
    _, bob, ws = acme
    backend.clear_requests()
    r = bob("workspace", "export", "-w", "acme")
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr == ("korvel: Only the owner of 'acme' exports it; your own copies of what your sessions joined "
                        "are in ~/.korvel/mirror.\n")
    assert not (bob.home / ".korvel" / "export").exists()
    assert [e["path"] for e in backend.requests()] == ["/rest/v1/workspaces"]


def test_a_running_export_refuses_a_second_at_once(acme):
    ann, _, ws = acme
    export_dir = ann.home / ".korvel" / "export" / ws.id
    export_dir.mkdir(parents=True)
    with open(export_dir / ".lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = ann("workspace", "export", timeout=30)
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr == "korvel: another export of 'acme' is running into %s; wait for it to finish.\n" % export_dir
    assert not (export_dir / "export.json").exists()


def test_a_partial_export_prints_then_fails(backend, acme):
    ann, _, ws = acme
    api = api_as(backend, ann)
    assert api.client.rpc("korvel_delete_channel", p_channel_id=ws.dev, p_expected_name="dev",
                          p_workspace_purge=False, p_dry_run=False).status == 200
    general = api.client.select("channels", "select=id&name=eq.general").json()[0]["id"]
    backend.add_fault(path="/storage/v1/object/", method="GET", status=500, body={"message": "reads fail"}, count=0)
    sid = join(api, general, "ann-s2", "/Users/ann/.claude/b.jsonl")
    publish(api, ws, sid, ws.data, segments=2)
    r = ann("workspace", "export", "--json")
    assert r.code == 1
    assert r.stderr == "korvel: export of 'acme' is partial: 1 channel(s) not complete; re-run to continue\n"
    out = json.loads(r.stdout)
    [dev, gen] = out["channels"]
    assert (dev["state"], dev["exported"], dev["files"]) == ("deleting", False, [])
    assert "partial" not in dev
    assert (gen["exported"], gen["partial"], gen["files"]) == (False, True, [])
    assert gen["reason"]
    assert out["partial"] is True
    assert not (ann.home / ".korvel" / "export" / ws.id / ws.dev).exists()
