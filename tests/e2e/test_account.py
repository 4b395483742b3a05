"""Signing in and out, whoami, workspaces, token refresh and the service
cooldown, run through the built korvel against the local backend."""

import fcntl
import json
import math
import os
import pty
import resource
import select
import signal
import stat
import subprocess
import termios
import time
from pathlib import Path

import pytest

NOT_LOGGED_IN = "korvel: Not logged in. Run `korvel login` first.\n"


def login(korvel, user, **env):
    r = korvel("login", "--email", user[0], env={"KORVEL_PASSWORD": user[1], **env})
    assert r.code == 0, r
    return r


def creds_path(home):
    return home / ".korvel" / "credentials.json"


def grants(backend, kind):
    return [e for e in backend.requests() if e["path"] == "/auth/v1/token" and e["query"] == "grant_type=" + kind]


def test_password_login_stores_credentials(korvel, backend, user, home):
    r = login(korvel, user)
    assert r.stdout == "Logged in as ada@example.com.\n"
    path = creds_path(home)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    text = path.read_text()
    assert not text.endswith("\n")
    assert list(json.loads(text)) == ["access_token", "refresh_token", "expires_at", "user_id", "email"]
    assert text.startswith('{\n  "access_token": "')
    stored = json.loads(text)
    assert (stored["user_id"], stored["email"]) == (user[2], user[0])
    assert stored["access_token"] not in r.stdout + r.stderr
    grant = grants(backend, "password")
    assert len(grant) == 1 and grant[0]["apikey"] and not grant[0]["bearer"]


def test_login_reopens_parked_publication(korvel, user, home):
    hook_sync = home / ".korvel" / "hook-sync"
    records = {
        "claude-code-blocked": {"last_outcome": "blocked", "pending_unix": 100.0, "retry_count": 3},
        "codex-stalled": {"last_outcome": "error", "pending_unix": 100.0, "reconcile_attempts": 3},
        "codex-fine": {"last_outcome": "synced", "pending_unix": 100.0},
    }
    hook_sync.mkdir(parents=True)
    for name, record in records.items():
        (hook_sync / (name + ".json")).write_text(json.dumps(record))
    r = login(korvel, user)
    assert r.stdout == ("Logged in as ada@example.com.\n"
                        "2 session(s) with blocked or stalled publication will publish at the next turn end "
                        "on this machine.\n")
    text = (hook_sync / "claude-code-blocked.json").read_text()
    assert not text.endswith("\n") and stat.S_IMODE((hook_sync / "claude-code-blocked.json").stat().st_mode) == 0o600
    blocked = json.loads(text)
    assert list(blocked) == ["last_spawn_unix", "last_outcome", "outcome_unix", "pending_unix", "transcript_path",
                             "delayed_until_unix", "retry_count", "published_unix", "reconcile_attempts",
                             "last_reconcile_unix", "work_owed_unix"]
    assert (blocked["last_outcome"], blocked["retry_count"]) == ("unblocked", 0)
    assert blocked["outcome_unix"] > time.time() - 600
    assert json.loads((hook_sync / "codex-stalled.json").read_text())["reconcile_attempts"] == 0
    assert sorted(p.name for p in (hook_sync / "pending").iterdir()) == [
        ".indexed", "claude-code-blocked", "codex-fine", "codex-stalled"]
    assert login(korvel, user).stdout == "Logged in as ada@example.com.\n"


def test_wrong_password_stores_nothing(korvel, user, home):
    r = korvel("login", "--email", user[0], env={"KORVEL_PASSWORD": "nope"})
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr == "korvel: Invalid login credentials (HTTP 400)\n"
    assert not creds_path(home).exists()


def test_prompted_email_is_trimmed(korvel, backend, user):
    r = korvel("login", "--email", "", input="  %s \n" % user[0], env={"KORVEL_PASSWORD": user[1]})
    assert r.code == 0, r
    assert r.stdout == "Email: Logged in as ada@example.com.\n"
    r = korvel("login", "--email", input="\n", env={"KORVEL_PASSWORD": user[1]})
    assert (r.code, r.stderr) == (1, "korvel: An email is required for password login.\n")


def test_password_prompt_on_the_terminal(korvel_env, user, home):
    proc, master, slave, seen = prompt_for_password(korvel_env, user, home)
    os.write(master, user[1].encode() + b"\n")
    out, err = proc.communicate(timeout=60)
    try:
        while select.select([master], [], [], 0.2)[0]:
            seen += os.read(master, 100)
    except OSError:
        pass
    os.close(master)
    os.close(slave)
    assert proc.returncode == 0, err
    assert out == b"Logged in as ada@example.com.\n"
    assert seen.startswith(b"Password: ")
    assert user[1].encode() not in seen


def test_no_terminal_for_the_password(korvel, user):
    r = korvel("login", "--email", user[0])
    assert r.code == 1
    assert r.stderr.startswith("korvel: could not read password: ")


def test_whoami(korvel, backend, user, home):
    r = korvel("whoami")
    assert (r.code, r.stdout, r.stderr) == (2, "", NOT_LOGGED_IN)
    login(korvel, user)
    r = korvel("whoami")
    assert (r.code, r.stdout) == (0, "%s  [%s]\n" % (user[0], user[2]))
    r = korvel("whoami", "--json")
    assert r.stdout == '{\n  "email": "%s",\n  "user_id": "%s"\n}\n' % (user[0], user[2])
    # A stored sign-in without an e-mail asks the user record.
    stored = json.loads(creds_path(home).read_text())
    stored["email"] = ""
    creds_path(home).write_text(json.dumps(stored))
    assert korvel("whoami").stdout == "%s  [%s]\n" % (user[0], user[2])


def test_logout(korvel, backend, user, home):
    login(korvel, user)
    r = korvel("logout")
    assert (r.code, r.stdout) == (0, "Logged out (this device's session is revoked server-side).\n")
    out = [e for e in backend.requests() if e["path"] == "/auth/v1/logout"]
    assert len(out) == 1 and out[0]["query"] == "scope=local" and out[0]["bearer"]
    assert not creds_path(home).exists()
    assert korvel("logout").stdout == "Not logged in.\n"


def test_logout_with_backend_refusing(korvel, backend, user, home):
    login(korvel, user)
    backend.add_fault(path="^/auth/v1/logout$", status=500, body={"message": "down"})
    r = korvel("logout")
    assert (r.code, r.stdout) == (0, "Logged out.\n")
    assert not creds_path(home).exists()


def test_expiring_token_is_refreshed_once(korvel, backend, user, home):
    backend.configure(token_lifetime_s=30)
    login(korvel, user)
    before = json.loads(creds_path(home).read_text())
    backend.configure(token_lifetime_s=3600)
    backend.clear_requests()
    r = korvel("whoami")
    assert r.code == 0, r
    assert len(grants(backend, "refresh_token")) == 1
    after = json.loads(creds_path(home).read_text())
    assert after["access_token"] != before["access_token"]
    assert after["expires_at"] > before["expires_at"] + 1000
    assert stat.S_IMODE(creds_path(home).stat().st_mode) == 0o600


def test_two_processes_refresh_with_one_grant(korvel, korvel_env, backend, user, home):
    backend.configure(token_lifetime_s=30)
    login(korvel, user)
    backend.configure(token_lifetime_s=3600)
    backend.add_fault(path="^/auth/v1/token$", delay_s=1.5, count=0)
    backend.clear_requests()
    binary = Path(os.environ.get("KORVEL_BINARY") or Path(__file__).resolve().parents[2] / "build" / "korvel")
    procs = [subprocess.Popen([str(binary), "whoami"], env=korvel_env, cwd=str(home), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    results = [p.communicate(timeout=60) + (p.returncode,) for p in procs]
    for out, err, code in results:
        assert code == 0, err
        assert out == "%s  [%s]\n" % (user[0], user[2])
    assert len(grants(backend, "refresh_token")) == 1


def test_many_processes_refresh_at_once_without_a_failure(korvel_env, backend, user, home, signed_in):
    # Tokens that live under the refresh margin: every process refreshes,
    # one after another, and grants within one second carry the same
    # access token. A spent refresh token used again is never forgiven here.
    binary = Path(os.environ.get("KORVEL_BINARY") or Path(__file__).resolve().parents[2] / "build" / "korvel")
    # The activation report goes out first, so that no process below signs
    # in again for it.
    assert subprocess.run([str(binary), "whoami"], env=korvel_env, cwd=str(home), capture_output=True).returncode == 0
    backend.configure(token_lifetime_s=30, refresh_token_reuse_interval_s=0)
    grant = backend.sign_in(user[0])
    creds = {"access_token": grant["access_token"], "refresh_token": grant["refresh_token"],
             "expires_at": float(grant["expires_at"]), "user_id": user[2], "email": user[0]}
    creds_path(home).write_text(json.dumps(creds, indent=2))
    procs = [subprocess.Popen([str(binary), "workspace", "list"], env=korvel_env, cwd=str(home),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(20)]
    results = [p.communicate(timeout=120) + (p.returncode,) for p in procs]
    failures = [err for _, err, code in results if code != 0]
    assert failures == []
    assert len(grants(backend, "refresh_token")) == 20
    assert json.loads(creds_path(home).read_text())["refresh_token"] != grant["refresh_token"]


def test_unauthorized_answer_is_refreshed_and_resent(korvel, backend, user):
    login(korvel, user)
    korvel("workspace", "create", "acme")
    backend.configure(clock_offset_s=7200)  # every token issued so far is expired at the backend
    backend.clear_requests()
    r = korvel("workspace", "list")
    assert (r.code, r.stdout) == (0, "acme (current)\n"), r
    seen = [(e["path"], e["status"]) for e in backend.requests()]
    assert seen == [("/rest/v1/workspaces", 401), ("/auth/v1/token", 200), ("/rest/v1/workspaces", 200)]


def test_refresh_refused_asks_for_login(korvel, backend, user, home):
    backend.configure(token_lifetime_s=30)
    login(korvel, user)
    stored = json.loads(creds_path(home).read_text())
    stored["refresh_token"] = "spent"
    creds_path(home).write_text(json.dumps(stored))
    r = korvel("whoami")
    assert r.code == 2
    assert r.stderr == ("korvel: Session expired and refresh failed (Invalid Refresh Token: Refresh Token Not Found "
                        "(HTTP 400)). Run `korvel login` again.\n")


def test_429_starts_a_shared_cooldown(korvel, backend, user, home):
    login(korvel, user)
    backend.add_fault(path="^/rest/v1/workspaces$", status=429, headers={"Retry-After": "120"},
                      body={"message": "Too many requests"})
    before = time.time()
    r = korvel("workspace", "list")
    after = time.time()
    assert (r.code, r.stderr) == (1, "korvel: Too many requests (HTTP 429)\n")
    cooldown = json.loads((home / ".korvel" / "cooldown.json").read_text())
    assert list(cooldown) == ["until_unix", "source", "status", "consecutive", "since_unix"]
    assert (cooldown["source"], cooldown["status"], cooldown["consecutive"]) == ("retry_after", 429, 1)
    # 120 s from the moment of the answer, which lies within the run.
    assert math.floor(before) + 120 <= cooldown["until_unix"] <= math.ceil(after) + 120
    backend.clear_requests()
    r = korvel("workspace", "list")
    assert r.code == 1
    assert r.stderr.startswith("korvel: service cooldown in force until ")
    assert r.stderr.endswith(" (retry_after, HTTP 429); nothing is requested before then\n")
    assert backend.requests() == []


def test_503_needs_retry_after_for_a_cooldown(korvel, backend, user, home):
    login(korvel, user)
    backend.add_fault(path="^/rest/v1/workspaces$", status=503, body={"message": "maintenance"})
    r = korvel("workspace", "list")
    assert (r.code, r.stderr) == (1, "korvel: maintenance (HTTP 503)\n")
    assert not (home / ".korvel" / "cooldown.json").exists()
    backend.add_fault(path="^/rest/v1/workspaces$", status=503, headers={"Retry-After": "60"},
                      body={"message": "maintenance"})
    korvel("workspace", "list")
    backend.clear_requests()
    r = korvel("whoami")  # needs no request: not refused
    assert r.code == 0
    r = korvel("workspace", "create", "x")
    assert r.stderr.endswith(" (retry_after, HTTP 503); nothing is requested before then\n")
    assert backend.requests() == []


def test_workspaces(korvel, backend, user, home):
    r = korvel("workspace", "list")
    assert (r.code, r.stderr) == (2, NOT_LOGGED_IN)
    login(korvel, user)
    assert korvel("workspace", "list").stdout == "No workspaces yet. Run `korvel workspace create <name>`.\n"
    assert korvel("workspace", "list", "--json").stdout == "[]\n"
    r = korvel("workspace", "create", "acme")
    assert (r.code, r.stdout) == (0, "Created workspace 'acme' with a #general channel.\n")
    assert korvel("workspace", "list").stdout == "acme (current)\n"
    created = json.loads(korvel("workspace", "create", "beta", "--json").stdout)
    assert created["workspace"]["name"] == "beta" and created["general_channel_id"]
    assert korvel("workspace", "list").stdout == "acme\nbeta\n"

    r = korvel("workspace", "use", "acme")
    assert (r.code, r.stdout) == (0, "Default workspace set to 'acme'.\n")
    config = json.loads((home / ".korvel" / "config.json").read_text())
    rows = json.loads(korvel("workspace", "list", "--json").stdout)
    acme = rows[0]
    assert config == {"default_workspace_id": acme["id"], "default_workspace_name": "acme"}
    assert stat.S_IMODE((home / ".korvel" / "config.json").stat().st_mode) == 0o600
    assert [(w["name"], w["current"], w["default"]) for w in rows] == [("acme", True, True), ("beta", False, False)]
    assert korvel("workspace", "list").stdout == "acme (current)\nbeta\n"
    assert json.loads(korvel("workspace", "use", created["workspace"]["id"], "--json").stdout) == created["workspace"]

    r = korvel("workspace", "use", "Acme")
    assert (r.code, r.stderr) == (1, "korvel: You are not a member of a workspace named 'Acme'.\n")

    assert korvel("workspace", "use", "--none").stdout == (
        "Default workspace cleared; commands ask you to name one when you belong to several.\n")
    assert korvel("workspace", "use", "--none").stdout == "No default workspace was set.\n"
    assert korvel("workspace", "use", "--none", "--json").stdout == '{\n  "cleared": false\n}\n'
    assert korvel("workspace", "list").stdout == "acme\nbeta\n"


def test_use_none_works_signed_out(korvel, home):
    r = korvel("workspace", "use", "--none")
    assert (r.code, r.stdout) == (0, "No default workspace was set.\n")


def test_use_keeps_other_config_keys(korvel, user, home):
    login(korvel, user)
    korvel("workspace", "create", "acme")
    (home / ".korvel" / "config.json").write_text('{"other": [1, 2]}')
    korvel("workspace", "use", "acme")
    config = json.loads((home / ".korvel" / "config.json").read_text())
    assert config["other"] == [1, 2] and config["default_workspace_name"] == "acme"
    (home / ".korvel" / "config.json").write_text("not json")
    korvel("workspace", "use", "acme")
    assert set(json.loads((home / ".korvel" / "config.json").read_text())) == {
        "default_workspace_id", "default_workspace_name"}


# Terminal controls (C0 but tab, DEL, C1) and bidi controls in text that
# others wrote, and what text mode shows for each.
HOSTILE = "a\x1b[2J\tb\x7f\x85c\u202ed\u2066e\u061c"
SHOWN = "a\ufffd[2J\tb\ufffd\ufffdc\ufffdd\ufffde\ufffd"


def test_text_from_others_reaches_the_terminal_cleaned(korvel, backend):
    email = HOSTILE + "@example.com"
    uid = backend.add_user(email, "pw")
    r = korvel("login", "--email", email, env={"KORVEL_PASSWORD": "pw"})
    assert (r.code, r.stdout) == (0, "Logged in as %s@example.com.\n" % SHOWN), r
    assert korvel("whoami").stdout == "%s@example.com  [%s]\n" % (SHOWN, uid)
    assert json.loads(korvel("whoami", "--json").stdout)["email"] == email

    assert korvel("workspace", "create", HOSTILE).code == 0
    assert korvel("workspace", "list").stdout == SHOWN + " (current)\n"
    assert json.loads(korvel("workspace", "list", "--json").stdout)[0]["name"] == HOSTILE
    assert korvel("workspace", "use", HOSTILE).stdout == "Default workspace set to '%s'.\n" % SHOWN

    backend.add_fault(path="^/rest/v1/workspaces$", status=400, body={"message": HOSTILE})
    r = korvel("workspace", "list")
    assert (r.code, r.stderr) == (1, "korvel: %s (HTTP 400)\n" % SHOWN)


def prompt_for_password(korvel_env, user, home):
    """korvel login at its password prompt, echo off, on a terminal of its
    own: (process, the terminal's master side, its slave side, what the
    terminal showed so far)."""
    binary = Path(os.environ.get("KORVEL_BINARY") or Path(__file__).resolve().parents[2] / "build" / "korvel")
    master, slave = pty.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT leaves no core file
        # As at a terminal: a run started in the background inherits both ignored.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)

    proc = subprocess.Popen([str(binary), "login", "--email", user[0]], env=korvel_env, cwd=str(home),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=own_terminal, pass_fds=(slave,))
    seen = b""
    deadline = time.time() + 20
    while b"Password: " not in seen and time.time() < deadline:
        if select.select([master], [], [], 0.2)[0]:
            seen += os.read(master, 100)
    # The prompt is written before echo goes off: wait until it is off.
    while termios.tcgetattr(slave)[3] & termios.ECHO and time.time() < deadline:
        time.sleep(0.05)
    return proc, master, slave, seen


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm", "ctrl-backslash"])
def test_signal_at_the_password_prompt_restores_echo(korvel_env, user, home, how):
    proc, master, slave, _ = prompt_for_password(korvel_env, user, home)
    try:
        assert not termios.tcgetattr(slave)[3] & termios.ECHO
        if how == "sigterm":
            proc.send_signal(signal.SIGTERM)
        else:
            os.write(master, b"\x03" if how == "ctrl-c" else b"\x1c")
        proc.communicate(timeout=60)
        expected = {"ctrl-c": signal.SIGINT, "sigterm": signal.SIGTERM, "ctrl-backslash": signal.SIGQUIT}[how]
        assert proc.returncode == -expected
        assert termios.tcgetattr(slave)[3] & termios.ECHO
    finally:
        proc.kill()
        os.close(master)
        os.close(slave)
