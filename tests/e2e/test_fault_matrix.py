"""Every fault the stand-in injects, at every phase of a transfer: the
`sync` under the fault fails or passes as korvel's rules say, the next
`sync` once the fault is gone converges, and no mirror file ever holds a
byte its source does not.

Publishing phases run on ann's machine, which publishes her transcript
(for the phases of a multipart upload one big enough for two parts); the
reading phases on bob's, which mirrors ann's session (two segments,
published beside korvel) and publishes his own small one."""

import json
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "crash"))

import checks  # noqa: E402
from fakebackend.processes import end_processes_under  # noqa: E402
from fakebackend.rest import pg_error  # noqa: E402
from fakebackend.s3 import s3_error  # noqa: E402
from machines import MIB, join_on_server, small_transcript, team, transcript_bytes  # noqa: E402
from members import publish  # noqa: E402

RETRY_AFTER_S = 120
MULTIPART = 9 * MIB  # two parts of one segment


@dataclass(frozen=True)
class Phase:
    name: str
    method: str
    path: str      # searched in the path and query
    side: str      # "publish" (ann's machine; "multipart": with a transcript over 8 MiB) or "read" (bob's)
    body_at: int   # an offset inside the reply's body; 0: the reply has no body
    service: str   # whose error format its refusals take: "rest", "s3" or "storage"


PHASES = [
    Phase("reserve", "POST", r"^/rest/v1/rpc/korvel_store_reserve$", "publish", 20, "rest"),
    Phase("part PUT", "PUT", r"^/storage/v1/s3/[^?]*\?(.*&)?partNumber=", "multipart", 0, "s3"),
    Phase("complete", "POST", r"^/storage/v1/s3/[^?]*\?uploadId=", "multipart", 60, "s3"),
    Phase("commit", "POST", r"^/rest/v1/rpc/korvel_store_commit$", "publish", 20, "rest"),
    Phase("ranged GET", "GET", r"^/storage/v1/object/.*/sessions/", "read", 64 * 1024, "storage"),
    Phase("selects", "GET", r"^/rest/v1/(?!rpc/)", "read", 10, "rest"),
    Phase("selects in the pass", "GET", r"^/rest/v1/sessions\?select=id(%2C|,)owner_user_id", "read", 10, "rest"),
]


def refusal(phase, status, code, message):
    """A refusal in the phase's service's own format: (body, headers)."""
    if phase.service == "storage":
        return {"statusCode": str(status), "code": code, "error": code, "message": message}, {}
    reply = s3_error(status, code, message, "bucket/key") if phase.service == "s3" else pg_error(status, code, message)
    return reply.body.decode(), dict(reply.headers)


def throttle(status):
    def rule(phase):
        body, headers = refusal(phase, status, "SlowDown", "Please reduce your request rate.")
        return dict(status=status, body=body, headers=dict(headers, **{"Retry-After": str(RETRY_AFTER_S)}))
    return rule


def unread_body(phase):
    body, headers = refusal(phase, 500, "InternalError", "the gateway gave up before reading the request")
    return dict(early=True, status=500, body=body, headers=headers)


def reset(phase):
    # An UploadPart reply is whole once its head is out: its upload is cut instead.
    return dict(reset="response", after_bytes=phase.body_at, drain_s=1) if phase.body_at else \
        dict(reset="request", after_bytes=MIB)


def stall(phase):
    # An UploadPart reply is whole once its head is out: its upload stalls instead.
    return dict(stall_s=0.3, after_bytes=phase.body_at) if phase.body_at else \
        dict(stall_request_s=0.3, after_bytes=MIB)


def corrupt(phase):
    # An UploadPart reply carries what it says in its ETag.
    return dict(corrupt=[phase.body_at]) if phase.body_at else dict(etag='"%s"' % ("0" * 32))


FAULTS = {
    "429": throttle(429),
    "503": throttle(503),
    "stall": stall,
    "reset": reset,
    "cut body": lambda p: dict(truncate=p.body_at),
    "corrupt body": corrupt,
    "unread body": unread_body,
    # The client's HTTP library sends a request again on another connection
    # when a reused one closed before any answer; each resend meets the same
    # for as long as the first sync runs.
    "close": lambda p: dict(close=True, count=0),
    "close after handling": lambda p: dict(close="handled", count=0),
    "token expiry": lambda p: dict(expire_token=True),
}

# Cells where the fault cannot happen, and why.
NOT_APPLICABLE = {
    ("cut body", "part PUT"): "an UploadPart reply has no body to cut",
    ("unread body", "ranged GET"): "a GET carries no request body",
    ("unread body", "selects"): "a GET carries no request body",
    ("unread body", "selects in the pass"): "a GET carries no request body",
    **{("close after handling", p.name): "a read changes nothing at the service: the same as close"
       for p in PHASES if p.method == "GET"},
}

# Cells whose first `sync` gets through the fault, and why; every other
# cell's first `sync` fails and leaves the transfer to the next one.
PASSES = {
    **{("stall", p.name): "a short stall stays under every transfer limit" for p in PHASES},
    ("token expiry", "selects"): "a 401 is cured by a refresh and one resend",
    ("token expiry", "selects in the pass"): "the same",
    ("reset", "complete"): "a completion whose answer is lost is checked by reading the object",
    ("cut body", "complete"): "the same",
    ("corrupt body", "complete"): "the same",
    ("close after handling", "complete"): "the same",
    ("corrupt body", "part PUT"): "the refused completion restarts the segment's upload once",
    ("corrupt body", "ranged GET"): "a segment that fails its digest is planned again once",
}

# Faults after which a segment read resumes where its bytes broke off.
RESUMED = ("reset", "cut body")

CELLS = [(f, p) for f in FAULTS for p in PHASES if (f, p.name) not in NOT_APPLICABLE]


def cell_id(fault, phase):
    return "%s@%s" % (fault, phase.name)


@dataclass
class Scene:
    machine: object       # the one whose `sync` meets the fault
    sources: dict         # vendor session id -> bytes, every session of the mirror
    published: list       # (session id, bytes) the store must hold afterwards
    ws: object


def publishing_scene(backend, env, root, tag, size=64 * 1024):
    t = team(backend, env, root, tag, transcript_bytes(size))
    session = join_on_server(t.ann, t.ws.general)
    return Scene(t.ann, {t.ann.vendor: t.ann.data}, [(session, t.ann.data)], t.ws)


def reading_scene(backend, env, root, tag):
    t = team(backend, env, root, tag, transcript_bytes(300 * 1024), small_transcript("bob"))
    a = join_on_server(t.ann, t.ws.general)
    publish(t.ann.who, t.ws, a, t.ann.data, segments=2)
    b = join_on_server(t.bob, t.ws.general)
    return Scene(t.bob, {t.ann.vendor: t.ann.data, t.bob.vendor: t.bob.data},
                 [(a, t.ann.data), (b, t.bob.data)], t.ws)


def told(run, backend, scene, since, rule=None):
    """What a run printed and which of its requests reached the stand-in."""
    mine = [e for e in backend.requests(since) if (rule and e["fault"] == rule) or
            e.get("user") == scene.machine.who.email or scene.ws.bucket in e["path"]]
    sent = ["%s %s?%s %s%s" % (e["method"], e["path"], e["query"], e["status"], " (fault)" if e["fault"] else "")
            for e in mine]
    return "exit %d\n%s%s\n%s" % (run.returncode, run.stdout, run.stderr, "\n".join(sent))


def open_uploads(backend, ws):
    """Multipart uploads into the workspace's store left open."""
    with backend.state.lock:
        return [u["key"] for u in backend.state.uploads.values() if u["bucket"] == ws.bucket]


def expire_cooldown(state):
    """The cooldown's time has passed."""
    path = state / "cooldown.json"
    cooldown = json.loads(path.read_text())
    cooldown["until_unix"] = time.time() - 1
    path.write_text(json.dumps(cooldown, separators=(",", ":")))


def run_cell(backend, binary, env, root, fault, phase):
    if phase.side == "read":
        scene = reading_scene(backend, env, root, "m")
    else:
        scene = publishing_scene(backend, env, root, "m", MULTIPART if phase.side == "multipart" else 64 * 1024)
    m = scene.machine
    rule = backend.add_fault(user=m.who.email, method=phase.method, path=phase.path, with_query=True,
                             **FAULTS[fault](phase))
    since = backend.backend.seq

    started = time.time()
    r = m.run(binary, "sync")
    backend.remove_fault(rule)
    hits = len([e for e in backend.requests(since) if e["fault"] == rule])
    count = FAULTS[fault](phase).get("count", 1)
    assert hits >= 1 and (count == 0 or hits <= count), told(r, backend, scene, since, rule)
    passes = (fault, phase.name) in PASSES
    assert (r.returncode == 0) == passes, told(r, backend, scene, since, rule)
    assert checks.mirror_equals(m, scene.sources, complete=passes) == []
    end_processes_under(m.home)  # a continuation would retry on its own

    if fault in ("429", "503"):
        cooldown = json.loads((m.state / "cooldown.json").read_text())
        assert (cooldown["source"], cooldown["status"]) == ("retry_after", int(fault))
        assert started + RETRY_AFTER_S * 0.8 <= cooldown["until_unix"] <= time.time() + RETRY_AFTER_S * 1.2
        # A second process honours it: it sends nothing.
        since = backend.backend.seq
        again = m.run(binary, "sync", "--json")
        assert (again.returncode, json.loads(again.stdout)["outcome"]) == (0, "cooldown"), again
        assert [e for e in backend.requests(since) if e.get("user") == m.who.email] == []
        end_processes_under(m.home)
        expire_cooldown(m.state)

    if not passes:
        since = backend.backend.seq
        r = m.run(binary, "sync")
        assert r.returncode == 0, told(r, backend, scene, since)
        end_processes_under(m.home)
        if phase.name == "ranged GET" and fault in RESUMED:
            # The bytes that came before the fault are kept: the read resumes after them.
            ranges = [e["headers"].get("range") for e in backend.requests(since)
                      if e["method"] == "GET" and scene.ws.bucket in e["path"]]
            assert any(ranges), told(r, backend, scene, since)
    for session, data in scene.published:
        assert checks.published_equals(backend, scene.ws, session, data) == []
    assert checks.mirror_equals(m, scene.sources) == []
    assert checks.no_staging(m.state) + checks.records_whole(m.state) + checks.stray_temps(m.state) == []
    assert open_uploads(backend, scene.ws) == []
    if fault not in ("429", "503"):
        assert not (m.state / "cooldown.json").exists()


@pytest.mark.parametrize("fault, phase", [pytest.param(f, p, id=cell_id(f, p)) for f, p in CELLS])
def test_a_fault_at_a_phase_fails_or_passes_and_the_next_sync_converges(binary, backend, korvel_env, tmp_path,
                                                                        fault, phase):
    run_cell(backend, binary, korvel_env, tmp_path, fault, phase)


def test_a_cooldown_one_process_sets_stops_a_sync_already_running_in_another(binary, backend, korvel_env, tmp_path):
    scene = publishing_scene(backend, korvel_env, tmp_path, "cd", MULTIPART)
    m, email = scene.machine, scene.machine.who.email
    # Both parts stay on their way, unanswered, until the other command has met the 429.
    held = backend.add_fault(user=email, method="PUT", path=PHASES[1].path, with_query=True, hold=True, count=0)
    since = backend.backend.seq
    running = m.start(binary, "sync")
    deadline = time.monotonic() + 60
    while next(r["held"] for r in backend.faults() if r["id"] == held) < 2:
        assert running.poll() is None and time.monotonic() < deadline, running.communicate()
        time.sleep(0.02)

    # Another command of the same machine meets a 429 while the parts are on their way.
    backend.add_fault(user=email, method="GET", path="^/rest/v1/workspaces$", **throttle(429)(PHASES[-1]))
    other = m.run(binary, "workspace", "list", identity=False)
    assert other.returncode != 0 and "429" in other.stderr, other
    recorded = time.time()
    backend.release_fault(held)
    out, err = running.communicate(timeout=60)
    # The publication is deferred, not failed: a continuation takes it up when the cooldown ends.
    assert running.returncode == 0 and "deferred (service cooldown)" in out, (out, err)
    late = [(e["method"], e["path"], e["query"]) for e in backend.requests(since)
            if e["time"] > recorded and (e.get("user") == email or scene.ws.bucket in e["path"])]
    assert late == []
    assert not [l for l in backend.dump()["layouts"] if l["session_id"] == scene.published[0][0]]

    end_processes_under(m.home)
    backend.clear_faults()
    expire_cooldown(m.state)
    assert m.run(binary, "sync").returncode == 0
    assert checks.published_equals(backend, scene.ws, *scene.published[0]) == []
    assert checks.mirror_equals(m, scene.sources) == []


def test_a_segment_cut_after_a_corrupt_byte_is_read_again_whole(binary, backend, korvel_env, tmp_path):
    scene = reading_scene(backend, korvel_env, tmp_path, "cc")
    m = scene.machine
    # The bytes before the cut are kept for the next read to resume after
    # them; one of them is wrong.
    backend.add_fault(user=m.who.email, method="GET", path=PHASES[4].path, corrupt=[1000], truncate=64 * 1024)
    assert m.run(binary, "sync").returncode == 1
    assert checks.mirror_equals(m, scene.sources, complete=False) == []
    end_processes_under(m.home)
    r = m.run(binary, "sync")
    assert r.returncode == 0, r
    assert checks.mirror_equals(m, scene.sources) == []
    assert checks.no_staging(m.state) == []
