"""Answers a hostile or broken server gives, run through the built korvel:
endless bodies, tokens that are not tokens, and grants cut off on the way."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from hostile import HostileServer, answer, endless_json
from members import acme_with_bob

BINARY = Path(os.environ.get("KORVEL_BINARY") or Path(__file__).resolve().parents[2] / "build" / "korvel")


@pytest.fixture
def hostile():
    servers = []

    def start(script):
        server = HostileServer(script)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


def store_sign_in(home, expires_in=3600, **fields):
    creds = {"access_token": "tok", "refresh_token": "ref", "expires_at": time.time() + expires_in,
             "user_id": "u1", "email": "ada@example.com"}
    creds.update(fields)
    path = home / ".korvel" / "credentials.json"
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    path.write_text(json.dumps(creds, indent=2))
    path.chmod(0o600)
    return path


# A process's peak resident set starts from its parent's at the fork and
# survives exec, so korvel is started by a small fresh interpreter rather
# than by this (large) test process.
MEASURE = """
import os, subprocess, sys
with open(sys.argv[1], "w") as err:
    proc = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    _, status, usage = os.wait4(proc.pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def run_measured(args, env, cwd, tmp_path):
    """Runs korvel to its end; (exit code, stderr, peak resident KiB)."""
    err_path = tmp_path / "stderr.txt"
    out = subprocess.run([sys.executable, "-c", MEASURE, str(err_path), str(BINARY), *args], env=env,
                         cwd=str(cwd), capture_output=True, text=True, timeout=120, check=True).stdout
    code, peak_kib = map(int, out.split())
    return code, err_path.read_text(), peak_kib


def test_an_endless_answer_ends_at_the_cap_in_bounded_memory(korvel_env, home, hostile, tmp_path):
    server = hostile(lambda conn, request: endless_json(conn))
    store_sign_in(home)
    env = dict(korvel_env, KORVEL_SUPABASE_URL=server.url)
    code, stderr, peak_kib = run_measured(["workspace", "list"], env, home, tmp_path)
    assert (code, stderr) == (1, "korvel: network error: response body larger than 16 MiB\n")
    assert peak_kib < 64 * 1024, "peak resident set %d KiB" % peak_kib
    print("peak resident set against an endless answer: %.1f MiB" % (peak_kib / 1024))


def grant_answer(access, refresh):
    return json.dumps({"access_token": access, "refresh_token": refresh, "token_type": "bearer",
                       "expires_in": 3600, "user": {"id": "u1", "email": "ada@example.com"}})


@pytest.mark.parametrize("access, refresh, text", [
    ("a\r\nX-Injected: 1", "r", "token response had a malformed access_token"),
    ("a", "r\nX-Injected: 1", "token response had a malformed refresh_token"),
    ("", "r", "token response had a malformed access_token"),
    ("a", "", "token response had a malformed refresh_token"),
    ("a\x7f", "r", "token response had a malformed access_token"),
])
def test_tokens_that_cannot_be_headers_are_refused(korvel, home, hostile, access, refresh, text):
    def script(conn, request):
        if request.target.startswith("/auth/v1/token"):
            return answer(conn, 200, grant_answer(access, refresh))
        return answer(conn, 200, '{"id":"u1","email":"ada@example.com"}')

    server = hostile(script)
    r = korvel("login", "--email", "ada@example.com", env={"KORVEL_SUPABASE_URL": server.url,
                                                           "KORVEL_PASSWORD": "pw"})
    assert (r.code, r.stderr) == (1, "korvel: %s\n" % text)
    assert not (home / ".korvel" / "credentials.json").exists()
    assert [req.target for req in server.seen] == ["/auth/v1/token?grant_type=password"]
    assert not any("x-injected" in req.headers for req in server.seen)


@pytest.mark.parametrize("fault", [{"truncate": 20}, {"reset": "response", "after_bytes": 20}])
def test_a_cut_password_grant_is_a_network_fault(korvel, backend, user, home, fault):
    backend.add_fault(path="^/auth/v1/token$", **fault)
    r = korvel("login", "--email", user[0], env={"KORVEL_PASSWORD": user[1]})
    assert r.code == 1
    assert r.stderr.startswith("korvel: network error: "), r
    assert "not JSON" not in r.stderr
    assert not (home / ".korvel" / "credentials.json").exists()


def test_a_cut_refresh_keeps_the_sign_in(korvel, backend, user, home, signed_in):
    path = store_sign_in(home, expires_in=30, access_token=signed_in["access_token"],
                         refresh_token=signed_in["refresh_token"], user_id=user[2])
    before = path.read_text()
    backend.add_fault(path="^/auth/v1/token$", truncate=20)
    r = korvel("workspace", "list")
    assert r.code == 1
    assert r.stderr.startswith("korvel: network error: "), r
    assert "login" not in r.stderr
    assert path.read_text() == before
    # The service spent the token it answered for; used again at once, it
    # is forgiven and the command goes on.
    r = korvel("workspace", "list")
    assert (r.code, r.stdout) == (0, "No workspaces yet. Run `korvel workspace create <name>`.\n"), r


@pytest.mark.parametrize("length,coding", [("99999999999999999999", ""), ("1000", ""),
                                           ("99999999999999999999", "Transfer-Encoding: identity\r\n"),
                                           ("1000", "Transfer-Encoding: identity\r\n")])
def test_a_list_cut_short_of_its_length_is_no_empty_list(korvel, home, hostile, length, coding):
    # A length too large for the client to hold read as none: the close
    # looked like the body's end, and the cut-off answer like a whole "[]".
    # A transfer coding other than chunked leaves the framing to the length.
    def script(conn, request):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n%sContent-Length: %s\r\n\r\n[]"
                     % (coding.encode(), length.encode()))
        return False

    server = hostile(script)
    store_sign_in(home)
    r = korvel("workspace", "list", env={"KORVEL_SUPABASE_URL": server.url})
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr.startswith("korvel: network error: "), r
    assert [req.target.split("?")[0] for req in server.seen] == ["/rest/v1/workspaces"]


TOO_LONG = "99999999999999999999"
LISTINGS = {"workspace list": "^/rest/v1/workspaces$", "sync views": "^/rest/v1/rpc/korvel_channel_views$",
            "sync links": "^/rest/v1/session_channel_links$"}


NOT_ONE_LENGTH = "the answer's Content-Length does not give one plain length"
CUT_SHORT = "the answer's body ended after 2 of the %s bytes its Content-Length gives" % TOO_LONG
CURL_INVALID = "Invalid Content-Length"  # libcurl's own refusal; its wording goes on by version


@pytest.mark.parametrize("listing", LISTINGS)
@pytest.mark.parametrize("lengths, error", [
    (["+" + TOO_LONG], NOT_ONE_LENGTH), ([TOO_LONG + " x"], NOT_ONE_LENGTH), ([TOO_LONG + ", 2"], NOT_ONE_LENGTH),
    ([TOO_LONG + ", " + TOO_LONG], CUT_SHORT), (["2", TOO_LONG], NOT_ONE_LENGTH),
    (["-1"], CURL_INVALID), ([""], CURL_INVALID), (["2, 2"], None),
], ids=lambda v: "|".join(v).replace(TOO_LONG, "N") if isinstance(v, list) else None)
def test_a_list_is_held_to_one_plain_length(korvel, backend, korvel_env, home, listing, lengths, error):
    # libcurl takes a sign, trailing text, a list's first member or the
    # first of two lines, and reads an overflowing length as none: only one
    # plain number, however often given, frames "[]" as the whole answer.
    # error is how the network error begins, None for the whole answer.
    acme = acme_with_bob(backend, korvel_env, home)
    backend.add_fault(path=LISTINGS[listing], status=200, body=[], headers={"Content-Length": lengths},
                      truncate=2)
    r = korvel("workspace", "list") if listing == "workspace list" else korvel(
        "--client", "claude-code", "--session-id", "bob-s1", "--session-file", acme.bob_transcript, "sync")
    if error is None:
        assert r.code == 0, r
    else:
        assert r.code == 1 and r.stderr.startswith("korvel: network error: " + error), r
    assert [f["hits"] for f in backend.faults()] == [1]


def test_a_chunked_list_is_read_whole(korvel, home, hostile):
    # chunked framing is libcurl's to check: a length beside it counts for nothing.
    def script(conn, request):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                     b"Content-Length: 1000\r\n\r\n2\r\n[]\r\n0\r\n\r\n")
        return False

    server = hostile(script)
    store_sign_in(home)
    r = korvel("workspace", "list", env={"KORVEL_SUPABASE_URL": server.url})
    assert (r.code, r.stdout) == (0, "No workspaces yet. Run `korvel workspace create <name>`.\n"), r
