"""Secrets stay in credentials.json. conftest's no_secret_leaves_its_place
searches every test's state homes, bundles and outputs; here, what it
relies on (the stand-in remembers what it handed out, the search finds
what it should) and one whole flow that touches every kind of secret:
password and browser sign-in, an invitation, sync, doctor bundles."""

import json

import pytest

import leaks

PASSWORD_KINDS = {"password", "access token", "access token signature", "refresh token"}


def kinds(backend, start=0):
    return {kind for kind, _ in backend.state.secrets[start:]}


def secrets_of(backend, start=0):
    return {value.encode(): kind for kind, value in backend.state.secrets[start:]}


def test_the_stand_in_remembers_what_it_hands_out(backend, client, user):
    start = len(backend.state.secrets)
    assert client.sign_in(user[0], user[1]).status == 200
    ws = client.rpc("korvel_create_workspace", p_name="acme").json()[0]
    token = client.rpc("korvel_create_invitation", p_workspace_id=ws["workspace_id"]).json()[0]["token"]
    assert kinds(backend, start) == {"password", "access token", "access token signature", "refresh token",
                                     "invitation token"}
    assert ("invitation token", token) in backend.state.secrets
    assert ("access token", client.token) in backend.state.secrets
    # Kept across a reset, so a test that resets midway loses none.
    backend.reset()
    assert ("invitation token", token) in backend.state.secrets


def test_the_search_finds_a_secret_anywhere_but_in_credentials(tmp_path):
    secret = b"Zk3-secret-token_value"
    home = tmp_path / "h" / ".korvel"
    (home / "log").mkdir(parents=True)
    (home / "credentials.json").write_bytes(secret)
    (home / "log" / "sync.jsonl").write_bytes(b'{"x":"' + secret + b'"}\n')
    # One that straddles two of the pieces a big file is read in.
    big = home / "mirror" / "c" / "big.jsonl"
    big.parent.mkdir(parents=True)
    big.write_bytes(b"." * (leaks.PIECE - 5) + secret)
    (home / "clean.json").write_bytes(b"{}")
    other = tmp_path / "elsewhere"
    other.mkdir()
    (other / "x.txt").write_bytes(secret)

    assert leaks.state_homes(tmp_path, [other, tmp_path / "missing"]) == [other, home]
    found = leaks.leaks_in_state_home(home, {secret: "refresh token"})
    assert sorted(str(p.relative_to(home)) for p, _ in found) == ["log/sync.jsonl", "mirror/c/big.jsonl"]
    assert leaks.leaks_in_text("out", "a " + secret.decode(), {secret: "x"}) == [("out", secret)]
    assert leaks.leaks_in_file(tmp_path / "nothing", {secret: "x"}) == []
    assert leaks.describe(found[:1], {secret: "refresh token"}).endswith("holds the refresh token Zk3-se…")


def in_session(who, session, *args):
    transcript = who.home / (session + ".jsonl")
    if not transcript.exists():
        transcript.write_text('{"type":"user","message":{"role":"user","content":"hi from %s"}}\n' % session)
    return who("--client", "claude-code", "--session-id", session, "--session-file", transcript, *args)


def test_a_whole_flow_leaves_secrets_only_in_credentials(backend, person, browser, tmp_path):
    start = len(backend.state.secrets)
    ann = person("ann")
    assert ann("workspace", "create", "acme").code == 0
    assert ann("invite", "bob@example.com").code == 0
    accept_url = backend.state.mails[-1]["accept_url"]
    backend.configure(oauth_email="bob@example.com")
    bob = person("bob", sign_in=False)
    r = bob("accept", accept_url)
    assert r.code == 0, r

    assert in_session(ann, "ann-s1", "join", "general").code == 0
    assert in_session(ann, "ann-s1", "sync").code == 0, "ann's sync"
    assert in_session(bob, "bob-s1", "join", "general").code == 0
    r = in_session(bob, "bob-s1", "sync")
    assert r.code == 0, r
    assert in_session(bob, "bob-s1", "open", "--json").code == 0
    for who in (ann, bob):
        r = who("doctor", "--json", "--bundle", who.home / "bundle.json")
        assert r.code == 0, r
        assert json.loads((who.home / "bundle.json").read_text())["report"]["login"]["signed_in"] is True

    # Every kind was handed out, and none is where it should not be.
    assert kinds(backend, start) == PASSWORD_KINDS | {"invitation token", "PKCE verifier"}
    secrets = secrets_of(backend, start)
    secrets[backend.anon_key.encode()] = "anon key"
    found = []
    for who in (ann, bob):
        found += leaks.leaks_in_state_home(who.home / ".korvel", secrets)
        found += leaks.leaks_in_file(who.home / "bundle.json", secrets)
    assert leaks.describe(found, secrets) == ""
    # The search is not looking at nothing: credentials.json holds the sign-in.
    assert leaks.leaks_in_file(bob.home / ".korvel" / "credentials.json", secrets) != []
