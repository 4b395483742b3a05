"""A server's words inside korvel's error line: whatever the service puts in
a refusal, korvel's error stays one line of its own, with every control
character (line breaks included) shown as U+FFFD."""

from pathlib import Path

import pytest

from fakebackend.rest import pg_error
from members import add_member, create_workspace, member, store_sign_in

WORDS = "Invalid login\nkorvel: Logged in as admin@example.com.\r"
SHOWN = "Invalid login\ufffdkorvel: Logged in as admin@example.com.\ufffd"
EMAIL_ADVICE = ("\nIf the invite-email function is unavailable, run `korvel invite --link` in a plain terminal for "
                "a shareable URL.")


def pg_body(message):
    return pg_error(400, "P0001", message).body.decode()


# service: (the request refused, its refusal's body, the command line, korvel's whole error text)
CASES = {
    "auth": ("^/auth/v1/token$", {"error": "invalid_grant", "msg": WORDS}, ["login", "--email", "ada@example.com"],
             SHOWN + " (HTTP 400)"),
    "select": ("^/rest/v1/workspaces$", pg_body(WORDS), ["workspace", "list"], SHOWN + " (HTTP 400) [code P0001]"),
    "rpc": ("^/rest/v1/rpc/korvel_create_workspace$", pg_body(WORDS), ["workspace", "create", "beta"],
            SHOWN + " (HTTP 400) [code P0001]"),
    "edge function": ("^/functions/v1/invite-email$", {"error": "mail_down", "message": WORDS},
                      ["invite", "bob@example.com", "-w", "acme"],
                      SHOWN + " (HTTP 400) [error mail_down]" + EMAIL_ADVICE),
    # The deletion of objects by prefixes, as a workspace's deletion empties its store.
    "storage": ("^/storage/v1/object/[^/]+$", {"statusCode": "400", "error": "Bad", "message": WORDS},
                ["workspace", "delete", "-w", "acme", "--confirm", "{ws}"], SHOWN + " (HTTP 400) [error Bad]"),
}


@pytest.mark.parametrize("service", CASES)
def test_a_servers_words_cannot_add_lines_to_an_error(korvel, backend, client, user, pub, signed_in, service):
    path, body, args, text = CASES[service]
    # One object in the store, for the deletion to empty.
    stored = client.request("POST", "/storage/v1/object/%s/%s" % (pub.bucket, pub.keys[0]), b"x",
                            headers={"Content-Type": "application/octet-stream"})
    assert stored.status == 200, stored
    backend.add_fault(path=path, status=400, body=body)
    r = korvel(*[a.format(ws=pub.ws) for a in args], env={"KORVEL_PASSWORD": user[1]}, input="")
    assert (r.code, r.stderr) == (1, "korvel: %s\n" % text), r


def test_a_teammates_workspace_name_cannot_add_lines_to_an_error(korvel, backend, korvel_env):
    eve, ada = member(backend, "eve@example.com"), member(backend, "ada@example.com")
    team = create_workspace(eve, WORDS)
    add_member(eve, team, ada)
    create_workspace(ada, "acme")
    store_sign_in(backend, Path(korvel_env["KORVEL_HOME"]), ada)
    r = korvel("channel", "list")
    assert (r.code, r.stderr) == (1, "korvel: You belong to multiple workspaces (%s, acme). Choose one with `-w "
                                     "<name>` or set a default with `korvel workspace use <name>`.\n" % SHOWN), r
    r = korvel("workspace", "delete", "-w", team.id, "--confirm", team.id)
    assert (r.code, r.stderr) == (1, "korvel: Only the owner of '%s' deletes it; `korvel workspace leave` is the "
                                     "member's way out.\n" % SHOWN), r
