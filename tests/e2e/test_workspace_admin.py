"""A workspace's storage report, freezing and unfreezing it, and leaving it
with this machine's join records and default brought in line, run through
the built korvel against the local backend."""

import json
import re

import pytest

from fakebackend.client import Client

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


@pytest.fixture
def acme(backend, person):
    """ann owns acme; bob is a member. Returns (ann, bob, workspace id, #general id)."""
    ann, bob = person("ann"), person("bob")
    created = json.loads(ann("workspace", "create", "acme", "--json").stdout)
    ws, general = created["workspace"]["id"], created["general_channel_id"]
    assert ann("invite", "bob@example.com").code == 0
    token = backend.state.mails[-1]["accept_url"].split("?t=", 1)[1]
    assert bob("workspace", "join", token).code == 0
    return ann, bob, ws, general


def api_as(backend, who):
    c = Client(backend.url, backend.anon_key)
    c.sign_in(who.email, "pw of " + who.email.split("@")[0])
    return c


def test_storage_of_an_unpublished_joined_session(backend, acme):
    ann, _, ws, general = acme
    api_as(backend, ann).rpc("korvel_join_channel", p_channel_id=general, p_client="claude-code",
                             p_vendor_session_id="vs-1")
    lines = ann("workspace", "storage").stdout.splitlines()
    assert len(lines) == 2
    assert lines[0] == (
        "Workspace 'acme': store store-%s holds 0 object(s), 0 B; 0 of 1 linked session(s) have a revision in the "
        "store; 1 session(s) with an active link are not in the store yet (publication requires a writable "
        "workspace and a valid local source); 0 session(s) have only pinned active links: restore an active "
        "destination (unarchive the channel if archived) before syncing. 0 object(s) (0 B) of an older release "
        "remain in the channels' own buckets." % ws)
    assert lines[1] == "  claude-code vs-1 (mine): not in the store; #general: following"

    report = json.loads(ann("workspace", "storage", "--json").stdout)
    [session] = report["sessions"]
    assert session["links"][0]["active"] is True and session["links"][0]["following"] is True
    assert session["links"][0]["view_generation"] is None
    # bob sees the same session, not as his own
    bob = acme[1]
    assert bob("workspace", "storage").stdout.splitlines()[1] == "  claude-code vs-1: not in the store; #general: following"


def test_freeze_and_unfreeze_twice(acme):
    ann, bob, ws, _ = acme
    r = ann("workspace", "freeze")
    assert re.fullmatch(r"Froze 'acme' \(%s\) at (%s)\.\n  Read-only for everyone until `korvel workspace "
                        r"unfreeze`: no uploads, joins, invitations, channel creation or intent changes; "
                        r"everything stays readable and syncs continue download-only\.\n" % (ws, TIME), r.stdout), r
    frozen_at = r.stdout.split(" at ", 1)[1].split(".", 1)[0]
    r = ann("workspace", "freeze", "--json")
    assert json.loads(r.stdout) == {"already_frozen": True, "frozen_at": frozen_at,
                                    "workspace": {"id": ws, "name": "acme"}}
    assert ann("workspace", "freeze").stdout == "'acme' (%s) was already frozen (since %s).\n" % (ws, frozen_at)

    r = ann("invite", "dave@example.com")
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr.startswith("korvel: workspace is frozen (HTTP 403)")
    r = bob("workspace", "freeze")
    assert (r.code, r.stderr) == (1, "korvel: only the workspace owner may do this (HTTP 403) [code 42501]\n")

    r = ann("workspace", "unfreeze")
    assert r.stdout == "Unfroze 'acme' (%s): uploads, joins, invitations and channel changes resume.\n" % ws
    assert ann("workspace", "unfreeze").stdout == "'acme' (%s) is not frozen.\n" % ws
    assert json.loads(ann("workspace", "unfreeze", "--json").stdout)["already_active"] is True


def join_file(home, session, channels):
    path = home / ".korvel" / "sessions" / ("codex-%s.json" % session)
    path.parent.mkdir(parents=True, exist_ok=True)
    records = {}
    for channel, left_at in channels.items():
        records[channel] = {"joined_at": "2019-06-01T00:00:00Z", "channel_name": "general",
                            "channel_created_at": "2019-01-01T00:00:00Z"}
        if left_at:
            records[channel]["left_at"] = left_at
    path.write_text(json.dumps({"client": "codex", "session_id": session, "channels": records}))
    return path


def test_leave_marks_join_records_and_clears_the_default(acme):
    ann, bob, ws, general = acme
    assert bob("workspace", "use", "acme").code == 0
    open_one = join_file(bob.home, "s-open", {general: None})
    left_one = join_file(bob.home, "s-left", {general: "2020-05-05T05:05:05Z"})
    other = join_file(bob.home, "s-other", {"other-channel": None})
    other_text = other.read_text()
    broken = bob.home / ".korvel" / "sessions" / "broken.json"
    broken.write_text("{")

    r = bob("workspace", "leave")
    assert r.code == 0, r
    assert r.stdout == (
        "Left 'acme' (%s): your membership is removed and 0 link(s) of your sessions closed.\n"
        "  What you shared stays in the workspace, attributed to you; copies already on this machine stay too "
        "(`korvel mirror forget <channel-id>` removes one).\n"
        "  It was your default workspace; the default is cleared.\n" % ws)
    assert re.fullmatch(TIME, json.loads(open_one.read_text())["channels"][general]["left_at"])
    assert json.loads(left_one.read_text())["channels"][general]["left_at"] == "2020-05-05T05:05:05Z"
    assert other.read_text() == other_text
    assert broken.read_text() == "{"
    config = json.loads((bob.home / ".korvel" / "config.json").read_text())
    assert "default_workspace_id" not in config and "default_workspace_name" not in config
    assert "acme" not in bob("workspace", "list").stdout


def test_leave_json_revoked_invitations_and_the_owner_refused(backend, acme):
    ann, bob, ws, general = acme
    assert bob("invite", "dave@example.com").code == 0
    assert bob("invite", "erin@example.com").code == 0
    r = bob("workspace", "leave", "-w", "acme", "--json")
    out = json.loads(r.stdout)
    assert out == {"channels": [general], "default_cleared": False, "invitations_revoked": 2, "links_closed": 0,
                   "workspace": {"id": ws, "name": "acme"}}
    assert not (bob.home / ".korvel" / "config.json").exists()

    r = ann("workspace", "leave")
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr.startswith("korvel: the owner cannot leave the workspace; delete it instead (HTTP 400)")


def test_leave_text_names_revoked_invitations(acme):
    _, bob, ws, _ = acme
    assert bob("invite", "dave@example.com").code == 0
    lines = bob("workspace", "leave").stdout.splitlines()
    assert lines[2:] == ["  1 invitation(s) you created and nobody had used are revoked: an invitation ends with "
                         "its inviter's membership."]


def test_storage_refuses_a_report_nested_too_deep(backend, acme):
    ann = acme[0]
    backend.add_fault(path="korvel_store_report", status=200, body="[" * 1000000 + "]" * 1000000, count=0)
    for args in (("workspace", "storage"), ("workspace", "storage", "--json")):
        r = ann(*args)
        assert (r.code, r.stdout, r.stderr) == (1, "", "korvel: rpc response was not JSON\n")


def test_a_name_two_workspaces_share_is_refused_wherever_it_is_given(backend, person, tmp_path):
    ann = person("ann")
    for _ in range(2):
        assert ann("workspace", "create", "acme").code == 0
    listed = json.loads(ann("workspace", "list", "--json").stdout)
    ids = [w["id"] for w in listed]
    refusal = 'korvel: "acme" names 2 of your workspaces; use the id: %s (acme), %s (acme)\n' % tuple(ids)
    transcript = tmp_path / "t.jsonl"
    transcript.write_text('{"type":"user","message":{"role":"user","content":"hi"}}\n')
    session = ["--client", "claude-code", "--session-id", "s1", "--session-file", str(transcript)]
    lines = [
        ["channel", "create", "scratch", "-w", "acme", "--intent", "Trying things out."],
        ["channel", "list", "-w", "acme"],
        ["channel", "intent", "general", "New words.", "-w", "acme"],
        ["channel", "archive", "general", "-w", "acme"],
        ["channel", "unarchive", "general", "-w", "acme"],
        ["channel", "delete", "general", "-w", "acme", "--confirm", "general"],
        ["workspace", "storage", "-w", "acme"],
        ["workspace", "members", "-w", "acme"],
        ["workspace", "freeze", "-w", "acme"],
        ["workspace", "use", "acme"],
        ["invite", "bob@example.com", "-w", "acme"],
        session + ["join", "general", "-w", "acme"],
        session + ["leave", "general", "-w", "acme"],
    ]
    before = json.dumps(backend.state.tables, sort_keys=True, default=str)
    for args in lines:
        r = ann(*args)
        assert (r.code, r.stdout, r.stderr) == (1, "", refusal), args
    assert json.dumps(backend.state.tables, sort_keys=True, default=str) == before
    assert backend.state.mails == []
    # Either id works as before.
    for ws in ids:
        r = ann("channel", "list", "-w", ws, "--json")
        assert r.code == 0, r
        out = json.loads(r.stdout)
        assert (out["workspace"]["id"], [c["name"] for c in out["channels"]]) == (ws, ["general"])
