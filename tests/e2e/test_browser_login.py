"""`korvel login` through the browser: PKCE against the authorize endpoint
and the loopback callback on 127.0.0.1:41414, with a stand-in browser.
Every test here holds the sign-in port, so they run one at a time."""

import json
import os
import socket
import stat
import subprocess
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

OAUTH_EMAIL = "oauth.user@example.com"
REDIRECT = "http://127.0.0.1:41414/callback"
BIND_ERROR = ("korvel: Cannot bind 127.0.0.1:41414 for the sign-in callback (Address already in use (os error 98)). "
              "Close whatever is using the port, or use `korvel login --email` instead.\n")
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def creds(home):
    return home / ".korvel" / "credentials.json"


def instructions(stdout):
    """The three printed lines and the authorize URL they carry."""
    lines = stdout.splitlines()
    assert lines[:2] == ["Opening your browser to sign in...", "If it does not open, visit:"], stdout
    assert lines[2].startswith("  ")
    return lines[2][2:], lines[3:]


def check_authorize_url(url, backend):
    base, query = url.split("?", 1)
    assert base == backend.url + "/auth/v1/authorize"
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    assert [k for k, _ in pairs] == ["provider", "code_challenge", "code_challenge_method", "redirect_to"]
    values = dict(pairs)
    assert (values["provider"], values["code_challenge_method"], values["redirect_to"]) == ("google", "s256",
                                                                                           REDIRECT)
    assert len(values["code_challenge"]) == 43
    assert query.endswith("&redirect_to=http%3A%2F%2F127.0.0.1%3A41414%2Fcallback")


def test_browser_login_stores_credentials(korvel, korvel_env, backend, browser, home):
    korvel_env["FAKE_BROWSER_FIRST"] = "/favicon.ico"
    r = korvel("login")
    assert r.code == 0, r
    url, rest = instructions(r.stdout)
    check_authorize_url(url, backend)
    assert rest == ["Logged in as %s." % OAUTH_EMAIL]
    assert r.stderr == ""

    stored = json.loads(creds(home).read_text())
    assert list(stored) == ["access_token", "refresh_token", "expires_at", "user_id", "email"]
    assert (stored["email"], stored["user_id"]) == (OAUTH_EMAIL, backend.state.user_by_email(OAUTH_EMAIL)["id"])
    assert stat.S_IMODE(creds(home).stat().st_mode) == 0o600

    seen = browser.log()
    assert seen["argv"] == [url]
    assert seen["first_status"] == 404  # the icon request was turned away and the wait went on
    assert seen["status"] == 200 and seen["final_url"].startswith(REDIRECT + "?code=")
    assert seen["page"] == ("<html><body><p>Korvel sign-in complete \u2014 you can close this tab and return to "
                            "the terminal.</p></body></html>")

    grants = [e for e in backend.requests() if e["path"] == "/auth/v1/token"]
    assert [g["query"] for g in grants] == ["grant_type=pkce"]
    assert not grants[0]["bearer"]
    assert korvel("whoami").stdout == "%s  [%s]\n" % (OAUTH_EMAIL, stored["user_id"])


def test_browser_variable_names_the_opener(korvel, korvel_env, browser, tmp_path):
    marker = tmp_path / "xdg-open-ran"
    browser.script.rename(browser.script.with_name("fake-browser"))
    opener = browser.script.with_name("fake-browser")
    browser.script.write_text("#!/bin/sh\ntouch '%s'\nexit 1\n" % marker)
    browser.script.chmod(0o755)
    korvel_env["BROWSER"] = str(opener)
    r = korvel("login")
    assert r.code == 0, r
    assert browser.log()["argv"] == [instructions(r.stdout)[0]]
    assert not marker.exists()


def test_without_an_opener_the_printed_url_is_the_way_in(korvel_env, backend, home, tmp_path, sign_in_port):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    env = dict(korvel_env, PATH=str(empty), BROWSER=str(tmp_path / "no-such-browser"))
    binary = Path(os.environ.get("KORVEL_BINARY") or Path(__file__).resolve().parents[2] / "build" / "korvel")
    proc = subprocess.Popen([str(binary), "login"], env=env, cwd=str(home), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        head = [proc.stdout.readline() for _ in range(3)]
        url, _ = instructions("".join(head))
        check_authorize_url(url, backend)
        # Other paths, a trailing slash or another letter case are turned away.
        for path in ("/favicon.ico", "/callback/", "/Callback?code=x"):
            try:
                DIRECT.open("http://127.0.0.1:41414" + path, timeout=30)
                raise AssertionError("answered " + path)
            except urllib.error.HTTPError as e:
                assert e.code == 404 and e.read() == b""
        page = DIRECT.open(url, timeout=60).read().decode()
        assert "sign-in complete" in page
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert (proc.returncode, out, err) == (0, "Logged in as %s.\n" % OAUTH_EMAIL, "")
    assert json.loads(creds(home).read_text())["email"] == OAUTH_EMAIL


def test_port_in_use_fails_before_printing(korvel, signed_in, home, sign_in_port):
    before = creds(home).read_text()
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", sign_in_port))
        holder.listen(1)
        r = korvel("login")
    assert (r.code, r.stdout, r.stderr) == (1, "", BIND_ERROR)
    assert creds(home).read_text() == before


def test_refused_sign_in(korvel, backend, browser, home):
    backend.configure(oauth_error="access_denied", oauth_error_description="The user denied access")
    r = korvel("login")
    assert (r.code, r.stderr) == (1, "korvel: Sign-in was refused: The user denied access\n")
    instructions(r.stdout)
    assert len(r.stdout.splitlines()) == 3
    assert "sign-in failed" in browser.log()["page"]
    assert not creds(home).exists()
    assert not [e for e in backend.requests() if e["path"] == "/auth/v1/token"]


def test_refusal_reason_reaches_the_terminal_cleaned(korvel, backend, browser):
    # Any page or local process can send the callback whatever it likes.
    backend.configure(oauth_error="access_denied",
                      oauth_error_description="no\x1b]0;owned\x07 way\u202e\nkorvel: Logged in as x.")
    r = korvel("login")
    assert (r.code, r.stderr) == (
        1, "korvel: Sign-in was refused: no\ufffd]0;owned\ufffd way\ufffd\ufffdkorvel: Logged in as x.\n")


def test_failed_code_exchange(korvel, backend, browser, home):
    backend.configure(flow_lifetime_s=-1)  # every code has expired when it is exchanged
    r = korvel("login")
    assert (r.code, r.stderr) == (1, "korvel: invalid flow state, flow state has expired (HTTP 422)\n")
    assert "sign-in complete" in browser.log()["page"]  # the page does not wait for the exchange
    assert not creds(home).exists()
