"""The stand-in's storage object API and store functions."""

import hashlib

import pytest


def post(client, bucket, key, data, **headers):
    return client.request("POST", "/storage/v1/object/%s/%s" % (bucket, key), data,
                          headers=dict({"Content-Type": "application/octet-stream"}, **headers))


def segment(name, data):
    return {"name": name[len("sessions/"):], "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def commit(client, pub, segs, total, generation=None, if_absent=False):
    return client.rpc("korvel_store_commit", p_workspace_id=pub.ws, p_session_id=pub.session,
                      p_generation=generation or pub.res["generation"], p_segments=segs, p_total_size=total,
                      p_total_sha256=hashlib.sha256(b"x").hexdigest(), p_if_absent=if_absent, p_protocol=2)


def test_post_rules(client, pub):
    assert post(client, pub.bucket, pub.keys[0], b"hello").status == 200
    again = post(client, pub.bucket, pub.keys[0], b"hello")
    assert again.status == 400 and again.json() == {"statusCode": "409", "code": "KeyAlreadyExists",
                                                    "error": "Duplicate", "message": "The resource already exists"}
    outside = post(client, pub.bucket, "sessions/%s.g%08d.s%08d" % (pub.session, 7, 1), b"x")
    assert outside.status == 400 and outside.json()["statusCode"] == "403"
    client.rpc("korvel_store_release", p_workspace_id=pub.ws, p_session_id=pub.session,
               p_reservation_id=pub.res["reservation_id"], p_protocol=2)
    closed = post(client, pub.bucket, pub.keys[1], b"x")
    assert closed.json()["statusCode"] == "403"


def test_real_status_setting(backend, client, pub):
    backend.configure(storage_real_status=True)
    a = client.request("GET", "/storage/v1/object/%s/sessions/none" % pub.bucket)
    assert a.status == 404 and a.json()["code"] == "NoSuchKey"


@pytest.mark.parametrize("headers, status, body, content_range", [
    ({}, 200, b"0123456789", None),
    ({"Range": "bytes=4-"}, 206, b"456789", "bytes 4-9/10"),
    ({"Range": "bytes=0-"}, 206, b"0123456789", "bytes 0-9/10"),
    ({"Range": "bytes=2-3"}, 206, b"23", "bytes 2-3/10"),
    ({"Range": "bytes=4-", "If-Range": '"%s"' % hashlib.md5(b"0123456789").hexdigest()}, 206, b"456789", "bytes 4-9/10"),
    ({"Range": "bytes=4-", "If-Range": '"0000"'}, 200, b"0123456789", None),
    ({"Range": "bytes=10-"}, 400, None, None),
])
def test_ranged_get(client, pub, headers, status, body, content_range):
    post(client, pub.bucket, pub.keys[0], b"0123456789")
    a = client.request("GET", "/storage/v1/object/%s/%s" % (pub.bucket, pub.keys[0]), headers=headers)
    assert a.status == status
    if body is not None:
        assert a.body == body
        assert a.headers["etag"] == '"%s"' % hashlib.md5(b"0123456789").hexdigest()
    assert a.headers.get("content-range") == content_range


@pytest.mark.parametrize("real_status", [False, True])
def test_unsatisfiable_range_is_invalid_range(backend, client, pub, real_status):
    backend.configure(storage_real_status=real_status)
    post(client, pub.bucket, pub.keys[0], b"0123456789")
    a = client.request("GET", "/storage/v1/object/%s/%s" % (pub.bucket, pub.keys[0]), headers={"Range": "bytes=10-"})
    assert a.status == 400
    assert a.json() == {"statusCode": "400", "code": "InvalidRange", "error": "InvalidRange",
                        "message": "invalid range provided"}


def test_get_refusals(backend, client, pub):
    missing = client.request("GET", "/storage/v1/object/%s/sessions/nothing" % pub.bucket)
    assert missing.status == 400 and missing.json()["statusCode"] == "404" and missing.json()["code"] == "NoSuchKey"
    nob = client.request("GET", "/storage/v1/object/nobucket/k")
    assert nob.json()["code"] == "NoSuchBucket"
    expired = backend.sign_in("ada@example.com", lifetime_s=-1)["access_token"]
    a = client.request("GET", "/storage/v1/object/%s/%s" % (pub.bucket, pub.keys[0]), token=expired)
    assert a.json()["statusCode"] == "403"


def test_commit_checks_uploaded_segments(client, pub):
    data = b"segment bytes"
    seg = segment(pub.keys[0], data)
    a = commit(client, pub, [seg], len(data))
    assert a.status == 400 and a.json()["code"] == "PL003"
    post(client, pub.bucket, pub.keys[0], data)
    wrong = dict(seg, size=len(data) + 1)
    a = commit(client, pub, [wrong], len(data) + 1)
    assert a.json()["code"] == "PL003" and "stated size" in a.json()["message"]
    ok = commit(client, pub, [seg], len(data)).json()
    assert len(ok["layout_sha256"]) == 64 and ok["committed_us"] > 0 and ok["generation"] == 1
    lay = client.rpc("korvel_store_layout", p_workspace_id=pub.ws, p_session_id=pub.session).json()
    assert lay["segments"] == [seg] and lay["layout_sha256"] == ok["layout_sha256"]
    views = client.rpc("korvel_channel_views", p_channel_id=pub.channel).json()
    assert [(v["session_id"], v["following"], v["generation"]) for v in views] == [(pub.session, True, 1)]
    # the reservation is spent: a second commit of the same generation conflicts
    assert commit(client, pub, [seg], len(data)).json()["code"] == "PL002"


def test_commit_refuses_segments_above_cap(backend, client, pub):
    backend.configure(store_cap_bytes=4)
    res = client.rpc("korvel_store_reserve", p_workspace_id=pub.ws, p_session_id=pub.session, p_segments=1,
                     p_extends=None, p_protocol=2).json()
    assert res["cap_bytes"] == 4
    for data, code in ((b"12345", "PL003"), (b"1234", None)):
        post(client, pub.bucket, pub.keys[0], data, **{"x-upsert": "true"})
        a = commit(client, pub, [segment(pub.keys[0], data)], len(data))
        assert a.json().get("code") == code, a.json()


def test_extension_and_generation_conflict(backend, client, pub):
    d1, d2 = b"first", b"second"
    post(client, pub.bucket, pub.keys[0], d1)
    s1 = segment(pub.keys[0], d1)
    commit(client, pub, [s1], len(d1))
    ext = client.rpc("korvel_store_reserve", p_workspace_id=pub.ws, p_session_id=pub.session, p_segments=1,
                     p_extends=1, p_protocol=2).json()
    assert (ext["kind"], ext["generation"], ext["first_sequence"]) == ("extension", 1, 3)
    stale = client.rpc("korvel_store_reserve", p_workspace_id=pub.ws, p_session_id=pub.session, p_segments=1,
                       p_extends=7, p_protocol=2)
    assert stale.json()["code"] == "PL002"
    key = "sessions/%s.g00000001.s00000003" % pub.session
    post(client, pub.bucket, key, d2)
    s2 = segment(key, d2)
    dropped = client.rpc("korvel_store_commit", p_workspace_id=pub.ws, p_session_id=pub.session, p_generation=1,
                         p_segments=[s2], p_total_size=len(d2), p_total_sha256="0" * 64, p_if_absent=False, p_protocol=2)
    assert dropped.json()["code"] == "PL003"
    ok = client.rpc("korvel_store_commit", p_workspace_id=pub.ws, p_session_id=pub.session, p_generation=1,
                    p_segments=[s1, s2], p_total_size=len(d1 + d2), p_total_sha256="0" * 64, p_if_absent=False,
                    p_protocol=2).json()
    assert ok["generation"] == 1 and not ok["superseded"]
    views = client.rpc("korvel_channel_views", p_channel_id=pub.channel).json()
    assert [r["generation"] for r in views[0]["retained"]] == [1]
    old = client.rpc("korvel_store_reserve", p_workspace_id=pub.ws, p_session_id=pub.session, p_segments=0,
                     p_extends=None, p_protocol=1)
    assert (old.status, old.json()["code"]) == (400, "PL001")


def test_reclaim_and_delete(backend, client, pub):
    d1 = b"old generation"
    post(client, pub.bucket, pub.keys[0], d1)
    commit(client, pub, [segment(pub.keys[0], d1)], len(d1))
    res = client.rpc("korvel_store_reserve", p_workspace_id=pub.ws, p_session_id=pub.session, p_segments=1,
                     p_extends=None, p_protocol=2).json()
    key2 = "sessions/%s.g%08d.s%08d" % (pub.session, res["generation"], res["first_sequence"])
    post(client, pub.bucket, key2, b"new")
    commit(client, pub, [segment(key2, b"new")], 3, generation=res["generation"])
    page = client.rpc("korvel_store_reclaimable", p_workspace_id=pub.ws, p_session_id=pub.session, p_protocol=2).json()
    assert page["keys"] == [] and page["next_eligible_unix"] > 0
    held = client.request("DELETE", "/storage/v1/object/%s/%s" % (pub.bucket, pub.keys[0]))
    assert held.json()["statusCode"] == "403"
    backend.configure(clock_offset_s=7200)
    client.token = backend.sign_in("ada@example.com")["access_token"]
    page = client.rpc("korvel_store_reclaimable", p_workspace_id=pub.ws, p_session_id=pub.session, p_protocol=2).json()
    assert page == {"keys": [pub.keys[0]], "more": False, "next_eligible_unix": 0}
    assert client.request("DELETE", "/storage/v1/object/%s/%s" % (pub.bucket, pub.keys[0])).status == 200
    gone = client.request("DELETE", "/storage/v1/object/%s/%s" % (pub.bucket, pub.keys[0]))
    assert gone.json()["statusCode"] == "404"


def test_workspace_delete_flow(client, pub):
    post(client, pub.bucket, pub.keys[0], b"abc")
    d = client.rpc("korvel_delete_workspace", p_workspace_id=pub.ws).json()[0]
    assert d["started"] and [c["name"] for c in d["channels"]] == ["general"]
    rem = client.rpc("korvel_store_remaining", p_workspace_id=pub.ws).json()
    assert rem == {"bucket_id": pub.bucket, "keys": [pub.keys[0]], "more": False}
    # "prefixes" are exact names: a leading part of a key deletes nothing
    part = client.request("DELETE", "/storage/v1/object/%s" % pub.bucket, {"prefixes": ["sessions/"]})
    assert part.status == 200 and part.json() == []
    deleted = client.request("DELETE", "/storage/v1/object/%s" % pub.bucket, {"prefixes": rem["keys"]}).json()
    assert [o["name"] for o in deleted] == rem["keys"]
    assert client.rpc("korvel_purge_workspace", p_workspace_id=pub.ws).json() == [{"purged": True, "already": False}]
    assert client.select("workspaces").json() == []
    assert client.rpc("korvel_channel_fate", p_channel_id=pub.channel).json() == "purged"


def test_invitations_and_edge_function(backend, client, pub):
    link = client.rpc("korvel_create_invitation", p_workspace_id=pub.ws, p_email=None).json()[0]
    mail = client.request("POST", "/functions/v1/invite-email", {"email": "bob@example.com", "workspace_id": pub.ws})
    assert mail.status == 200 and mail.json()["status"] == "sent"
    assert [m["to"] for m in backend.dump()["mails"]] == ["bob@example.com"]
    backend.add_user("bob@example.com", "pw")
    from fakebackend.client import Client
    bob = Client(backend.url, backend.anon_key)
    bob.sign_in("bob@example.com", "pw")
    red = bob.rpc("korvel_redeem_invitation", p_token=link["token"]).json()[0]
    assert red["workspace_id"] == pub.ws
    rows = client.select("workspace_invitations", "select=id,invited_email,created_by,created_at,expires_at,"
                         "redeemed_at,revoked_at&workspace_id=eq.%s&order=created_at.desc" % pub.ws).json()
    assert len(rows) == 2 and "token_sha256" not in rows[0]
    members = client.rpc("korvel_workspace_members", p_workspace_id=pub.ws).json()
    assert [(m["email"], m["owner"]) for m in members] == [("ada@example.com", True), ("bob@example.com", False)]
    backend.configure(invite_email_status="not_sent")
    ns = client.request("POST", "/functions/v1/invite-email", {"email": "c@example.com", "workspace_id": pub.ws}).json()
    assert ns["status"] == "not_sent" and "?t=" in ns["accept_url"]
