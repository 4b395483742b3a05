"""Fault injection and the request log of the stand-in."""

import http.client
import socket
import threading
import time

import pytest

DATA = bytes(range(256)) * 4


@pytest.fixture
def obj(client, pub):
    a = client.request("POST", "/storage/v1/object/%s/%s" % (pub.bucket, pub.keys[0]), DATA,
                       headers={"Content-Type": "application/octet-stream"})
    assert a.status == 200
    return "/storage/v1/object/%s/%s" % (pub.bucket, pub.keys[0])


def fault(client, **rule):
    a = client.control("POST", "/faults", rule)
    assert a.status == 200, a.body
    return a.json()["id"]


def raw_get(backend, client, path, timeout=5, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", backend.port, timeout=timeout)
    h = {"apikey": backend.anon_key, "Authorization": "Bearer " + client.token}
    h.update(headers or {})
    conn.request("GET", path, headers=h)
    return conn, conn.getresponse()


@pytest.mark.parametrize("status", [429, 503])
def test_status_with_retry_after(client, obj, status):
    fault(client, method="GET", path="/storage/v1/object/", status=status, headers={"Retry-After": "7"},
          body={"statusCode": str(status), "code": "SlowDown", "error": "slow_down", "message": "Slow down"})
    a = client.request("GET", obj)
    assert (a.status, a.headers["retry-after"], a.json()["code"]) == (status, "7", "SlowDown")
    assert client.request("GET", obj).status == 200      # count defaults to 1


def test_count_and_skip(client, obj):
    fault(client, path="^/rest/v1/rpc/korvel_channel_views$", status=503, count=2, skip=1)
    a = client.select("workspaces")
    assert a.status == 200                                  # other paths untouched
    calls = [client.rpc("korvel_channel_views", p_channel_id="x").status for _ in range(4)]
    assert calls[0] != 503 and calls[1:3] == [503, 503] and calls[3] != 503
    rules = client.control("GET", "/faults").json()
    assert rules[0]["hits"] == 2


def test_truncated_body(backend, client, obj):
    fault(client, path=obj, truncate=100)
    conn, resp = raw_get(backend, client, obj)
    with pytest.raises(http.client.IncompleteRead) as ei:
        resp.read()
    assert len(ei.value.partial) == 100 and int(resp.getheader("Content-Length")) == len(DATA)
    conn.close()


def test_corrupted_body_keeps_length(client, obj):
    fault(client, path=obj, corrupt=[0, 10])
    a = client.request("GET", obj)
    assert len(a.body) == len(DATA) and a.body != DATA
    assert [i for i in range(len(DATA)) if a.body[i] != DATA[i]] == [0, 10]


def test_reset_mid_response(backend, client, obj):
    fault(client, path=obj, reset="response", after_bytes=50)
    conn, resp = raw_get(backend, client, obj)
    with pytest.raises((http.client.IncompleteRead, ConnectionResetError)):
        resp.read()
    conn.close()


def test_reset_mid_request(backend, client, pub):
    fault(client, method="POST", path="/storage/v1/object/", reset="request", after_bytes=10)
    conn = http.client.HTTPConnection("127.0.0.1", backend.port, timeout=5)
    with pytest.raises((ConnectionResetError, http.client.RemoteDisconnected, BrokenPipeError)):
        conn.request("POST", "/storage/v1/object/%s/%s" % (pub.bucket, pub.keys[1]), body=b"x" * 200000,
                     headers={"apikey": backend.anon_key, "Authorization": "Bearer " + client.token})
        conn.getresponse().read()
    conn.close()
    log = client.control("GET", "/requests").json()
    assert log[-1]["outcome"] == "reset" and log[-1]["status"] is None


def test_stall_after_head(backend, client, obj):
    fault(client, path=obj, stall_s=120, after_bytes=10)  # the stand-in's stop ends the stall
    conn, resp = raw_get(backend, client, obj, timeout=30)
    assert resp.status == 200
    conn.sock.settimeout(0.5)
    with pytest.raises((socket.timeout, TimeoutError)):
        resp.read()
    conn.close()


def test_a_held_request_is_answered_once_released(client, obj):
    rule = fault(client, path=obj, hold=True, count=0)
    answers = []
    waiting = threading.Thread(target=lambda: answers.append(client.request("GET", obj)))
    waiting.start()
    deadline = time.monotonic() + 30
    while client.control("GET", "/faults").json()[0]["held"] != 1:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert answers == []
    assert client.control("POST", "/faults/release", {"id": rule}).status == 200
    waiting.join(30)
    assert [(a.status, a.body) for a in answers] == [(200, DATA)]
    assert client.control("GET", "/faults").json()[0]["held"] == 0
    assert client.request("GET", obj).body == DATA  # a released rule holds nothing more
    assert client.control("POST", "/faults/release", {"id": rule + 1}).status == 404


def test_delay_then_answer(client, obj):
    fault(client, path=obj, delay_s=0.05)
    assert client.request("GET", obj).body == DATA


def test_changed_etag(client, obj):
    fault(client, path=obj, etag='"changed"')
    assert client.request("GET", obj).headers["etag"] == '"changed"'


def test_request_log_shows_ranges_not_secrets(backend, client, obj):
    client.control("DELETE", "/requests")
    client.request("GET", obj, headers={"Range": "bytes=5-", "If-Range": '"abc"'})
    log = client.control("GET", "/requests").json()
    entry = [e for e in log if e["path"] == obj][-1]
    assert entry["headers"]["range"] == "bytes=5-" and entry["headers"]["if-range"] == '"abc"'
    assert entry["status"] == 200 and entry["bearer"] and entry["apikey"]
    text = str(log)
    assert client.token not in text and backend.anon_key not in text
    client.request("GET", "/rest/v1/workspaces?select=id&apikey=" + backend.anon_key, apikey=False)
    keyed = client.control("GET", "/requests").json()[-1]
    assert keyed["status"] == 200 and keyed["query"] == "select=id&apikey=redacted"
    since = keyed["seq"]
    client.select("workspaces")
    assert [e["path"] for e in client.control("GET", "/requests?since=%d" % since).json()] == ["/rest/v1/workspaces"]


def test_request_log_counts_recorded_events(client, user):
    client.sign_in(user[0], user[1])
    client.control("DELETE", "/requests")
    events = [{"event": "sync_tick", "n": 1}, {"event": "sync_tick", "n": 2}, 7]
    first = client.rpc("korvel_record_events", p_events=events).json()
    again = client.rpc("korvel_record_events", p_events=events[:1]).json()
    assert (first["accepted"], first["refused"], first["reasons"]) == (2, 1, {"not_an_event": 1})
    assert (again["accepted"], again["duplicates"]) == (0, 1)
    client.select("workspaces")
    assert [e.get("p_events") for e in client.control("GET", "/requests").json()] == [3, 1, None]


def test_bad_rule_is_refused(client):
    assert client.control("POST", "/faults", {"path": "x"}).status == 400
    assert client.control("POST", "/faults", {"path": "(", "status": 500}).status == 400


def test_close_without_answer(backend, client, obj):
    fault(client, path=obj, close=True)
    conn = http.client.HTTPConnection("127.0.0.1", backend.port, timeout=5)
    conn.request("GET", obj, headers={"apikey": backend.anon_key})
    with pytest.raises(http.client.RemoteDisconnected):
        conn.getresponse()
    conn.close()


def test_stalled_request_body(backend, client, pub):
    """While the stand-in stops reading, the sender's socket stops draining."""
    # Longer than any pause of the sender here; the stand-in's stop ends it.
    fault(client, method="POST", path="/storage/v1/object/", stall_request_s=60, after_bytes=1000)
    sock = socket.create_connection(("127.0.0.1", backend.port), timeout=0.5)
    body = b"y" * (32 * 1024 * 1024)
    head = ("POST /storage/v1/object/%s/%s HTTP/1.1\r\nHost: x\r\napikey: %s\r\nAuthorization: Bearer %s\r\n"
            "Content-Length: %d\r\n\r\n" % (pub.bucket, pub.keys[1], backend.anon_key, client.token, len(body)))
    sock.sendall(head.encode())
    sent = 0
    with pytest.raises((socket.timeout, TimeoutError)):
        while sent < len(body):
            sent += sock.send(body[sent:sent + 65536])
    assert sent < len(body)
    sock.close()


def test_an_expired_token_stays_expired_at_every_service(client, obj):
    fault(client, path="^/rest/v1/workspaces$", expire_token=True)
    a = client.select("workspaces")
    assert (a.status, a.json()["code"]) == (401, "PGRST303")
    assert 'error_description="JWT expired"' in a.headers["www-authenticate"]
    b = client.request("GET", obj)
    assert (b.json()["statusCode"], b.json()["code"]) == ("403", "InvalidJWT")
    assert client.select("workspaces").status == 401     # the rule is spent, the token stays expired


def test_close_after_the_service_handled_the_request(backend, client, pub):
    path = "/storage/v1/object/%s/%s" % (pub.bucket, pub.keys[1])
    fault(client, method="POST", path=path, close="handled")
    conn = http.client.HTTPConnection("127.0.0.1", backend.port, timeout=5)
    conn.request("POST", path, body=DATA, headers={"apikey": backend.anon_key, "Authorization": "Bearer " + client.token})
    with pytest.raises(http.client.RemoteDisconnected):
        conn.getresponse()
    conn.close()
    assert client.request("GET", path).body == DATA


def test_one_rule_is_removed(client, obj):
    first = fault(client, path=obj, status=503, count=0)
    fault(client, path=obj, status=429, count=0)
    assert client.control("DELETE", "/faults?id=%d" % first).status == 200
    assert [r["status"] for r in client.control("GET", "/faults").json()] == [429]


@pytest.mark.parametrize("ids", [False, True])
def test_a_taint_marks_every_string_of_its_kind(client, obj, ids):
    fault(client, path="^/rest/v1/workspaces$", taint="<t>", taint_ids=ids, count=0)
    rows = client.select("workspaces", "select=id,name,frozen_at,workspace_members(user_id,role)").json()
    ws, member = rows[0], rows[0]["workspace_members"][0]
    # The UUIDs, or every other text; nulls, keys and other paths stay.
    assert (ws["id"].endswith("<t>"), member["user_id"].endswith("<t>")) == (ids, ids)
    assert (ws["name"], member["role"]) == (("acme", "owner") if ids else ("acme<t>", "owner<t>"))
    assert ws["frozen_at"] is None
    assert client.request("GET", obj).body == DATA
