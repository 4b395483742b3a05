"""Inviting teammates (by e-mail, by link), listing and revoking
invitations, and redeeming them with `workspace join` and `accept`, run
through the built korvel against the local backend."""

import json
import os
import pty
import re
import select
import subprocess
from pathlib import Path

import pytest

BINARY = Path(os.environ.get("KORVEL_BINARY") or Path(__file__).resolve().parents[2] / "build" / "korvel")
LINK_REFUSED = (
    "korvel: `korvel invite --link` requires a plain interactive terminal: the accept URL it prints is a single-use "
    "credential, so it is refused inside an LLM session or when stdout is captured (piped, redirected, or otherwise "
    "not a TTY), where the URL could be recorded. Run it yourself in a plain terminal, or use `korvel invite "
    "<email>` so Korvel emails the link out of band from an LLM session.\n")
WARNING = (
    "korvel: warning — the accept URL below is a single-use credential; anyone who obtains it can join the "
    "workspace. Share it only through a trusted channel, or prefer `korvel invite <email>` so Korvel delivers it "
    "out of band.\n")
NO_TOKEN = ("korvel: That accept URL has no invitation token (`?t=…`). Use the exact link from your "
            "invitation.\n")
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


@pytest.fixture
def ann(person):
    """ann, signed in, owns workspace acme."""
    run = person("ann")
    assert run("workspace", "create", "acme").code == 0
    return run


def mails(backend, to):
    return [m for m in backend.state.mails if m["to"] == to]


def token_of(url):
    return url.split("?t=", 1)[1]


def rpc_calls(backend, name):
    return [e for e in backend.requests() if e["path"] == "/rest/v1/rpc/" + name]


def terminal(runner, *args):
    """Runs korvel as the person with standard output on a pseudo-terminal:
    (exit code, what the terminal showed, standard error)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(BINARY), *args], env=runner.full_env(), cwd=str(runner.home), stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    shown = b""
    while True:
        if select.select([master], [], [], 60)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the other side closed
                break
            if not chunk:
                break
            shown += chunk
        else:
            break
    err = proc.communicate(timeout=60)[1]
    os.close(master)
    return proc.returncode, shown.decode().replace("\r\n", "\n"), err.decode()


def test_invite_by_email_then_join_with_the_mailed_token(backend, person, ann):
    r = ann("invite", "bob@example.com")
    assert (r.code, r.stdout, r.stderr) == (0, "Invitation emailed to bob@example.com for 'acme'.\n", "")
    [mail] = mails(backend, "bob@example.com")
    assert mail["accept_url"] not in r.stdout + r.stderr

    bob = person("bob")
    r = bob("workspace", "join", token_of(mail["accept_url"]))
    assert (r.code, r.stdout) == (0, "Joined workspace 'acme'. Try `korvel channel list`.\n"), r

    lines = ann("workspace", "members").stdout.splitlines()
    assert re.fullmatch(r"Members of 'acme' \([0-9a-f-]{36}\):", lines[0])
    assert re.fullmatch(r"  ann@example\.com \(owner\) \(you\)  joined " + TIME, lines[1])
    assert re.fullmatch(r"  bob@example\.com  joined " + TIME, lines[2])
    assert len(lines) == 3
    members = json.loads(bob("workspace", "members", "--json").stdout)["members"]
    assert [(m["email"], m["owner"], m["you"]) for m in members] == [("ann@example.com", True, False),
                                                                      ("bob@example.com", False, True)]


def test_join_json_unknown_token_and_signed_out(person, ann):
    bob = person("bob")
    r = bob("workspace", "join", "--json", "-nope")
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr.startswith("korvel: invitation not found (HTTP 400)")
    carol = person("carol", sign_in=False)
    r = carol("workspace", "join", "t")
    assert (r.code, r.stderr) == (2, "korvel: Not logged in. Run `korvel login` first.\n")


def test_link_is_refused_when_output_is_captured(backend, ann):
    backend.clear_requests()
    r = ann("invite", "--link")
    assert (r.code, r.stdout, r.stderr) == (1, "", LINK_REFUSED)
    assert backend.requests() == []


def test_link_on_a_terminal_prints_the_url_and_the_warning(backend, ann, tmp_path):
    code, shown, err = terminal(ann, "invite", "--link")
    assert (code, err) == (0, WARNING), shown
    head, url = shown.rsplit("\n  ", 1)
    assert re.fullmatch(r"Single-use invitation link for 'acme' \(expires \S+\)\.\nSend the invitee this link — it "
                        r"walks them through install, sign-in, and joining:", head)
    assert url.startswith(backend.url + "/accept?t=")
    [call] = rpc_calls(backend, "korvel_create_invitation")

    # Inside an assistant session the terminal does not matter.
    transcript = tmp_path / "t.jsonl"
    transcript.write_text("{}\n")
    code, shown, err = terminal(ann, "--client", "codex", "--session-id", "s1", "--session-file", str(transcript),
                                "invite", "--link")
    assert (code, shown, err) == (1, "", LINK_REFUSED)
    assert len(rpc_calls(backend, "korvel_create_invitation")) == 1


@pytest.mark.parametrize("again", ["workspace join", "accept"])
def test_a_link_redeems_once_even_for_the_same_person(backend, person, ann, browser, again):
    code, shown, _ = terminal(ann, "invite", "--link")
    assert code == 0, shown
    url = shown.rsplit("\n  ", 1)[1].strip()
    bob = person("bob")
    assert bob("workspace", "join", token_of(url)).code == 0
    backend.configure(oauth_email=bob.email)
    r = bob("workspace", "join", token_of(url)) if again == "workspace join" else bob("accept", url)
    assert (r.code, r.stderr) == (1, "korvel: invitation was already used (HTTP 400) [code P0001]\n"), r
    assert "You're in" not in r.stdout and "Joined" not in r.stdout
    assert [i["status"] for i in json.loads(ann("invite", "--list", "--json").stdout)["invitations"]] == [
        "redeemed"]


@pytest.mark.parametrize("args, text", [
    ((), "Choose one mode"),
    (("a@example.com", "--link"), "Choose one mode"),
    (("--list", "--link"), "`--list` and `--revoke <id>` are used on their own"),
    (("a@example.com", "--revoke", "x"), "`--list` and `--revoke <id>` are used on their own"),
])
def test_mode_errors_send_nothing(backend, korvel, args, text):
    r = korvel("invite", *args)
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr.startswith("korvel: " + text)
    assert backend.requests() == []


def test_unsent_email_withholds_the_url_off_a_terminal(backend, ann):
    backend.configure(invite_email_status="not_sent")
    r = ann("invite", "dave@example.com")
    assert (r.code, r.stderr) == (0, "")
    assert r.stdout == ("Couldn't email dave@example.com right now — the invitation exists and is bound to their "
                        "address, but no link can be shown here safely. Re-run `korvel invite dave@example.com` in a "
                        "plain terminal to get a shareable accept URL.\n")
    r = ann("invite", "dave@example.com", "--json")
    out = json.loads(r.stdout)
    assert out["url_withheld"] is True and "accept_url" not in out
    assert (out["status"], out["mode"], out["email"]) == ("not_sent", "email", "dave@example.com")
    for m in mails(backend, "dave@example.com"):
        assert token_of(m["accept_url"]) not in r.stdout + r.stderr

    code, shown, err = terminal(ann, "invite", "erin@example.com")
    [mail] = mails(backend, "erin@example.com")
    assert (code, err) == (0, WARNING)
    assert shown == ("No email could be sent to erin@example.com — but the invitation exists and is bound to their "
                     "address. Send them this accept link instead:\n  %s\n" % mail["accept_url"])


def test_unknown_email_status_keeps_the_url_out_of_the_error(backend, ann):
    backend.configure(invite_email_status="queued")
    r = ann("invite", "dave@example.com")
    [mail] = mails(backend, "dave@example.com")
    assert (r.code, r.stdout) == (1, "")
    assert re.fullmatch(r"korvel: unexpected invite-email response status 'queued': "
                        r'\{"invitation_id":"[0-9a-f-]{36}","status":"queued"\}\n', r.stderr)
    assert token_of(mail["accept_url"]) not in r.stderr


def test_email_function_failure_adds_the_link_advice(backend, ann):
    backend.add_fault(path="/functions/v1/invite-email", status=500,
                      body='{"message":"mailer down\\nfor now"}')
    r = ann("invite", "dave@example.com")
    assert (r.code, r.stdout) == (1, "")
    # The server's line break is shown as a replacement character; only the
    # advice starts a line of its own.
    assert r.stderr == ("korvel: mailer down\ufffdfor now (HTTP 500)\nIf the invite-email function is unavailable, run "
                        "`korvel invite --link` in a plain terminal for a shareable URL.\n")


def test_list_and_revoke(backend, person, ann):
    assert ann("invite", "bob@example.com").code == 0
    bob = person("bob")
    assert bob("workspace", "join", token_of(mails(backend, "bob@example.com")[0]["accept_url"])).code == 0
    assert ann("invite", "dave@example.com").code == 0

    lines = ann("invite", "--list").stdout.splitlines()
    assert re.fullmatch(r"Invitations in 'acme' \([0-9a-f-]{36}\):", lines[0])
    dave = re.fullmatch(r"  ([0-9a-f-]{36})  pending   dave@example\.com  expires " + TIME, lines[1])
    assert dave, lines
    assert re.fullmatch(r"  [0-9a-f-]{36}  redeemed  bob@example\.com  expires " + TIME, lines[2])
    assert lines[3:] == ["  `korvel invite --revoke <id>` withdraws a pending one."]

    rows = json.loads(ann("invite", "--list", "--json").stdout)["invitations"]
    assert [r["status"] for r in rows] == ["pending", "redeemed"]
    assert rows[0]["redeemed_at"] is None and rows[1]["redeemed_at"]

    invitation = dave.group(1)
    r = ann("invite", "--revoke", invitation)
    assert re.fullmatch(r"Revoked invitation %s \(at %s\); its link no longer redeems\.\n" % (invitation, TIME),
                        r.stdout), r
    r = ann("invite", "--revoke", invitation, "--list")
    assert re.fullmatch(r"Invitation %s was already revoked \(at %s\)\.\n" % (invitation, TIME), r.stdout), r
    assert "revoked   dave@example.com" in ann("invite", "--list").stdout


def test_accept_signs_in_through_the_browser_and_joins(backend, person, ann, browser):
    assert ann("invite", "carol@example.com").code == 0
    [mail] = mails(backend, "carol@example.com")
    backend.configure(oauth_email="carol@example.com")
    carol = person("carol", sign_in=False)
    r = carol("accept", "  %s  " % mail["accept_url"])
    assert r.code == 0, r
    assert r.stdout.splitlines()[-1] == "You're in — joined workspace 'acme'. Try `korvel channel list`."
    stored = json.loads((carol.home / ".korvel" / "credentials.json").read_text())
    assert stored["email"] == "carol@example.com"
    assert "carol@example.com  joined" in ann("workspace", "members").stdout


@pytest.mark.parametrize("text, error", [
    ("http://x.example/a?x=1&t=", NO_TOKEN),
    ("http://x.example/a?x=1", NO_TOKEN),
    ("  ", "korvel: No invitation URL or token given. Pass the accept URL from your invitation email, e.g. "
           "`korvel accept '"),
    ("http://[nope/?t=abc", "korvel: That does not look like a valid accept URL.\n"),
])
def test_accept_refuses_before_any_sign_in(backend, korvel, text, error):
    r = korvel("accept", text)
    assert (r.code, r.stdout) == (1, ""), r
    assert r.stderr.startswith(error)
    assert backend.requests() == []


def test_accept_replaces_another_sign_in(backend, person, ann, browser):
    oauth = "oauth.user@example.com"
    assert ann("invite", oauth).code == 0
    [mail] = mails(backend, oauth)
    dave = person("dave")
    r = dave("accept", mail["accept_url"], "--json")
    assert r.code == 0, r
    [ws] = json.loads(ann("workspace", "list", "--json").stdout)
    # The sign-in's own instructions come first.
    assert json.loads(r.stdout[r.stdout.index("{"):]) == {"status": "accepted",
                                                         "workspace": {"id": ws["id"], "name": "acme"}}
    assert json.loads((dave.home / ".korvel" / "credentials.json").read_text())["email"] == oauth


def test_failed_redemption_keeps_the_new_sign_in(backend, person, ann, browser):
    erin = person("erin")
    r = erin("accept", "-no-such-token")
    assert (r.code, r.stderr) == (1, "korvel: invitation not found (HTTP 400) [code P0001]\n"), r
    assert json.loads((erin.home / ".korvel" / "credentials.json").read_text())["email"] == "oauth.user@example.com"
