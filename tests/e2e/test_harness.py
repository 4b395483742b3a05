"""The harness itself: the korvel runner, its environment, and plain HTTP
behaviour of the stand-in (keep-alive, chunked bodies)."""

import http.client
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from fakebackend.processes import end_processes_under, processes_under


def test_runner_environment(korvel, korvel_env, backend, home):
    assert korvel_env["KORVEL_SUPABASE_URL"] == backend.url
    assert korvel_env["KORVEL_ANON_KEY"] == backend.anon_key
    assert korvel_env["KORVEL_HOME"].startswith(str(home)) and korvel_env["HOME"] == str(home)
    run = korvel("--version")
    assert run.code == 0 and run.stdout.startswith("korvel ")


def test_keep_alive_and_chunked_body(backend, client, user):
    client.sign_in(user[0], user[1])
    conn = http.client.HTTPConnection("127.0.0.1", backend.port, timeout=10)
    headers = {"apikey": backend.anon_key, "Authorization": "Bearer " + client.token,
               "Content-Type": "application/json"}
    for name in ("one", "two"):
        body = iter([b'{"p_na', b'me": "%s"}' % name.encode()])
        conn.request("POST", "/rest/v1/rpc/korvel_create_workspace", body=body, headers=headers,
                     encode_chunked=True)
        resp = conn.getresponse()
        assert resp.status == 200, resp.read()
        resp.read()
    sock = conn.sock
    conn.request("GET", "/rest/v1/workspaces?select=name&order=name.desc", headers=headers)
    resp = conn.getresponse()
    assert conn.sock is sock                       # the same connection served all three
    assert [r["name"] for r in json.loads(resp.read())] == ["two", "one"]
    conn.close()


def test_audit_rows(client, user):
    client.sign_in(user[0], user[1])
    ws = client.rpc("korvel_create_workspace", p_name="acme").json()[0]
    rows = client.select("korvel_audit", "select=id,at,actor,action,target_kind,target_id,workspace_id,detail"
                         "&order=at.desc&limit=1&workspace_id=eq.%s" % ws["workspace_id"]).json()
    assert len(rows) == 1 and rows[0]["actor"] == user[2] and rows[0]["action"] == "channel.create"


def test_signed_in_fixture(signed_in, korvel_env, client):
    path = os.path.join(korvel_env["KORVEL_HOME"], "credentials.json")
    creds = json.loads(open(path).read())
    assert list(creds) == ["access_token", "refresh_token", "expires_at", "user_id", "email"]
    assert oct(os.stat(path).st_mode & 0o777) == "0o600"
    assert client.request("GET", "/auth/v1/user", token=creds["access_token"]).json()["email"] == creds["email"]



def test_detached_children_end_with_their_directory(tmp_path):
    # A detached child of a korvel run under tmp_path, leading its own group
    # with a member whose HOME is elsewhere; and a process of a look-alike
    # directory beside it.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path / "home")}
    leader = subprocess.Popen(["sh", "-c", "env HOME=/nowhere sleep 300 & echo $!; exec sleep 300"], env=env,
                              stdout=subprocess.PIPE, process_group=0)
    member = int(leader.stdout.readline())
    other = subprocess.Popen(["sleep", "300"], env=dict(env, HOME=str(tmp_path) + "-other"))
    try:
        # Until the member has exec'd it is still the shell, with the leader's HOME.
        assert wait_until(lambda: command_line(member).startswith(b"sleep"))
        assert processes_under(tmp_path) == [leader.pid]
        end_processes_under(tmp_path)
        assert leader.wait(timeout=10) == -signal.SIGKILL
        assert wait_until(lambda: not alive(member))
        assert other.poll() is None
    finally:
        other.kill()
        other.wait()
        leader.stdout.close()


# Starts the standalone stand-in the way the demo does, says its pid, and
# waits to be killed.
STARTER = """
import subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from fakebackend.processes import tied_to_starter
proc = subprocess.Popen([sys.executable, sys.argv[1] + "/fakebackend", "--port", "0"], stdout=subprocess.PIPE,
                        preexec_fn=tied_to_starter())
proc.stdout.readline()
print(proc.pid, flush=True)
time.sleep(300)
"""


def test_stand_in_ends_with_its_starter():
    tests = Path(__file__).resolve().parents[1]
    starter = subprocess.Popen([sys.executable, "-c", STARTER, str(tests)], stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
    stand_in = None
    try:
        stand_in = int(starter.stdout.readline())
        assert alive(stand_in)
        starter.kill()
        starter.wait(timeout=10)
        assert wait_until(lambda: not alive(stand_in)), "the stand-in outlived its starter"
    finally:
        starter.kill()
        starter.wait()
        starter.stdout.close()
        if stand_in is not None and alive(stand_in):
            os.kill(stand_in, signal.SIGKILL)


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def alive(pid):
    """The process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(predicate, patience=10.0):
    deadline = time.monotonic() + patience
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()
