"""`korvel sync --dry-run` through the built binary: bob plans a tick over
#general of "acme", where ann published her session and bob joined his."""

import json

import pytest

from members import acme_with_bob

A_NAME = "20250601T095900Z__claude-code__ann-s1.jsonl"


@pytest.fixture
def acme(backend, korvel_env, home):
    return acme_with_bob(backend, korvel_env, home)


def as_bob(korvel, acme, *args, vendor="bob-s1"):
    return korvel("--client", "claude-code", "--session-id", vendor, "--session-file", acme.bob_transcript,
                  "sync", "--dry-run", *args)


def tree(path):
    return {str(p.relative_to(path)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(path.rglob("*"))} if path.exists() else None


def test_json_plan_changes_nothing(korvel, backend, acme):
    before = tree(acme.state / "mirror")
    r = as_bob(korvel, acme, "--json")
    assert r.code == 0, r
    out = json.loads(r.stdout)
    assert list(out) == ["channels", "continued", "dry_run", "outcome"]
    assert (out["dry_run"], out["continued"], out["outcome"]) == (True, False, "synced")
    [general] = out["channels"]
    assert general["channel_name"] == "general" and general["workspace_name"] == "acme"
    assert general["downloaded"] == [acme.a + ".jsonl"]
    assert general["uploaded"] == [acme.b]
    assert general["errors"] == [] and general["up_to_date"] == 0
    assert general["mirror_path"] == str(acme.mirror)

    assert not (acme.state / "tick-cursor.json").exists()
    assert not (acme.state / "sync.lock.holder.json").exists()
    assert not (acme.state / "mirror" / ".store").exists()
    assert tree(acme.state / "mirror") == before
    seen = {(e["method"], e["path"]) for e in backend.requests()}
    assert seen == {("GET", "/rest/v1/sessions"), ("GET", "/rest/v1/session_channel_links"),
                    ("GET", "/rest/v1/workspaces"), ("POST", "/rest/v1/rpc/korvel_channel_views")}, seen


def test_text_plan(korvel, acme):
    r = as_bob(korvel, acme)
    assert r.code == 0, r
    assert r.stdout == ("DRY RUN — nothing transferred; the tick would do:\n"
                        "#general  (acme)  ↑ 1 uploaded   ↓ 1 downloaded   = 0 up-to-date\n"
                        "  mirror: %s\n" % acme.mirror)


def test_legacy_mirror_is_planned_not_renamed(korvel, acme):
    acme.mirror.mkdir(parents=True)
    (acme.mirror / (acme.a + ".jsonl")).write_bytes(acme.data)
    state = {"version": 5, "objects": {"sessions/%s.jsonl" % acme.a: {"etag": "g0:0:old", "size": 5602}},
             "uploads": {}}
    (acme.mirror / ".sync-state.json").write_text(json.dumps(state, indent=2))
    before = tree(acme.mirror)
    r = as_bob(korvel, acme, "--json")
    assert r.code == 0, r
    [general] = json.loads(r.stdout)["channels"]
    assert general["legacy_renames"] == ["%s.jsonl -> %s" % (acme.a, A_NAME)]
    assert general["downloaded"] == [acme.a + ".jsonl"]  # an older snapshot: fetched again
    assert tree(acme.mirror) == before

    text = as_bob(korvel, acme)
    assert "  legacy mirror renames: 1" in text.stdout.splitlines()


def test_channel_filter_no_links_and_signed_out(korvel, acme):
    r = as_bob(korvel, acme, "--channel", "nope")
    assert r.code == 1
    assert r.stderr == ("korvel: This session hasn't joined #nope (sync follows explicit joins; "
                        "run `korvel join nope` first).\n")
    r = as_bob(korvel, acme, "--channel", "#general", "--json")
    assert r.code == 0, r
    assert [c["channel_name"] for c in json.loads(r.stdout)["channels"]] == ["general"]

    r = as_bob(korvel, acme, vendor="bob-unjoined")
    assert (r.code, r.stdout) == (0, "This session has not joined any channel yet — `korvel join <channel>` first.\n")
    r = as_bob(korvel, acme, "--json", vendor="bob-unjoined")
    assert (r.code, json.loads(r.stdout)) == (0, {"channels": [], "dry_run": True})

    (acme.state / "credentials.json").unlink()
    r = as_bob(korvel, acme)
    assert (r.code, r.stderr) == (2, "korvel: Not logged in. Run `korvel login` first.\n")


def test_a_background_child_stays_silent(korvel, backend, acme):
    identity = ("--client", "claude-code", "--session-id", "bob-s1", "--session-file", acme.bob_transcript)
    r = korvel(*identity, "sync", "--background")  # a background child never fails
    assert (r.code, r.stdout, r.stderr) == (0, "", "")
    assert backend.requests() == []
