"""What must hold on a machine and in the store once a killed command was
run again to its end. Each check gives a list of problems, empty when it holds."""

import hashlib
import json
import re
from pathlib import Path

# Files that exist only while a transfer is under way.
STAGING_FILES = ("download.json", "download.bin", "upload.json", "materialize.bin")
MIRROR_NAME = re.compile(r"^\d{8}T\d{6}Z__(claude-code|codex)__(.+)\.jsonl$")
# The records a channel mirror holds beside its session files.
MIRROR_RECORDS = ("channel.json", ".health.json", ".sync-state.json", ".cursors.json")
# Events that stand for one occurrence in a transcript: one such event a key.
OCCURRENCE_EVENTS = ("action", "episode", "flag", "open")


def strict_readers(machine, binary, identity=True, settled=False):
    """`status --json` and `doctor --json` succeed and print JSON: both read
    every record they rely on with the program's own readers. With settled,
    what they read must also say the machine is synced (see unsettled)."""
    problems, answers = [], {}
    for args in (("status", "--json"), ("doctor", "--json")):
        r = machine.run(binary, *args, identity=identity)
        if r.returncode != 0:
            problems.append("%s exit %d: %s" % (" ".join(args), r.returncode, r.stderr.strip()[:300]))
            continue
        try:
            answers[args[0]] = json.loads(r.stdout)
        except ValueError:
            problems.append("%s printed no JSON: %r" % (" ".join(args), r.stdout[:200]))
    if settled and len(answers) == 2:
        problems += unsettled(answers["status"], answers["doctor"])
    return problems


def unsettled(status, doctor):
    """A record that no longer reads is taken as absent, so both commands
    still succeed; what they report shows it: the session not published, a
    channel with an incomplete session or a backlog, events not delivered."""
    problems = []
    state = (status.get("publication") or {}).get("state")
    if state != "published":
        problems.append("status says the session is %s" % state)
    for channel in status.get("channels") or []:
        health, backlog = channel.get("health") or {}, channel.get("backlog") or {}
        if health.get("sessions_incomplete") or backlog.get("objects"):
            problems.append("channel %s is not synced: %d sessions incomplete, %d objects owed"
                            % (channel.get("name"), health.get("sessions_incomplete") or 0,
                               backlog.get("objects") or 0))
    pending = ((doctor.get("metrics") or {}).get("outbox_pending_events"))
    if pending:
        problems.append("doctor says %s events wait in the outbox" % pending)
    return problems


def records_whole(state):
    """Every JSON record under the state home parses; every line of every
    log and of the outbox is a whole JSON value ending in a newline."""
    problems = []
    state = Path(state)
    if not state.exists():
        return problems
    for path in sorted(state.rglob("*")):
        if not path.is_file() or path.is_symlink():
            continue
        rel = path.relative_to(state)
        if path.name.endswith(".json"):
            try:
                json.loads(path.read_bytes())
            except ValueError as e:
                problems.append("record %s does not parse: %s" % (rel, e))
        elif ".jsonl" in path.name and rel.parts[0] in ("log", "metrics"):
            problems += jsonl_whole(path, rel)
    return problems


def jsonl_whole(path, rel):
    data = path.read_bytes()
    if data and not data.endswith(b"\n"):
        return ["%s ends in a partial line" % rel]
    for number, line in enumerate(data.splitlines(), 1):
        try:
            json.loads(line)
        except ValueError:
            return ["%s line %d is not whole JSON: %r" % (rel, number, line[:120])]
    return []


def stray_temps(state):
    """Temporary files of atomic writes left by a killed writer."""
    return ["temporary file left: %s" % p.relative_to(state) for p in sorted(Path(state).rglob(".*.tmp"))]


def no_staging(state):
    """No transfer is left half-done once the machine is synced."""
    return ["staging left: %s" % p.relative_to(state) for p in sorted(Path(state).rglob("*"))
            if p.name in STAGING_FILES]


def mirror_equals(machine, sources, complete=True):
    """Every session file of every channel mirror is byte-equal to its
    source, one file a session, and (when complete) each source is there.
    sources: vendor session id -> bytes."""
    problems = []
    seen = {}
    for channel in machine.mirror_dirs():
        for path in sorted(channel.iterdir()):
            found = MIRROR_NAME.match(path.name)
            if not found or not path.is_file():
                continue
            vendor = found.group(2)
            seen.setdefault(vendor, []).append(path.name)
            if vendor not in sources:
                problems.append("mirror file of an unknown session: %s" % path.name)
            elif path.read_bytes() != sources[vendor]:
                problems.append("mirror file %s differs from its source (%d bytes, source %d)"
                                % (path.name, path.stat().st_size, len(sources[vendor])))
    for vendor, names in seen.items():
        if len(names) > 1:
            problems.append("session %s mirrored %d times: %s" % (vendor, len(names), names))
    for vendor in sources if complete else ():
        if vendor not in seen:
            problems.append("session %s is not in the mirror" % vendor)
    return problems


def mirror_strays(machine):
    """A channel mirror holds only session files, its records, its staging
    directory and temporary files a killed writer left: a half-written copy
    under another name would not be compared by mirror_equals."""
    problems = []
    for channel in machine.mirror_dirs():
        for path in sorted(channel.iterdir()):
            name = path.name
            if path.is_dir() and name == ".staging":
                continue
            if path.is_file() and (MIRROR_NAME.match(name) or name in MIRROR_RECORDS
                                   or (name.startswith(".") and name.endswith(".tmp"))):
                continue
            problems.append("unexpected entry in the mirror: %s/%s" % (channel.name, name))
    return problems


def published_equals(backend, ws, session_id, data):
    """The session's committed layout is data: its size, digest and the
    stored bytes of its segments in order."""
    st = backend.state
    with st.lock:
        layout = st.layouts.get((ws.id, session_id))
        if layout is None:
            return ["session %s has no committed layout" % session_id]
        objects = st.buckets.get(ws.bucket, {})
        stored = []
        for segment in layout["segments"]:
            obj = objects.get("sessions/" + segment["name"])
            if obj is None:
                return ["segment %s of the committed layout is not stored" % segment["name"]]
            stored.append(obj.data)
        total_size, total_sha = layout["total_size"], layout["total_sha256"]
    problems = []
    whole = b"".join(stored)
    if (total_size, total_sha) != (len(data), hashlib.sha256(data).hexdigest()):
        problems.append("committed layout says %d bytes %s, the transcript is %d bytes"
                        % (total_size, total_sha[:12], len(data)))
    if whole != data:
        problems.append("stored segments (%d bytes) differ from the transcript (%d bytes)" % (len(whole), len(data)))
    return problems


def events_once(backend, user_ids):
    """No occurrence was recorded twice: each action, episode, flag and open
    event of these users has a key of its own. Gives (problems, resent):
    resent counts events delivered again after a kill, which the server
    recognised as already recorded."""
    st = backend.state
    with st.lock:
        events = [e for e in st.events if e.get("_user_id") in user_ids]
    emails = {u["email"] for u in st.users.values() if u["id"] in user_ids}
    problems, keys = [], {}
    for e in events:
        if e.get("event") not in OCCURRENCE_EVENTS:
            continue
        key = (e.get("event"), e.get("vendor_session_id"), e.get("channel_id"), e.get("kind"), e.get("turn"),
               e.get("record"), e.get("block"), e.get("surface"))
        if key in keys:
            problems.append("event recorded twice: %s" % json.dumps({k: v for k, v in e.items() if k != "_user_id"},
                                                                    sort_keys=True)[:300])
        keys[key] = e
    sent = sum(r.get("p_events") or 0 for r in backend.requests()
               if r["path"] == "/rest/v1/rpc/korvel_record_events" and r.get("user") in emails
               and r.get("status") == 200)
    return problems, max(0, sent - len(events))
