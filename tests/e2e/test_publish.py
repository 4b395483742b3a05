"""Publishing through `korvel sync`: ann's machine publishes her joined
session A (the Claude fixture transcript) to the workspace store and into
her own mirror; bob's machine downloads it and publishes his B."""

import hashlib
import json
import shutil
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from members import TRANSCRIPT, add_member, create_workspace, join, member, store_sign_in

A_NAME = "20250601T095900Z__claude-code__ann-s1.jsonl"


def machine(backend, who, home, vendor, transcript_bytes, ws):
    """who's machine: its own state home, signed in, with one joined session."""
    home.mkdir()
    transcript = home / (vendor + ".jsonl")
    transcript.write_bytes(transcript_bytes)
    session = join(who, ws.general, vendor, transcript)
    state = home / ".korvel"
    store_sign_in(backend, state, who)
    return SimpleNamespace(who=who, home=home, state=state, vendor=vendor, transcript=transcript, session=session,
                           mirror=state / "mirror" / ws.general, store=state / "mirror" / ".store" / ws.id)


@pytest.fixture
def acme(backend, tmp_path):
    ann = member(backend, "ann@example.com")
    bob = member(backend, "bob@example.com")
    ws = create_workspace(ann, "acme")
    add_member(ann, ws, bob)
    a = machine(backend, ann, tmp_path / "ann", "ann-s1", TRANSCRIPT.read_bytes(), ws)
    b = machine(backend, bob, tmp_path / "bob", "bob-s1",
                b'{"type":"user","message":{"role":"user","content":"hi"}}\n', ws)
    backend.clear_requests()
    return SimpleNamespace(ws=ws, ann=a, bob=b)


def sync(korvel, m, *args):
    return korvel("--client", "claude-code", "--session-id", m.vendor, "--session-file", m.transcript, "sync",
                  *args, env={"HOME": str(m.home), "KORVEL_HOME": str(m.state)})


def layout_of(backend, session):
    [layout] = [l for l in backend.dump()["layouts"] if l["session_id"] == session]
    return layout


def stored_bytes(backend, who, ws, session):
    """The session's bytes as the store holds them, segment by segment."""
    data = b""
    for segment in layout_of(backend, session)["segments"]:
        r = who.client.request("GET", "/storage/v1/object/%s/sessions/%s" % (ws.bucket, segment["name"]))
        assert r.status == 200, r
        data += r.body
    return data


def store_writes(requests):
    """Reservations, commits and storage or S3 writes among the requests."""
    rpcs = ("/rest/v1/rpc/korvel_store_reserve", "/rest/v1/rpc/korvel_store_commit")
    return [(e["method"], e["path"]) for e in requests
            if e["path"] in rpcs or (e["method"] in ("POST", "PUT") and
                                     (e["path"].startswith("/storage/") or e["path"].startswith("/storage/v1/s3")))]


def jsonl(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def test_a_first_sync_publishes_the_session_into_the_store_and_the_own_mirror(korvel, backend, acme):
    ann, data = acme.ann, TRANSCRIPT.read_bytes()
    r = sync(korvel, ann, "--json")
    assert r.code == 0, r
    [general] = json.loads(r.stdout)["channels"]
    assert general["uploaded"] == [ann.session] and general["errors"] == [], general
    assert general["upload_transfer"]["full"] == 1 and general["upload_transfer"]["client_bytes"] == len(data)
    fetched = [e["path"] for e in backend.requests() if e["method"] == "GET" and ann.session in e["path"]]
    assert fetched == []

    layout = layout_of(backend, ann.session)
    assert (layout["total_size"], layout["total_sha256"]) == (len(data), hashlib.sha256(data).hexdigest())
    assert stored_bytes(backend, ann.who, acme.ws, ann.session) == data
    assert not list(ann.store.rglob("upload.json")) and not list(ann.state.rglob("materialize.bin"))
    assert (ann.mirror / A_NAME).read_bytes() == data

    state = json.loads((ann.store / ".sync-state.json").read_text())
    assert state["version"] == 6 and state["uploads"][ann.session]["size"] == len(data)
    assert json.loads((ann.store / ".cursors.json").read_text())["upload_after"] == ann.session
    mirror_state = json.loads((ann.mirror / ".sync-state.json").read_text())
    assert mirror_state["version"] == 6
    assert mirror_state["objects"]["sessions/%s.jsonl" % ann.session]["mirror_file"] == A_NAME

    uploads = [e for e in jsonl(ann.state / "log" / "sync.jsonl") if e.get("event") == "workspace_upload"]
    assert [(e["session_id"], e["result"]) for e in uploads] == [(ann.session, "published")]
    actions = jsonl(ann.state / "log" / "engagement.jsonl")
    assert [(e["event"], e["ordinal"]) for e in actions] == [("korvel_action", n) for n in (1, 2, 3, 4)]
    assert {e["channel_id"] for e in actions} == {acme.ws.general}
    assert all(e["session_id"] == "ann-s1" and e["client"] == "claude-code" for e in actions)


def test_bob_downloads_ann_and_publishes_his_own_in_one_tick(korvel, backend, acme):
    assert sync(korvel, acme.ann).code == 0
    started = time.monotonic()
    r = sync(korvel, acme.bob, "--json")
    took = time.monotonic() - started
    assert r.code == 0, r
    [general] = json.loads(r.stdout)["channels"]
    assert general["uploaded"] == [acme.bob.session] and general["downloaded"] == [acme.ann.session], general
    assert "stayed busy" not in r.stdout + r.stderr
    print("bob's tick took %.2f s" % took)
    assert (acme.bob.mirror / A_NAME).read_bytes() == TRANSCRIPT.read_bytes()


def test_an_unchanged_session_sends_nothing_and_an_append_extends_its_generation(korvel, backend, acme):
    ann, bob = acme.ann, acme.bob
    assert sync(korvel, ann).code == 0 and sync(korvel, bob).code == 0
    backend.clear_requests()
    r = sync(korvel, ann)
    assert r.code == 0, r
    assert store_writes(backend.requests()) == []

    appended = TRANSCRIPT.read_bytes() + b'{"type":"user","message":{"role":"user","content":"more"}}\n'
    ann.transcript.write_bytes(appended)
    r = sync(korvel, ann, "--json")
    assert r.code == 0, r
    [general] = json.loads(r.stdout)["channels"]
    assert general["uploaded"] == [ann.session] and general["upload_transfer"]["delta"] == 1, general
    layout = layout_of(backend, ann.session)
    assert (layout["generation"], layout["total_size"]) == (1, len(appended))
    assert (ann.mirror / A_NAME).read_bytes() == appended

    r = sync(korvel, bob, "--json")
    assert r.code == 0, r
    assert (bob.mirror / A_NAME).read_bytes() == appended


def test_a_large_transcript_goes_up_by_multipart_and_is_stored_whole(korvel, backend, acme):
    ann = acme.ann
    line = json.dumps({"type": "user", "message": {"role": "user", "content": "x" * 4000}}).encode() + b"\n"
    data = line * (9 * 1024 * 1024 // len(line) + 1)
    ann.transcript.write_bytes(data)
    r = sync(korvel, ann, "--json")
    assert r.code == 0, r
    multipart = [e for e in backend.requests() if e["method"] == "POST" and "uploads" in e.get("query", "")]
    assert multipart, [(e["method"], e["path"], e.get("query")) for e in backend.requests()]
    assert stored_bytes(backend, ann.who, acme.ws, ann.session) == data
    assert layout_of(backend, ann.session)["total_size"] == len(data)


def test_a_throttled_commit_counts_one_attempt_and_throttles_the_next_sync(korvel, backend, acme):
    ann = acme.ann
    backend.add_fault(method="POST", path="/rest/v1/rpc/korvel_store_commit", status=429,
                      body={"message": "slow down"})
    before = time.time()
    r = sync(korvel, ann, "--json")
    assert r.code == 1 and r.stdout, r
    [general] = json.loads(r.stdout)["channels"]
    assert any(e.startswith("upload %s: " % ann.session) for e in general["errors"]), general
    obligation = json.loads((ann.store / ".staging" / ann.session / "upload.json").read_text())
    assert (obligation["attempts"], obligation["parked"]) == (1, False)
    assert before + 29 <= obligation["next_retry_unix"] <= time.time() + 31
    assert (ann.state / "cooldown.json").exists()

    backend.clear_requests()
    r = sync(korvel, ann, "--json")
    assert (r.code, json.loads(r.stdout)["outcome"]) == (0, "cooldown"), r
    assert backend.requests() == []


LAUGHS = "<!DOCTYPE r [<!ENTITY a \"aaaa\">" + "".join(
    "<!ENTITY %s \"%s\">" % (chr(ord("b") + i), ("&%s;" % chr(ord("a") + i)) * 10) for i in range(9)) + "]>"


@pytest.mark.parametrize("doctype, upload_id", [
    ('<!DOCTYPE r [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;">]>', "&b;"),
    (LAUGHS, "&j;"),
    ('<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/hostname">]>', "&x;"),
], ids=["entities", "billion laughs", "external entity"])
def test_an_s3_reply_that_declares_entities_fails_the_upload(korvel, backend, acme, doctype, upload_id):
    ann = acme.ann
    line = json.dumps({"type": "user", "message": {"role": "user", "content": "x" * 4000}}).encode() + b"\n"
    ann.transcript.write_bytes(line * (9 * 1024 * 1024 // len(line) + 1))
    backend.add_fault(method="POST", path=r"^/storage/v1/s3/[^?]*\?uploads", with_query=True, status=200,
                      count=0, headers={"Content-Type": "application/xml"},
                      body='<?xml version="1.0" encoding="UTF-8"?>%s<InitiateMultipartUploadResult><Bucket>b'
                           '</Bucket><Key>k</Key><UploadId>%s</UploadId></InitiateMultipartUploadResult>'
                           % (doctype, upload_id))
    r = sync(korvel, ann, "--json")
    assert r.code == 1, r
    [general] = json.loads(r.stdout)["channels"]
    assert any(e.startswith("upload %s: " % ann.session) and "create-multipart response was invalid XML" in e
               for e in general["errors"]), general
    assert [e for e in backend.requests() if e["method"] == "PUT"] == []
