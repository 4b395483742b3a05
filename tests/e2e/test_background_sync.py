"""The detached background sync child through the binary: what it stores,
logs and starts next, started by join and by the turn-end hook or run
directly with its options."""

import json
import os
import re
import threading
import time
from pathlib import Path

import pytest

from members import store_sign_in

PATIENCE = 60  # seconds a detached child may take under a loaded machine


def in_session(korvel, acme, *args):
    return korvel("--client", "claude-code", "--session-id", "s1", "--session-file", acme.transcript, *args)


def trigger(acme):
    return json.loads((acme.state / "hook-sync" / "claude-code-s1.json").read_text())


def sync_log(acme):
    path = acme.state / "log" / "sync.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()
            if json.loads(line).get("trigger") == "hook"]


def wait_for_log(acme, count=1):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        records = sync_log(acme)
        if len(records) >= count:
            return records
        time.sleep(0.2)
    pytest.fail("no background record in log/sync.jsonl")


def children_of(transcript):
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")[:-1]
        except OSError:
            continue
        if str(transcript).encode() in argv and b"--background" in argv:
            found.append((int(entry.name), [a.decode() for a in argv]))
    return found


def lifecycle_id(korvel, acme):
    korvel("whoami")
    return json.loads((acme.state / "lifecycle" / "id.json").read_text())["id"]


def run_child(korvel, acme, lifecycle, *extra):
    r = in_session(korvel, acme, "sync", "--background", "--delay", "0", "--claimed-at", "%.3f" % time.time(),
                   "--lifecycle", lifecycle, *extra)
    assert (r.stdout, r.stderr) == ("", "")
    return r


def test_hook_child_argv_process_group_and_streams(korvel, acme):
    r = korvel("hook-sync", "claude-code", input=json.dumps(
        {"session_id": "s1", "transcript_path": str(acme.transcript), "hook_event_name": "Stop"}))
    assert (r.code, r.stdout, r.stderr) == (0, "", "")
    rec = trigger(acme)
    lifecycle = json.loads((acme.state / "lifecycle" / "id.json").read_text())["id"]
    kids = children_of(acme.transcript)
    assert len(kids) == 1
    pid, argv = kids[0]
    exe = os.path.realpath(os.environ.get("KORVEL_BINARY", "build/korvel"))
    claimed = argv[argv.index("--claimed-at") + 1]
    assert float(claimed) == rec["last_spawn_unix"] == rec["pending_unix"]
    assert argv == [exe, "--client", "claude-code", "--session-id", "s1", "--session-file", str(acme.transcript),
                    "sync", "--background", "--delay", "0", "--claimed-at", claimed, "--lifecycle", lifecycle]
    assert "e" not in claimed
    assert os.getpgid(pid) == pid
    assert os.getsid(pid) != pid
    for fd in "012":
        assert os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "/dev/null"
    assert inherited_fds(pid) == []


def inherited_fds(pid):
    """The child's descriptors beyond the standard three that came through
    its exec: the child is already running and opens files of its own, but
    it opens them close-on-exec, while anything it inherited cannot be."""
    found = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        if fd in ("0", "1", "2"):
            continue
        try:
            info = open("/proc/%d/fdinfo/%s" % (pid, fd)).read()
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            continue  # closed since the listing: the child's own
        flags = int(re.search(r"^flags:\s+([0-7]+)", info, re.M).group(1), 8)
        if not flags & os.O_CLOEXEC:
            found.append((fd, target))
    return found


def test_signed_out_child_is_blocked_and_starts_nothing(korvel, acme):
    r = korvel("hook-sync", "claude-code", input=json.dumps(
        {"session_id": "s1", "transcript_path": str(acme.transcript), "hook_event_name": "Stop"}))
    assert r.code == 0
    records = wait_for_log(acme)
    assert len(records) == 1
    line = (acme.state / "log" / "sync.jsonl").read_text().splitlines()[0]
    assert list(json.loads(line)) == sorted(json.loads(line))
    assert records[0]["outcome"] == "blocked"
    assert records[0]["channels"] == {"message": "Not logged in. Run `korvel login` first."}
    assert records[0]["tick"] == {"delayed": False, "loops": 0, "stable": False}
    rec = trigger(acme)
    assert rec["last_outcome"] == "blocked" and rec["delayed_until_unix"] == 0
    assert not (acme.state / "hook-sync" / "pending" / "claude-code-s1").exists()
    assert children_of(acme.transcript) == []  # the next child would start before the log line

    # Signing in re-opens the blocked publication for the next turn end.
    r = korvel("login", "--email", acme.ann.email, env={"KORVEL_PASSWORD": "secret-pass"})
    assert r.code == 0, r
    assert r.stdout == ("Logged in as ann@example.com.\n"
                        "1 session(s) with blocked or stalled publication will publish at the next turn end "
                        "on this machine.\n")
    assert trigger(acme)["last_outcome"] == "unblocked"
    assert (acme.state / "hook-sync" / "pending" / "claude-code-s1").exists()


def test_child_of_another_lifecycle_writes_nothing(korvel, acme):
    lifecycle_id(korvel, acme)
    run_child(korvel, acme, "0" * 32)
    assert not (acme.state / "hook-sync").exists()
    assert sync_log(acme) == []


def test_child_during_cooldown_claims_a_continuation_and_sends_nothing(korvel, backend, acme):
    store_sign_in(backend, acme.state, acme.ann)
    lifecycle = lifecycle_id(korvel, acme)
    until = time.time() + 300
    (acme.state / "cooldown.json").write_text(json.dumps(
        {"until_unix": until, "source": "retry_after", "status": 429, "consecutive": 1,
         "since_unix": time.time()}))
    backend.clear_requests()
    run_child(korvel, acme, lifecycle)
    assert backend.requests() == []
    rec = trigger(acme)
    assert rec["last_outcome"] == "progress"
    assert rec["delayed_until_unix"] > until - 0.25 * 300  # the end of the cooldown, jittered
    records = sync_log(acme)
    assert records[0]["outcome"] == "progress" and records[0]["duration_secs"] == 0
    assert records[0]["channels"]["cooldown"]["status"] == 429
    kids = children_of(acme.transcript)
    assert len(kids) == 1 and "--continuation" in kids[0][1]
    os.kill(kids[0][0], 9)


def test_join_child_syncs_and_status_says_up_to_date(korvel, backend, acme):
    store_sign_in(backend, acme.state, acme.ann)
    assert in_session(korvel, acme, "join", "general").code == 0
    records = wait_for_log(acme)
    assert records[0]["outcome"] == "synced", records
    assert records[0]["tick"] == {"delayed": True, "loops": 1, "stable": True}
    rec = trigger(acme)
    assert (rec["last_outcome"], rec["pending_unix"]) == ("synced", 0)
    assert rec["published_unix"] >= records[0]["ts"]
    assert "publication: up to date" in in_session(korvel, acme, "status").stdout
    assert children_of(acme.transcript) == []  # published: no next child (it starts before the log line)


def test_growing_transcript_stops_after_three_ticks(korvel, backend, acme):
    store_sign_in(backend, acme.state, acme.ann)
    assert in_session(korvel, acme, "join", "general").code == 0
    wait_for_log(acme)
    lifecycle = json.loads((acme.state / "lifecycle" / "id.json").read_text())["id"]
    stop = threading.Event()

    def keep_writing():  # a turn still being written: a whole line every 0.1 s
        n = 0
        while not stop.wait(0.1):
            n += 1
            with open(acme.transcript, "a") as f:
                f.write('{"type":"user","message":{"role":"user","content":"line %d"}}\n' % n)

    writer = threading.Thread(target=keep_writing)
    writer.start()
    try:
        run_child(korvel, acme, lifecycle)
    finally:
        stop.set()
        writer.join()
    last = sync_log(acme)[-1]
    assert last["outcome"] == "synced", last
    assert last["tick"] == {"delayed": False, "loops": 3, "stable": False}
    kids = children_of(acme.transcript)  # not yet stable: a plain child 30 s later
    assert len(kids) == 1 and "--continuation" not in kids[0][1]
    assert kids[0][1][kids[0][1].index("--delay") + 1] == "30"


def test_deleted_transcript_is_missing(korvel, backend, acme):
    store_sign_in(backend, acme.state, acme.ann)
    assert in_session(korvel, acme, "join", "general").code == 0
    wait_for_log(acme)
    lifecycle = json.loads((acme.state / "lifecycle" / "id.json").read_text())["id"]
    acme.transcript.unlink()
    run_child(korvel, acme, lifecycle)
    records = sync_log(acme)
    assert records[-1]["outcome"] == "missing"
    assert records[-1]["channels"] == {"message": "transcript missing or unreadable: %s" % acme.transcript}
