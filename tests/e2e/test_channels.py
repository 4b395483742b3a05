"""Channel commands (create, intent, list, archive, unarchive) and the audit
command, run through the built korvel against the local backend."""

import json
import re

import pytest

NAME_ERROR = ("korvel: Invalid channel name '##dev'. Use 1-60 chars: lower-case letters, digits, '-' or '_', "
              "starting with a letter or digit.\n")
REPLACEMENT = "\N{REPLACEMENT CHARACTER}"


@pytest.fixture
def acme(korvel, signed_in, client, user):
    """Workspace "acme" of the signed-in user, with #dev created by korvel;
    `client` is signed in as the same user."""
    assert korvel("workspace", "create", "acme").code == 0
    r = korvel("channel", "create", "#dev", "--intent", "  Team dev work  ")
    assert r.code == 0, r
    client.sign_in(user[0], user[1])
    ws = client.select("workspaces", "select=id,name").json()[0]
    dev = client.select("channels", "select=id&name=eq.dev").json()[0]
    return ws["id"], dev["id"], r


def rpc_calls(backend, name):
    return [e for e in backend.requests() if e["path"] == "/rest/v1/rpc/" + name]


def selects(backend, table):
    return [e for e in backend.requests() if e["path"] == "/rest/v1/" + table]


def test_create_prints_the_trimmed_intent(korvel, acme, backend):
    ws_id, dev_id, r = acme
    assert r.stdout == "Created #dev in 'acme'.\n  intent: Team dev work\n"
    r = korvel("channel", "create", "web", "--intent", "Web\u3000", "--json")
    assert r.code == 0, r
    out = json.loads(r.stdout)
    assert list(out) == ["channel", "workspace"]
    assert list(out["channel"]) == ["id", "intent", "name"]
    assert out["channel"]["intent"] == "Web" and out["channel"]["name"] == "web"
    assert out["workspace"] == {"id": ws_id, "name": "acme"}
    assert out["channel"]["id"] != dev_id


@pytest.mark.parametrize("signed", [False, True])
def test_bad_name_fails_first_and_offline(korvel, backend, korvel_env, user, signed, request):
    if signed:
        request.getfixturevalue("signed_in")
    backend.clear_requests()
    r = korvel("channel", "create", "##dev", "--intent", "")
    assert (r.code, r.stdout, r.stderr) == (1, "", NAME_ERROR)
    r = korvel("channel", "intent", "dev", " \t ")
    assert r.code == 1
    assert r.stderr == ("korvel: An intent is required: one or two sentences, in your own words, on what this "
                        "channel is for — e.g. --intent \"Voicebot delivery: decisions, blockers, and what "
                        "changed.\"\n")
    assert backend.requests() == []


def test_intent_is_counted_in_characters(korvel, acme, backend):
    backend.clear_requests()
    r = korvel("channel", "create", "long", "--intent", "é" * 501)
    assert (r.code, r.stderr) == (1, "korvel: The intent is 501 characters; keep it to 500 or fewer.\n")
    assert backend.requests() == []
    r = korvel("channel", "create", "long", "--intent", "é" * 500, "--json")
    assert r.code == 0, r
    assert json.loads(r.stdout)["channel"]["intent"] == "é" * 500


@pytest.mark.parametrize("body, id", [
    ('"c-bare"', "c-bare"),
    ('[{"channel_id":"c-row","id":"i-row"}]', "c-row"),
    ('[{"channel_id":"","id":"i-row"}]', "i-row"),
    ('{"id":"i-obj"}', "i-obj"),
    ("[]", None),
    ("null", None),
    ("[{}]", None),
    ('{"id":5}', None),
    ('""', None),
])
def test_the_id_of_each_creation_answer(korvel, acme, backend, body, id):
    backend.add_fault(method="POST", path="^/rest/v1/rpc/korvel_create_channel$", status=200, body=body)
    r = korvel("channel", "create", "ops", "--intent", "Ops", "--json")
    if id is None:
        assert (r.code, r.stdout, r.stderr) == (1, "", "korvel: Channel creation returned no id.\n")
    else:
        assert r.code == 0, r
        assert json.loads(r.stdout)["channel"]["id"] == id


def test_intent_replaces_and_list_shows_it(korvel, acme, backend):
    r = korvel("channel", "intent", "#dev", "  New words ")
    assert r.code == 0, r
    assert r.stdout == ("Set the intent of #dev in 'acme'.\n  intent: New words\n"
                        "(Mirrors pick it up at their next sync.)\n")
    sent = rpc_calls(backend, "korvel_set_channel_intent")
    assert len(sent) == 1
    r = korvel("channel", "list")
    assert r.stdout == "#dev  — New words\n#general  — General discussion for the whole workspace.\n"
    backend.clear_requests()
    r = korvel("channel", "intent", "ops", "Words")
    assert (r.code, r.stderr) == (1, "korvel: No channel #ops in this workspace.\n")
    assert rpc_calls(backend, "korvel_set_channel_intent") == []


def test_archive_and_unarchive(korvel, acme):
    ws_id, dev_id, _ = acme
    r = korvel("channel", "archive", "#dev")
    assert r.code == 0, r
    lines = r.stdout.splitlines()
    assert len(lines) == 3
    m = re.fullmatch(r"Archived #dev in 'acme' \(at (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\)\.", lines[0])
    assert m, lines[0]
    assert lines[1] == ("  Read-only from now on: nothing new is shared to it, what is there stays readable, "
                        "joins are refused, and `korvel channel list --archived` lists it.")
    assert lines[2] == "  `korvel channel unarchive dev` restores it exactly."
    r = korvel("channel", "archive", "dev")
    assert r.stdout == "#dev in 'acme' was already archived (since %s).\n" % m.group(1)
    out = json.loads(korvel("channel", "archive", "dev", "--json").stdout)
    assert out == {"already_archived": True, "archived_at": m.group(1),
                   "channel": {"id": dev_id, "name": "dev"}, "workspace": {"id": ws_id, "name": "acme"}}

    r = korvel("channel", "list")
    assert r.stdout == ("#general  — General discussion for the whole workspace.\n"
                        "  (1 archived channel(s) not listed; `korvel channel list --archived` shows them)\n")
    out = json.loads(korvel("channel", "list", "--archived", "--json").stdout)
    assert [(c["name"], c["state"]) for c in out["channels"]] == [("dev", "archived"), ("general", "active")]
    assert out["hidden_archived"] == 0
    assert korvel("channel", "list", "--archived").stdout.startswith("#dev (archived)  — Team dev work\n")

    r = korvel("channel", "unarchive", "dev")
    assert r.stdout == "Restored #dev in 'acme': sharing and joins resume; every link is as it was.\n"
    r = korvel("channel", "unarchive", "dev", "--json")
    assert json.loads(r.stdout) == {"already_active": True, "channel": {"id": dev_id, "name": "dev"},
                                    "workspace": {"id": ws_id, "name": "acme"}}
    r = korvel("channel", "unarchive", "dev")
    assert r.stdout == "#dev in 'acme' is not archived.\n"


def test_general_cannot_be_archived(korvel, acme, backend):
    ws_id, _, _ = acme
    assert "#general cannot be archived" in " ".join(korvel("channel", "--help").stdout.split())
    for args in (("#general",), ("general", "--json")):
        r = korvel("channel", "archive", *args)
        assert (r.code, r.stdout, r.stderr) == (
            1, "", "korvel: the #general channel cannot be archived (HTTP 400) [code P0001]\n"), r
    assert len(rpc_calls(backend, "korvel_archive_channel")) == 2
    r = korvel("channel", "list", "--archived", "--json")
    assert [(c["name"], c["state"]) for c in json.loads(r.stdout)["channels"]] == [("dev", "active"),
                                                                                  ("general", "active")]


@pytest.mark.parametrize("answer, line, shown", [
    ({"already_archived": False, "archived_at": "2025-03-04T05:06:07.891+00:00"},
     "Archived #dev in 'acme' (at 2025-03-04T05:06:07Z).", "2025-03-04T05:06:07Z"),
    ({"already_archived": True, "archived_at": "yesterday\x1b[2J"},
     "#dev in 'acme' was already archived (since yesterday%s[2J)." % REPLACEMENT, "yesterday\x1b[2J"),
    ([], "Archived #dev in 'acme' (at ).", ""),
])
def test_archive_answer_shapes(korvel, acme, backend, answer, line, shown):
    backend.add_fault(method="POST", path="^/rest/v1/rpc/korvel_archive_channel$", status=200, body=answer)
    r = korvel("channel", "archive", "dev")
    assert r.stdout.splitlines()[0] == line
    backend.add_fault(method="POST", path="^/rest/v1/rpc/korvel_archive_channel$", status=200, body=answer)
    assert json.loads(korvel("channel", "archive", "dev", "--json").stdout)["archived_at"] == shown


def test_joined_marks_need_the_session_identity(korvel, acme, client, home):
    ws_id, dev_id, _ = acme
    assert korvel("channel", "intent", "dev", "New words").code == 0
    transcript = home / "t.jsonl"
    transcript.write_text("")
    identity = ["--client", "claude-code", "--session-id", "vs-1", "--session-file", str(transcript)]

    joined = client.rpc("korvel_join_channel", p_channel_id=dev_id, p_client="claude-code",
                        p_vendor_session_id="vs-1", p_transcript_path=str(transcript)).json()[0]
    r = korvel(*identity, "channel", "list")
    assert r.code == 0, r
    assert r.stdout.splitlines()[0] == "#dev (joined)  — New words"
    out = json.loads(korvel(*identity, "channel", "list", "--json").stdout)
    assert out["session"] == {"client": "claude-code", "session_id": "vs-1"}
    assert [c["joined"] for c in out["channels"]] == [True, False]

    out = json.loads(korvel("channel", "list", "--json").stdout)
    assert out["session"] is None and not any(c["joined"] for c in out["channels"])
    assert "(joined)" not in korvel("channel", "list").stdout

    other = ["--client", "codex", "--session-id", "vs-1", "--session-file", str(transcript)]
    assert "(joined)" not in korvel(*other, "channel", "list").stdout

    client.rpc("korvel_leave_channel", p_channel_id=dev_id, p_session_id=joined["session_id"])
    r = korvel(*identity, "channel", "list")
    assert r.stdout.splitlines()[0] == "#dev  — New words"


def row(name, archived=None, deleting=None, intent=None):
    return {"id": "id-" + name, "name": name, "bucket_id": "b-" + name, "intent": intent,
            "created_at": "2025-01-01T00:00:00+00:00", "archived_at": archived, "deleting_at": deleting}


@pytest.mark.parametrize("rows, flags, text, hidden", [
    ([], [], "No channels in 'acme' yet.", 0),
    ([row("a", archived="t"), row("b", archived="t")], [],
     "No active channels in 'acme' (2 archived; `korvel channel list --archived` lists them).", 2),
    ([row("a", archived="t"), row("b", archived="t")], ["--archived"], "#a (archived)\n#b (archived)", 0),
    ([row("gone", archived="t", deleting="t", intent="Old"), row("old", archived="t"), row("plain")], [],
     "#gone (deleting)  — Old\n#plain\n"
     "  (1 archived channel(s) not listed; `korvel channel list --archived` shows them)", 1),
])
def test_list_states_and_notes(korvel, acme, backend, home, rows, flags, text, hidden):
    transcript = home / "t.jsonl"
    transcript.write_text("")
    identity = ["--client", "codex", "--session-id", "vs-9", "--session-file", str(transcript)]
    backend.add_fault(method="GET", path="^/rest/v1/channels$", status=200, body=rows, count=2)
    r = korvel(*identity, "channel", "list", *flags)
    assert (r.code, r.stdout) == (0, text + "\n"), r
    out = json.loads(korvel(*identity, "channel", "list", "--json", *flags).stdout)
    assert out["hidden_archived"] == hidden
    listed = out["channels"]
    assert len(listed) == len(rows) - hidden
    assert all(c["intent"] is None or c["name"] == "gone" for c in listed)
    assert out["session"] == ({"client": "codex", "session_id": "vs-9"} if listed else None)


def test_others_text_reaches_the_terminal_cleaned(korvel, acme, client):
    ws_id, dev_id, _ = acme
    hostile = "\x1b[31mred\u202e"
    client.rpc("korvel_set_channel_intent", p_workspace_id=ws_id, p_name="dev", p_intent=hostile)
    r = korvel("channel", "list")
    assert "\x1b" not in r.stdout and "\u202e" not in r.stdout
    assert r.stdout.startswith("#dev  — %s[31mred%s\n" % (REPLACEMENT, REPLACEMENT))
    raw = korvel("channel", "list", "--json").stdout
    assert "\\u001b[31mred" in raw
    assert json.loads(raw)["channels"][0]["intent"] == hostile
    r = korvel("audit", "--limit", "1")
    assert "\x1b" not in r.stdout and "\u202e" not in r.stdout


AUDIT_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  (\S.{17}) \S+ \S+  by \S+  .*")


def test_audit_query_and_lines(korvel, acme, backend, user):
    ws_id, _, _ = acme
    backend.clear_requests()
    r = korvel("audit", "--limit", "0")
    assert r.code == 0, r
    (sent,) = selects(backend, "korvel_audit")
    assert sent["query"] == ("select=id%2Cat%2Cactor%2Caction%2Ctarget_kind%2Ctarget_id%2Cworkspace_id%2Cdetail"
                             "&order=at.desc&limit=1")
    (line,) = r.stdout.splitlines()
    m = AUDIT_LINE.fullmatch(line)
    assert m and m.group(1) == "channel.create    ", line
    assert line.endswith("  by %s  {\"name\":\"dev\"}" % user[2])

    assert korvel("workspace", "use", "acme").code == 0
    backend.clear_requests()
    r = korvel("audit")
    assert r.code == 0, r
    (sent,) = selects(backend, "korvel_audit")
    assert sent["query"].endswith("&order=at.desc&limit=50")
    assert all(AUDIT_LINE.fullmatch(x) for x in r.stdout.splitlines())
    assert r.stdout.splitlines()[-1].split("  ")[1] == "workspace.create"

    backend.clear_requests()
    rows = json.loads(korvel("audit", "-w", "acme", "--json").stdout)
    (sent,) = selects(backend, "korvel_audit")
    assert sent["query"].endswith("&workspace_id=eq." + ws_id)
    assert rows and all(list(x) == sorted(x) for x in rows)
    assert all(x["at"].endswith("+00:00") for x in rows)

    r = korvel("audit", "-w", "nowhere")
    assert r.code == 1 and "nowhere" in r.stderr


def test_audit_without_rows(korvel, signed_in, backend):
    assert korvel("audit").stdout == "No audit rows visible to you.\n"
    assert korvel("audit", "--json").stdout == "[]\n"
