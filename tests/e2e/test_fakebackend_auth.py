"""The stand-in's auth service, gateway checks, tables and workspace functions."""

import base64
import hashlib
import secrets
import json
from urllib.parse import parse_qs, urlencode, urlsplit

import pytest

from fakebackend.client import Client


def test_missing_and_wrong_apikey(client):
    a = client.request("GET", "/rest/v1/workspaces", apikey=False)
    assert a.status == 401
    assert a.json()["message"] == "No API key found in request"
    a = client.request("GET", "/rest/v1/workspaces", headers={"apikey": "nope"}, apikey=False)
    assert a.status == 401 and a.json()["message"] == "Invalid API key"


def test_password_grant_and_user(backend, client, user):
    email, password, uid = user
    assert password not in json.dumps(backend.state.users)       # kept only as a salted hash
    a = client.sign_in(email, "wrong")
    assert (a.status, a.json()["error_code"]) == (400, "invalid_credentials")
    a = client.sign_in(email, password)
    body = a.json()
    assert a.status == 200 and body["token_type"] == "bearer" and body["user"]["id"] == uid
    assert body["expires_at"] - body["expires_in"] > 0
    me = client.request("GET", "/auth/v1/user").json()
    assert (me["id"], me["email"]) == (uid, email)


def refresh(client, token):
    return client.request("POST", "/auth/v1/token?grant_type=refresh_token", {"refresh_token": token}, token="")


def test_refresh_tokens_rotate_and_are_single_use(backend, client, user):
    email, password, _ = user
    backend.configure(refresh_token_reuse_interval_s=0)
    first = client.sign_in(email, password).json()["refresh_token"]
    a = refresh(client, first)
    assert a.status == 200 and a.json()["refresh_token"] != first
    again = refresh(client, first)
    assert (again.status, again.json()["error_code"]) == (400, "refresh_token_already_used")
    unknown = refresh(client, "x")
    assert (unknown.status, unknown.json()["error_code"]) == (400, "refresh_token_not_found")


def test_a_spent_refresh_token_is_forgiven_briefly_then_revokes_its_family(backend, client, user):
    email, password, _ = user
    # An interval no run outlasts, and a clock moved past it.
    backend.configure(refresh_token_reuse_interval_s=600)
    first = client.sign_in(email, password).json()["refresh_token"]
    second = refresh(client, first).json()["refresh_token"]
    # Within the reuse interval the spent token gets the family's current one.
    again = refresh(client, first)
    assert again.status == 200 and again.json()["refresh_token"] == second
    # Past it, the reuse revokes every token of the family.
    backend.configure(clock_offset_s=601)
    late = refresh(client, first)
    assert (late.status, late.json()["error_code"]) == (400, "refresh_token_already_used")
    after = refresh(client, second)
    assert (after.status, after.json()["error_code"]) == (400, "refresh_token_not_found")


def test_oauth_error_style(backend, client, user):
    backend.configure(auth_error_style="oauth")
    a = client.sign_in(user[0], "wrong")
    assert a.json() == {"error": "invalid_credentials", "error_description": "Invalid login credentials"}


@pytest.mark.parametrize("case", ["expired", "forged"])
def test_expired_or_forged_token_is_refused(backend, client, user, case):
    grant = backend.sign_in(user[0], lifetime_s=-5 if case == "expired" else None)
    token = grant["access_token"]
    if case == "forged":
        head, body, sig = token.split(".")
        claims = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
        claims["sub"] = "someone-else"
        body = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
        token = ".".join((head, body, sig))
    a = client.request("GET", "/rest/v1/workspaces", token=token)
    assert a.status == 401
    assert a.json()["code"] == ("PGRST303" if case == "expired" else "PGRST301")
    if case == "expired":
        assert 'error_description="JWT expired"' in a.headers["www-authenticate"]
    assert client.request("GET", "/auth/v1/user", token=token).status == 401
    assert client.request("POST", "/rest/v1/rpc/korvel_create_workspace", {"p_name": "x"}, token=token).status == 401


def test_clock_offset_expires_tokens(backend, client, user):
    client.sign_in(user[0], user[1])
    assert client.request("GET", "/rest/v1/workspaces").status == 200
    backend.configure(clock_offset_s=3600)
    assert client.request("GET", "/rest/v1/workspaces").json()["message"] == "JWT expired"


def test_logout_revokes_refresh(client, user):
    grant = client.sign_in(user[0], user[1]).json()
    assert client.request("POST", "/auth/v1/logout?scope=local").status == 204
    a = client.request("POST", "/auth/v1/token?grant_type=refresh_token",
                       {"refresh_token": grant["refresh_token"]}, token="")
    assert a.json()["error_code"] == "refresh_token_not_found"
    assert client.request("GET", "/auth/v1/user").status == 403


def pkce_pair():
    verifier = base64.urlsafe_b64encode(secrets.token_bytes(64)).rstrip(b"=").decode()
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    return verifier, challenge


def test_pkce_authorize_and_exchange(backend, client):
    backend.configure(oauth_email="g.user@example.com")
    verifier, challenge = pkce_pair()
    q = urlencode([("provider", "google"), ("code_challenge", challenge), ("code_challenge_method", "s256"),
                   ("redirect_to", "http://127.0.0.1:41414/callback")])
    a = client.request("GET", "/auth/v1/authorize?" + q, token="", apikey=False)   # a browser sends no key
    assert a.status == 302
    loc = urlsplit(a.headers["location"])
    assert (loc.netloc, loc.path) == ("127.0.0.1:41414", "/callback")
    code = parse_qs(loc.query)["code"][0]
    bad = client.request("POST", "/auth/v1/token?grant_type=pkce", {"auth_code": code, "code_verifier": "x" * 86}, token="")
    assert (bad.status, bad.json()["error_code"]) == (400, "bad_code_verifier")
    ok = client.request("POST", "/auth/v1/token?grant_type=pkce", {"auth_code": code, "code_verifier": verifier}, token="")
    assert ok.status == 200 and ok.json()["user"]["email"] == "g.user@example.com"
    used = client.request("POST", "/auth/v1/token?grant_type=pkce", {"auth_code": code, "code_verifier": verifier}, token="")
    assert (used.status, used.json()["error_code"]) == (404, "flow_state_not_found")


def test_pkce_refusal_redirect(backend, client):
    backend.configure(oauth_error="access_denied", oauth_error_description="The user said no")
    _, challenge = pkce_pair()
    q = urlencode([("provider", "google"), ("code_challenge", challenge), ("code_challenge_method", "s256"),
                   ("redirect_to", "http://127.0.0.1:41414/callback")])
    loc = client.request("GET", "/auth/v1/authorize?" + q, token="").headers["location"]
    assert parse_qs(urlsplit(loc).query) == {"error": ["access_denied"], "error_description": ["The user said no"]}


def test_workspace_create_list_and_visibility(backend, client, user):
    client.sign_in(user[0], user[1])
    a = client.rpc("korvel_create_workspace", p_name="acme")
    row = a.json()[0]
    assert a.status == 200 and row["workspace_id"] and row["general_channel_id"]
    client.rpc("korvel_create_workspace", p_name="beta")
    rows = client.select("workspaces", "select=id,name,created_by,frozen_at,deleting_at,store_bucket_id&order=name.asc").json()
    assert [r["name"] for r in rows] == ["acme", "beta"]
    assert set(rows[0]) == {"id", "name", "created_by", "frozen_at", "deleting_at", "store_bucket_id"}
    chans = client.select("channels", "select=id,name,bucket_id,intent,created_at,archived_at,deleting_at"
                          "&workspace_id=eq.%s&name=eq.general" % row["workspace_id"]).json()
    assert [c["id"] for c in chans] == [row["general_channel_id"]]
    # another user sees nothing of it
    backend.add_user("eve@example.com", "pw")
    eve = Client(backend.url, backend.anon_key)
    eve.sign_in("eve@example.com", "pw")
    assert eve.select("workspaces").json() == []
    denied = eve.rpc("korvel_workspace_members", p_workspace_id=row["workspace_id"])
    assert (denied.status, denied.json()["code"]) == (403, "42501")
    anon = Client(backend.url, backend.anon_key).rpc("korvel_create_workspace", p_name="x")
    assert (anon.status, anon.json()["code"]) == (401, "42501")


def test_unknown_function_and_parameters(client, user):
    client.sign_in(user[0], user[1])
    for name, params in (("korvel_nope", {}), ("korvel_create_workspace", {"p_name": "a", "p_extra": 1})):
        a = client.request("POST", "/rest/v1/rpc/" + name, params)
        assert (a.status, a.json()["code"]) == (404, "PGRST202")


def test_select_embedding_filters_and_errors(backend, client, user):
    client.sign_in(user[0], user[1])
    ws = client.rpc("korvel_create_workspace", p_name="acme").json()[0]
    ch = ws["general_channel_id"]
    j = client.rpc("korvel_join_channel", p_channel_id=ch, p_client="codex", p_transcript_path="/t/a.jsonl",
                   p_vendor_session_id="v1").json()[0]
    rows = client.select("sessions", "select=id,client,vendor_session_id,transcript_path,created_at,"
                         "session_channel_links(linked_at,unlinked_at,channels(id,name,workspace_id))"
                         "&owner_user_id=eq.%s&order=created_at.desc" % user[2]).json()
    assert rows[0]["id"] == j["session_id"]
    assert rows[0]["session_channel_links"][0]["channels"] == {"id": ch, "name": "general", "workspace_id": ws["workspace_id"]}
    links = client.select("session_channel_links", "select=channel_id&session_id=eq.%s&unlinked_at=is.null" % j["session_id"]).json()
    assert links == [{"channel_id": ch}]
    ins = client.select("sessions", "select=id&id=in.(%s,%s)" % (j["session_id"], j["session_id"])).json()
    assert ins == [{"id": j["session_id"]}]
    bad = client.select("sessions", "select=nope")
    assert (bad.status, bad.json()["code"]) == (400, "42703")
    # Refused as well where no row is visible, in an embedding too.
    nobody = Client(backend.url, backend.anon_key)
    for query, code in (("select=nope", "42703"), ("select=id,session_channel_links(nope)", "42703"),
                        ("select=id,nosuch(id)", "PGRST200")):
        a = nobody.select("sessions", query)
        assert (a.status, a.json()["code"]) == (400, code), query
    missing = client.select("nosuch")
    assert (missing.status, missing.json()["code"]) == (404, "PGRST205")

