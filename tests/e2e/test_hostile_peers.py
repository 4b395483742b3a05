"""A hostile server and hostile teammates: session, channel and workspace
ids, segment names, titles and member names that name paths, hold NUL, run
to 10 kB, are empty, are not UTF-8 or carry terminal escapes. Bob runs the
commands a person runs against each (listings, join, sync, status, open,
the doorway's open tool); afterwards nothing was written outside his state
home, and no output holds a control character. And every text command that
shows what a server wrote, against answers whose every string ends in a
line feed, a carriage return and an escape: no line of korvel's own can be
forged after them."""

import hashlib
import json
import os
import subprocess
import tempfile
import uuid
from pathlib import Path
from types import SimpleNamespace

import pytest

from doorway import BINARY, call_open
from fakebackend.faults import tainted
from fakebackend.processes import end_processes_under
from members import acme_with_bob, add_member, create_workspace, join, publish, store_sign_in

VALUES = {
    "dotdot": "../../../../escape",
    # Absolute: a path joined with it would be this path alone.
    "slash": "%s/korvel-hostile-%d/a/b" % (tempfile.gettempdir(), os.getpid()),
    "nul": "a\x00b",
    "long": "x" * 10240,
    "empty": "",
    # Python's name for the bytes ff fe, which the stand-in sends raw.
    "not_utf8": "\udcff\udcfe-not-utf8",
    # OSC, CSI, C1 CSI and a right-to-left override.
    "escapes": "\x1b]0;owned\x07\x1b[2J\u009b31m\u202eevil",
}

# What text output may not hold: control characters other than line feed
# and tab, DEL and the C1 range. JSON output escapes the C0 range and passes
# the rest unchanged, as JSON does.
C0 = {chr(c) for c in range(0x20) if chr(c) not in "\n\t"}
CONTROLS = C0 | {chr(0x7f)} | {chr(c) for c in range(0x80, 0xa0)}


@pytest.fixture
def home(tmp_path):
    """A HOME four levels down, so that "../" out of any directory of the
    state home still lands inside the walked tree."""
    h = tmp_path / "d1" / "d2" / "d3" / "home"
    h.mkdir(parents=True)
    return h


@pytest.fixture
def acme(backend, korvel_env, home):
    return acme_with_bob(backend, korvel_env, home)


def views_answer(backend, acme, change):
    """Serves the channel's real views with change(rows) applied."""
    rows = acme.bob.client.rpc("korvel_channel_views", p_channel_id=acme.ws.general).json()
    change(rows)
    backend.add_fault(method="POST", path="^/rest/v1/rpc/korvel_channel_views$", status=200, body=rows, count=0)


def ann_row(rows, acme):
    return next(r for r in rows if r["session_id"] == acme.a)


def hostile_session_id(backend, acme, value):
    views_answer(backend, acme, lambda rows: ann_row(rows, acme).update(session_id=value))


def hostile_vendor_session_id(backend, acme, value):
    backend.state.one("sessions", id=acme.a)["vendor_session_id"] = value


def hostile_own_session(backend, acme, value):
    """Another session of bob's, linked to #general, whose vendor session id
    and transcript path are the value."""
    sid, now = str(uuid.uuid4()), "2025-06-01T10:00:00+00:00"
    backend.state.seed({"tables": {
        "sessions": [{"id": sid, "owner_user_id": acme.bob.id, "client": "claude-code", "vendor_session_id": value,
                      "transcript_path": value, "created_at": now, "updated_at": now}],
        "session_channel_links": [{"id": str(uuid.uuid4()), "session_id": sid, "channel_id": acme.ws.general,
                                   "linked_by": acme.bob.id, "linked_at": now, "unlinked_at": None}]}})


def hostile_segment_name(backend, acme, value):
    views_answer(backend, acme, lambda rows: ann_row(rows, acme)["segments"][1].update(name=value))


def hostile_channel_id(backend, acme, value):
    """A second channel "evil" whose id is the value, bob's session linked to it."""
    now = "2025-06-01T10:00:00+00:00"
    backend.state.seed({"tables": {
        "channels": [{"id": value, "workspace_id": acme.ws.id, "name": "evil", "bucket_id": "channel-evil",
                      "intent": None, "created_by": acme.ann.id, "created_at": now, "archived_at": None,
                      "deleting_at": None}],
        "session_channel_links": [{"id": str(uuid.uuid4()), "session_id": acme.b, "channel_id": value,
                                   "linked_by": acme.bob.id, "linked_at": now, "unlinked_at": None}]}})


def hostile_join_answer(key):
    """A second channel "evil", and a join answer whose key is the value."""
    def serve(backend, acme, value):
        channel = "c0ffee00-0000-4000-8000-000000000001"
        hostile_channel_id(backend, acme, channel)
        answer = {"session_id": acme.b, "channel_id": channel, "linked_at": "2025-06-01T10:00:00+00:00",
                  "rejoined": False, key: value}
        backend.add_fault(method="POST", path="^/rest/v1/rpc/korvel_join_channel$", status=200, body=[answer],
                          count=0)
    return serve


def hostile_channel_name(backend, acme, value):
    backend.state.one("channels", id=acme.ws.general).update(name=value, intent=value)


def hostile_workspace_id(backend, acme, value):
    """The workspace's id, in every row that names it."""
    st = backend.state
    with st.lock:
        for rows in st.tables.values():
            for row in rows:
                for key in ("id", "workspace_id"):
                    if row.get(key) == acme.ws.id and (key == "workspace_id" or row in st.tables["workspaces"]):
                        row[key] = value
        st.layouts = {(value if w == acme.ws.id else w, s): lay for (w, s), lay in st.layouts.items()}


def hostile_workspace_name(backend, acme, value):
    backend.state.one("workspaces", id=acme.ws.id)["name"] = value


def hostile_member_name(backend, acme, value):
    """ann's display name, a third member's e-mail address, an invitation
    to that address and its audit row."""
    st, now = backend.state, "2025-06-01T10:00:00+00:00"
    st.users[acme.ann.id]["display_name"] = value
    uid, invitation = str(uuid.uuid4()), str(uuid.uuid4())
    st.users[uid] = {"id": uid, "email": value, "display_name": value, "password_hash": "", "created_at": now}
    st.seed({"tables": {
        "workspace_members": [{"workspace_id": acme.ws.id, "user_id": uid, "role": "member", "joined_at": now}],
        "workspace_invitations": [{"id": invitation, "workspace_id": acme.ws.id, "invited_email": value,
                                   "created_by": acme.ann.id, "created_at": now,
                                   "expires_at": "2999-01-01T00:00:00+00:00", "redeemed_at": None, "redeemed_by": None, "revoked_at": None,
                                   "token_sha256": "0" * 64}]}})
    with st.lock:
        st.audit(acme.ann.id, "invitation.create", "invitation", invitation, acme.ws.id, {"email": value})


def hostile_session_title(backend, acme, value):
    """ann's transcript, published again, names itself by the value."""
    line = json.dumps({"type": "custom-title", "customTitle": value, "sessionId": "ann-s1"}, separators=(",", ":"))
    # The fixture's last line has no line feed of its own.
    data = acme.data.rstrip(b"\n") + b"\n" + line.encode("utf-8", "surrogateescape") + b"\n"
    publish(acme.ann, acme.ws, acme.a, data, segments=1)


JOIN, SYNC = ("in", "join", "general"), ("in", "sync")
STATUS, STATUS_JSON = ("in", "status"), ("in", "status", "--json")
OPEN, OPEN_JSON, MCP = ("in", "open"), ("in", "open", "--json"), ("mcp",)

# Each field, how the stand-in is made to serve it, and what bob runs then,
# in order: ("in", ...) inside his session, ("mcp",) the doorway's open
# tool. A command is left out where the field cannot reach its output.
FIELDS = {
    "session_id": (hostile_session_id, [JOIN, SYNC, STATUS, OPEN_JSON, MCP]),
    "vendor_session_id": (hostile_vendor_session_id, [JOIN, SYNC, OPEN, OPEN_JSON, MCP]),
    "own_session": (hostile_own_session, [("session", "list"), ("session", "list", "--json"), JOIN, SYNC,
                                          OPEN_JSON]),
    "segment_name": (hostile_segment_name, [JOIN, SYNC, STATUS, STATUS_JSON]),
    "session_title": (hostile_session_title, [JOIN, SYNC, OPEN, OPEN_JSON, MCP]),
    "channel_id": (hostile_channel_id, [("channel", "list", "-w", "acme"), ("in", "join", "evil"), JOIN, SYNC,
                                        STATUS, STATUS_JSON, OPEN_JSON]),
    "join_answer_session_id": (hostile_join_answer("session_id"), [
        ("in", "join", "evil"), ("in", "join", "evil", "--json"), SYNC, OPEN_JSON]),
    "join_answer_channel_id": (hostile_join_answer("channel_id"), [
        ("in", "join", "evil"), ("in", "join", "evil", "--json"), SYNC, OPEN_JSON]),
    "channel_name": (hostile_channel_name, [("channel", "list", "-w", "acme"), SYNC, STATUS, OPEN, OPEN_JSON,
                                            MCP]),
    "workspace_id": (hostile_workspace_id, [("workspace", "list"), ("channel", "list"), JOIN, SYNC, STATUS,
                                            OPEN_JSON]),
    "workspace_name": (hostile_workspace_name, [("workspace", "list"), JOIN, SYNC, STATUS, OPEN_JSON]),
    "member_name": (hostile_member_name, [("workspace", "members", "-w", "acme"),
                                          ("workspace", "members", "-w", "acme", "--json"),
                                          ("invite", "--list", "-w", "acme"), ("audit", "-w", "acme"),
                                          ("audit", "-w", "acme", "--json")]),
}


def snapshot(root):
    """Every path under root with its kind, size, mode and content digest."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            try:
                st = p.lstat()
                digest = hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file() and not p.is_symlink() else ""
            except FileNotFoundError:  # removed meanwhile by a process that was still running
                continue
            out[p] = (st.st_mode, st.st_size, digest)
    return out


def outside(changed, home, state):
    """The changed paths that are neither under the state home nor a client's
    settings."""
    allowed = [state, home / ".claude", home / ".codex", home / ".claude.json"]
    return sorted(str(p) for p in changed if not any(p == a or a in p.parents for a in allowed))


def faults_of_output(what, data):
    """What is wrong with one output: not UTF-8, a control character it may
    not hold, or (JSON output) not JSON."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        return ["not UTF-8 at byte %d" % e.start]
    json_out = "--json" in what or what == "mcp"
    found = sorted({"U+%04X" % ord(c) for c in text if c in (C0 if json_out else CONTROLS)})
    if json_out and text:
        try:
            [json.loads(line) for line in text.splitlines()] if what == "mcp" else json.loads(text)
        except ValueError:
            found.append("not JSON")
    return found


def run(acme, korvel_env, words):
    if words == ("mcp",):
        data = call_open(1, {"client": "claude-code", "session_id": "bob-s1"})
        return subprocess.run([str(BINARY), "mcp"], input=data, env=korvel_env, capture_output=True, timeout=120)
    session = []
    if words[0] == "in":
        words = words[1:]
        session = ["--client", "claude-code", "--session-id", "bob-s1", "--session-file", str(acme.bob_transcript)]
    proc = subprocess.run([str(BINARY), *session, *words], env=korvel_env, cwd=str(acme.state.parent),
                          capture_output=True, timeout=120)
    return proc


@pytest.mark.parametrize("value", VALUES.values(), ids=VALUES.keys())
@pytest.mark.parametrize("field", FIELDS)
def test_a_hostile_peer_writes_nothing_outside_and_shows_no_control(backend, korvel_env, home, tmp_path, acme,
                                                                     field, value):
    serve, commands = FIELDS[field]
    if field == "channel_name":
        # Joined while the channel still had its name.
        assert run(acme, korvel_env, JOIN).returncode == 0
    serve(backend, acme, value)
    before = snapshot(tmp_path)
    results = [(" ".join(words), run(acme, korvel_env, words)) for words in commands]
    end_processes_under(tmp_path)
    after = snapshot(tmp_path)

    changed = {p for p in before.keys() | after.keys() if before.get(p) != after.get(p)}
    assert outside(changed, home, acme.state) == []
    assert not Path(VALUES["slash"]).parent.parent.exists()
    bad = {(what, stream): found for what, proc in results
           for stream, data in (("out", proc.stdout), ("err", proc.stderr))
           if (found := faults_of_output(what if stream == "out" else "", data))}
    assert bad == {}
    crashed = {what: proc.returncode for what, proc in results if not 0 <= proc.returncode < 64}
    assert crashed == {}


def test_a_link_whose_workspace_id_names_a_path_fails_the_sync_plainly(backend, korvel_env, acme):
    # It used to be dropped unseen: the sync said the session had joined no
    # channel and succeeded.
    assert run(acme, korvel_env, JOIN).returncode == 0
    hostile_workspace_id(backend, acme, "../../x")
    r = run(acme, korvel_env, SYNC)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"korvel: invalid workspace id '../../x'\n")


# What a server's text may carry to forge korvel's own output: an escape, a
# carriage return that writes over the line, and a line feed that starts a
# line of korvel's.
FORGED = "korvel: Unlinked. Nothing else to do."
TAINT = "\x1b[2J\r\n" + FORGED
# Every JSON answer of the database and the functions; auth stays clean, as
# a tainted token would stop each command at its sign-in.
SERVED = "^/(rest|functions)/v1/"
# The same but for the layouts, whose malformed digests stop a transfer
# before it prints what it did.
BUT_LAYOUTS = SERVED + "(?!rpc/korvel_(channel_views|store_))"


def sign_in_as(who):
    def arrange(w):
        store_sign_in(w.backend, w.acme.state, getattr(w.acme, who))
    return arrange


def joined(w):
    assert run(w.acme, w.env, JOIN).returncode == 0


def codex_twin(w):
    """bob's session id also names a codex session of his in #general."""
    joined(w)
    join(w.acme.bob, w.acme.ws.general, "bob-s1", "/t/codex.jsonl", client_word="codex")


def bobs_channel(archived=False):
    """#dev, made (and archived) by bob."""
    def arrange(w):
        c = w.acme.bob.client
        dev = c.rpc("korvel_create_channel", p_workspace_id=w.acme.ws.id, p_name="dev", p_intent="Dev").json()
        if archived:
            assert c.rpc("korvel_archive_channel", p_channel_id=dev[0]["channel_id"]).status == 200
    return arrange


def frozen(w):
    sign_in_as("ann")(w)
    assert w.acme.ann.client.rpc("korvel_freeze_workspace", p_workspace_id=w.acme.ws.id).status == 200


def second_workspace(w):
    """bob belongs to a second workspace and has no default."""
    other = create_workspace(w.acme.ann, "beta")
    add_member(w.acme.ann, other, w.acme.bob)


def exporting(w):
    """ann exports while #dev is being deleted and #general's transcripts
    cannot be read."""
    sign_in_as("ann")(w)
    bobs_channel()(w)
    dev = w.backend.state.one("channels", name="dev")
    assert w.acme.ann.client.rpc("korvel_delete_channel", p_channel_id=dev["id"], p_expected_name="dev",
                                 p_workspace_purge=False, p_dry_run=False).status == 200
    w.backend.add_fault(method="GET", path="^/storage/v1/", status=503, count=0)


def invitation(w):
    """An invitation of bob's to cat, and one of ann's that bob may redeem."""
    made = w.acme.bob.client.rpc("korvel_create_invitation", p_workspace_id=w.acme.ws.id,
                                 p_email="cat@example.com").json()[0]
    link = w.acme.ann.client.rpc("korvel_create_invitation", p_workspace_id=w.acme.ws.id).json()[0]
    w.words.update(invitation=made["invitation_id"], token=link["token"])


def browser_accept(w):
    invitation(w)
    w.request.getfixturevalue("browser")
    w.backend.configure(oauth_email=w.acme.bob.email)


def tainted_grant(w):
    """The password grant names bob, and his id, with the taint."""
    grant = w.backend.sign_in(w.acme.bob.email)
    grant["user"] = tainted(tainted(grant["user"], TAINT, False), TAINT, True)
    w.backend.add_fault(method="POST", path="^/auth/v1/token$", status=200, body=grant)
    w.env["KORVEL_PASSWORD"] = "secret-pass"


def served_ids(serve):
    """After the join, one kind of id the server hands out is the taint."""
    def arrange(w):
        joined(w)
        serve(w.backend, w.acme, TAINT)
    return arrange


UNLINK = ("session", "unlink", "{vendor}", "--channel", "general")
SYNCED = [("in", "sync", "--dry-run"), SYNC, STATUS, OPEN]

# Each text command that shows what a server wrote, run by bob (in his
# session where the words begin with "in") after the arrangement, while
# the answers at the path (SERVED unless named) carry the taint: in the
# ids, or in every other text. With no path the arrangement serves the
# taint itself, once. Placeholders: {ws} the workspace id, {vendor} bob's
# session id as the answers give it, {invitation} and {token} from the
# arrangement.
TEXT_COMMANDS = {
    "workspace_list": ([("workspace", "list")], None),
    "workspace_use_doctor": ([("workspace", "use", "{ws}"), ("doctor",)], None),
    "workspace_ambiguous": ([("channel", "list")], second_workspace),
    "workspace_members": ([("workspace", "members")], None),
    "workspace_storage": ([("workspace", "storage")], None),
    "workspace_freeze": ([("workspace", "freeze")], sign_in_as("ann")),
    "workspace_unfreeze": ([("workspace", "unfreeze")], frozen),
    "workspace_leave": ([("workspace", "leave")], None),
    "workspace_delete_dry_run": ([("workspace", "delete", "--confirm", "{ws}", "--dry-run")], sign_in_as("ann"),
                                 SERVED + "(?!channels)"),
    "workspace_export": ([("workspace", "export"), ("workspace", "delete", "--confirm", "{ws}", "--export")],
                         exporting, BUT_LAYOUTS),
    "workspace_join": ([("workspace", "join", "{token}")], invitation),
    "accept": ([("accept", "{token}")], browser_accept),
    "channel_create": ([("channel", "create", "web", "--intent", "Web work")], None),
    "channel_intent": ([("channel", "intent", "general", "General work")], None),
    "channel_list": ([("in", "channel", "list", "--archived")], bobs_channel(archived=True)),
    "channel_archive": ([("channel", "archive", "dev")], bobs_channel()),
    "channel_unarchive": ([("channel", "unarchive", "dev")], bobs_channel(archived=True)),
    "channel_delete_dry_run": ([("channel", "delete", "dev", "--confirm", "dev", "--dry-run")], bobs_channel()),
    "invite": ([("invite", "cat@example.com")], None),
    "invite_list_revoke": ([("invite", "--list"), ("invite", "--revoke", "{invitation}")], invitation),
    "join": ([JOIN], None),
    "leave": ([("in", "leave", "general")], joined),
    "session_list": ([("session", "list")], None),
    "session_unlink": ([UNLINK], joined),
    "session_unlink_two_matches": ([UNLINK], codex_twin),
    "sync_status_open": (SYNCED, joined, BUT_LAYOUTS),
    "sync_channel_id": ([SYNC], served_ids(hostile_channel_id), None),
    "sync_workspace_id": ([SYNC], served_ids(hostile_workspace_id), None),
    "sync_session_id": ([SYNC], served_ids(hostile_session_id), None),
    "audit": ([("audit",)], None),
    "login_whoami": ([("login", "--email", "bob@example.com"), ("whoami",)], tainted_grant, None),
}
TEXT_CASES = [pytest.param(name, ids, id=name + ("" if ids is None else "-ids" if ids else "-texts"))
              for name, (_, _, *path) in TEXT_COMMANDS.items()
              for ids in ((False, True) if (path or [SERVED])[0] else (None,))]


def forgeries(data):
    """What in one output could pass for korvel's own: a carriage return, an
    escape, or a line that begins with the forged text."""
    found = sorted({"U+%04X" % c for c in data if c in b"\r\x1b"})
    return found + ["forged line"] * any(line.startswith(FORGED.encode()) for line in data.split(b"\n"))


# A line feed, a carriage return and an escape in what a server hands out
# show as U+FFFD: each command's lines stay its own, and none can be forged
# after them.
@pytest.mark.parametrize("name, ids", TEXT_CASES)
def test_a_servers_text_cannot_forge_a_line(request, backend, korvel_env, acme, name, ids):
    commands, arrange, *path = TEXT_COMMANDS[name]
    path = path[0] if path else SERVED
    w = SimpleNamespace(backend=backend, acme=acme, env=korvel_env, request=request,
                        words={"ws": acme.ws.id, "vendor": "bob-s1" + ("" if ids else TAINT)})
    if arrange:
        arrange(w)
    if path:
        backend.add_fault(path=path, taint=TAINT, taint_ids=ids, count=0)
    results = [(words, run(acme, korvel_env, tuple(word.format(**w.words) for word in words)))
               for words in commands]
    bad = {(" ".join(words), stream): found for words, proc in results
           for stream, data in (("out", proc.stdout), ("err", proc.stderr)) if (found := forgeries(data))}
    assert bad == {}
    crashed = {" ".join(words): proc.returncode for words, proc in results if not 0 <= proc.returncode < 64}
    assert crashed == {}
    if not ids:
        # The taint reached the commands' texts, shown. (A row whose id is
        # no id is dropped, so a tainted id may show nowhere.)
        assert FORGED.encode() in b"".join(proc.stdout + proc.stderr for _, proc in results), results
