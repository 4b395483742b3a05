"""kill -9 at random points of korvel's long commands.

A trial sets up fresh machines, starts the command, watches for the phase
it was dealt (a request of that phase in the stand-in's log, or a reset
journal's phase), waits a random delay and kills the process with SIGKILL.
Then it runs the same command to its end and checks what must hold
afterwards (checks.py). The stand-in is slowed by fault rules (SLOW_RULES)
so that every phase lasts long enough to be hit.

Each trial draws its kill point from its own seeded generator, so a seed
and a trial count give the same plan whatever runs in parallel."""

import os
import random
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field

from fakebackend.processes import end_processes_under, processes_under, settle_background_syncs

import checks
from machines import CLIENT, MIB, forget_workspace, join_on_server, small_transcript, team, transcript_bytes

PUBLISH_MIB = float(os.environ.get("KORVEL_CRASH_PUBLISH_MIB", "40"))
CHILD_MIB = float(os.environ.get("KORVEL_CRASH_CHILD_MIB", "12"))
PATIENCE = 120  # seconds a command run to its end may take on a loaded machine

RESERVE = "/rest/v1/rpc/korvel_store_reserve"
COMMIT = "/rest/v1/rpc/korvel_store_commit"
JOIN_RPC = "/rest/v1/rpc/korvel_join_channel"
VIEWS = "/rest/v1/rpc/korvel_channel_views"

# Always-on slow-downs, so that each phase has a window to be killed in.
SLOW_RULES = [
    dict(method="POST", path="^%s$" % RESERVE, stall_s=0.25, count=0),
    dict(method="POST", path="^%s$" % COMMIT, stall_s=0.3, count=0),
    dict(method="POST", path="^%s$" % JOIN_RPC, stall_s=0.25, count=0),
    dict(method="PUT", path="^/storage/v1/s3/.*partNumber=", with_query=True, delay_s=0.2, count=0),
    dict(method="POST", path="^/storage/v1/s3/.*uploadId=", with_query=True, stall_s=0.25, count=0),
    dict(method="GET", path="^/storage/v1/object/.*/sessions/", stall_s=0.25, after_bytes=MIB, count=0),
]


def install_slow_rules(backend):
    for rule in SLOW_RULES:
        backend.add_fault(**rule)


@dataclass
class Phase:
    name: str
    window: float  # the kill lands up to this many seconds after the phase is seen
    seen: callable  # (trial, log entry) -> bool; None: the command's start


@dataclass
class Outcome:
    point: str
    phase: str
    delay: float
    killed: bool = False      # the signal reached a running process
    problems: list = field(default_factory=list)
    resent: int = 0           # events delivered again and recognised as duplicates
    leftovers: list = field(default_factory=list)  # temporary files a killed writer left
    seconds: float = 0.0

    @property
    def survived(self):
        return not self.problems


def rpc_by(path, machine_attr):
    def seen(trial, e):
        machine = getattr(trial.team, machine_attr)
        return e["path"] == path and e.get("user") == machine.who.email
    return seen


def s3_in_store(method, query_word):
    def seen(trial, e):
        return (e["method"] == method and e["path"].startswith("/storage/v1/s3/%s/" % trial.team.ws.bucket)
                and query_word in e["query"])
    return seen


def object_get_in_store(trial, e):
    return e["method"] == "GET" and e["path"].startswith("/storage/v1/object/%s/sessions/" % trial.team.ws.bucket)


PUBLISH_PHASES = [
    Phase("reserve", 0.6, rpc_by(RESERVE, "ann")),
    Phase("parts", 1.2, s3_in_store("PUT", "partNumber=")),
    Phase("complete", 0.6, s3_in_store("POST", "uploadId=")),
    Phase("commit", 2.0, rpc_by(COMMIT, "ann")),
]


class Trial:
    """One kill: its number, generator, directory and stand-in."""

    def __init__(self, number, seed, point, root, backend, base_env, binary):
        self.number, self.point, self.root = number, point, root
        self.rng = random.Random("%s/%d" % (seed, number))
        self.phase = self.rng.choice(point.phases)
        self.delay = round(self.rng.uniform(0, self.phase.window), 3)
        self.backend, self.base_env, self.binary = backend, base_env, binary
        self.tag = "t%d" % number
        self.team = None
        self.journal = None
        self.cleanups = []

    def on_cleanup(self, step):
        self.cleanups.append(step)

    def outcome(self):
        return Outcome(self.point.name, self.phase.name, self.delay)

    # -- killing -------------------------------------------------------------

    def wait_for_phase(self, since, alive):
        """True once a request of the trial's phase is in the log; False when
        alive() turned false first."""
        while True:
            for e in self.backend.requests(since):
                since = e["seq"]
                if self.phase.seen(self, e):
                    return True
            if not alive():
                return False
            time.sleep(0.005)

    def kill_after_phase(self, proc, since):
        """Kills proc (a Popen) the trial's delay after its phase began;
        True when the signal found it running."""
        if self.phase.seen is not None and not self.wait_for_phase(since, lambda: proc.poll() is None):
            proc.communicate()
            return False
        time.sleep(self.delay)
        killed = proc.poll() is None
        proc.kill()
        proc.communicate()
        return killed

    def finish(self, machine, *args):
        r = machine.run(self.binary, *args, timeout=PATIENCE)
        if r.returncode != 0:
            return ["%s run to the end: exit %d: %s" % (" ".join(args), r.returncode,
                                                         (r.stderr or r.stdout).strip()[:300])]
        return []

    def machine_problems(self, machine, sources, out):
        out.leftovers += checks.stray_temps(machine.state)
        return (checks.strict_readers(machine, self.binary, settled=True) + checks.records_whole(machine.state)
                + checks.no_staging(machine.state) + checks.mirror_equals(machine, sources)
                + checks.mirror_strays(machine))

    def event_problems(self, out, *machines):
        problems, out.resent = checks.events_once(self.backend, {m.who.id for m in machines})
        return problems

    def cleanup(self):
        end_processes_under(self.root)
        if self.team is not None:
            forget_workspace(self.backend, self.team.ws)
        for step in reversed(self.cleanups):
            step()


# -- the kill points -----------------------------------------------------------------------------

class Publish:
    """`sync` publishing a 40 MiB transcript: reserve, parts, complete, commit."""
    name = "publish"
    phases = PUBLISH_PHASES

    def run(self, t, out):
        t.team = team(t.backend, t.base_env, t.root, t.tag, transcript_bytes(int(PUBLISH_MIB * MIB)))
        ann = t.team.ann
        session = join_on_server(ann, t.team.ws.general)
        since = t.backend.backend.seq
        out.killed = t.kill_after_phase(ann.start(t.binary, "sync"), since)
        out.problems += t.finish(ann, "sync")
        out.problems += checks.published_equals(t.backend, t.team.ws, session, ann.data)
        out.problems += t.machine_problems(ann, {ann.vendor: ann.data}, out)
        out.problems += t.event_problems(out, ann)


class Download:
    """A teammate's `sync` staging and mirroring a published 40 MiB session."""
    name = "download"
    phases = [
        Phase("views", 0.8, rpc_by(VIEWS, "bob")),
        Phase("segment GET", 1.5, object_get_in_store),
        Phase("own publish", 1.5, rpc_by(RESERVE, "bob")),
    ]

    def run(self, t, out):
        t.team = team(t.backend, t.base_env, t.root, t.tag, transcript_bytes(int(PUBLISH_MIB * MIB)),
                      small_transcript("bob"))
        ann, bob = t.team.ann, t.team.bob
        session = join_on_server(ann, t.team.ws.general)
        if ann.run(t.binary, "sync").returncode != 0:
            out.problems.append("ann's publish failed before the kill")
            return
        join_on_server(bob, t.team.ws.general)
        since = t.backend.backend.seq
        out.killed = t.kill_after_phase(bob.start(t.binary, "sync"), since)
        out.problems += t.finish(bob, "sync")
        out.problems += checks.published_equals(t.backend, t.team.ws, session, ann.data)
        out.problems += t.machine_problems(bob, {ann.vendor: ann.data, bob.vendor: bob.data}, out)
        out.problems += t.event_problems(out, ann, bob)


# A background sync that failed (a loaded stand-in, a kill's leftovers)
# leaves the work to a child it schedules: at most 72 s later for the first
# retry (60 s, jittered by up to 1.2), 31 s for a Stop inside its floor, 30 s
# for a session not yet current. The checks wait for such a child; one due
# later than this is left asleep.
RETRY_HORIZON = 90


def settle(t, out):
    patience = PATIENCE + RETRY_HORIZON
    if not settle_background_syncs(t.root, horizon=RETRY_HORIZON, patience=patience):
        out.problems.append("a background child was still due or running after %d s" % patience)


class Join:
    """`join`: the channel lookup, the join call, the join record and the
    start of the background child; then the child publishes."""
    name = "join"
    phases = [
        Phase("start", 0.5, None),
        Phase("channels", 0.4, lambda t, e: e["path"] == "/rest/v1/channels"
              and e.get("user") == t.team.ann.who.email),
        Phase("join call", 0.5, rpc_by(JOIN_RPC, "ann")),
    ]

    def run(self, t, out):
        t.team = team(t.backend, t.base_env, t.root, t.tag, transcript_bytes(64 * 1024))
        ann = t.team.ann
        since = t.backend.backend.seq
        out.killed = t.kill_after_phase(ann.start(t.binary, "join", "general"), since)
        out.problems += t.finish(ann, "join", "general")
        settle(t, out)
        out.problems += published_session(t, ann)
        out.problems += t.machine_problems(ann, {ann.vendor: ann.data}, out)
        out.problems += t.event_problems(out, ann)


def published_session(t, machine):
    rows = [s for s in t.backend.state.tables["sessions"]
            if s["vendor_session_id"] == machine.vendor and s["owner_user_id"] == machine.who.id]
    if len(rows) != 1:
        return ["%d server sessions for %s" % (len(rows), machine.vendor)]
    return checks.published_equals(t.backend, t.team.ws, rows[0]["id"], machine.data)


def hook_event(machine, name="SessionEnd"):
    import json
    return json.dumps({"session_id": machine.vendor, "transcript_path": str(machine.transcript),
                       "hook_event_name": name})


def background_children(root):
    found = []
    for pid in processes_under(root):
        try:
            argv = open("/proc/%d/cmdline" % pid, "rb").read().split(b"\0")
        except OSError:
            continue
        if b"--background" in argv:
            found.append(pid)
    return found


class Background:
    """The detached child a turn-end hook starts (`sync --background`),
    publishing a 12 MiB transcript; the next turn end starts another."""
    name = "background"
    phases = [Phase(p.name, p.window, p.seen) for p in PUBLISH_PHASES]

    def run(self, t, out):
        t.team = team(t.backend, t.base_env, t.root, t.tag, transcript_bytes(int(CHILD_MIB * MIB)))
        ann = t.team.ann
        session = join_on_server(ann, t.team.ws.general)
        since = t.backend.backend.seq
        r = ann.run(t.binary, "hook-sync", CLIENT, identity=False, input=hook_event(ann))
        if r.returncode != 0:
            out.problems.append("hook-sync exit %d: %s" % (r.returncode, r.stderr.strip()[:200]))
            return
        children = lambda: background_children(t.root)  # noqa: E731
        deadline = time.monotonic() + 10
        while not children() and time.monotonic() < deadline:
            time.sleep(0.01)
        if t.wait_for_phase(since, lambda: bool(children())):
            time.sleep(t.delay)
            for pid in children():
                try:
                    os.kill(pid, signal.SIGKILL)
                    out.killed = True
                except ProcessLookupError:
                    pass
        settle(t, out)
        r = ann.run(t.binary, "hook-sync", CLIENT, identity=False, input=hook_event(ann))
        if r.returncode != 0:
            out.problems.append("hook-sync again: exit %d" % r.returncode)
        settle(t, out)
        out.problems += checks.published_equals(t.backend, t.team.ws, session, ann.data)
        out.problems += t.machine_problems(ann, {ann.vendor: ann.data}, out)
        out.problems += t.event_problems(out, ann)


def reset_points_missing():
    """Why the reset's kill points cannot run here, or None: they run
    commands as uid 65534, which needs root and setpriv."""
    if os.geteuid() != 0:
        return "the reset-local kill points run only as root (they run commands as uid 65534)"
    if not shutil.which("setpriv"):
        return "setpriv (util-linux) runs the reset-local kill points as uid 65534"
    return None


def all_points():
    """Every kill point; the reset's only where they can run
    (test_reset_points_run skips, or fails under KORVEL_CI=1, where not)."""
    points = [Publish(), Download(), Join(), Background()]
    if reset_points_missing() is None:
        from reset_point import Reset
        points.append(Reset())
    return points


def plan(seed, trials, points=None):
    """(number, point) of every trial: the points in turn."""
    points = points or all_points()
    return [(n, points[n % len(points)]) for n in range(trials)]


def run_trial(number, point, seed, root, backend, base_env, binary):
    started = time.monotonic()
    root.mkdir(parents=True)
    t = Trial(number, seed, point, root, backend, base_env, binary)
    out = t.outcome()
    try:
        point.run(t, out)
    except Exception as e:  # a harness failure is a failed trial, with its reason
        out.problems.append("harness: %r" % e)
    finally:
        t.cleanup()
    out.seconds = time.monotonic() - started
    if out.survived:
        subprocess.run(["rm", "-rf", str(root)])
    return out


def run_all(seed, trials, base, backend, base_env, binary, workers, points=None):
    """Runs the plan on `workers` threads; the outcomes in trial order."""
    jobs = plan(seed, trials, points)
    outcomes = [None] * len(jobs)
    lock = threading.Lock()
    queue = list(jobs)

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                number, point = queue.pop(0)
            outcomes[number] = run_trial(number, point, seed, base / ("trial-%03d" % number), backend, base_env,
                                         binary)

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return outcomes


def table(outcomes):
    """Kill points and outcomes: one row a point and phase (killed: the
    signal found the process running; resent: events delivered again and
    recognised by the server; temps: trials that left a temporary file;
    secs: mean seconds a trial), then the failures and leftovers."""
    rows = {}
    for o in outcomes:
        r = rows.setdefault((o.point, o.phase), [0, 0, 0, 0, 0, 0.0])
        for i, v in enumerate((1, o.killed, o.survived, o.resent, bool(o.leftovers), o.seconds)):
            r[i] += v
    head = "%-11s %-12s %6s %6s %8s %6s %5s %5s"
    row = "%-11s %-12s %6d %6d %8d %6d %5d %5.1f"
    lines = [head % ("point", "phase", "trials", "killed", "survived", "resent", "temps", "secs")]
    for (point, phase), r in sorted(rows.items()):
        lines.append(row % (point, phase, *r[:5], r[5] / r[0]))
    total = [sum(r[i] for r in rows.values()) for i in range(6)]
    lines.append(row % ("all", "", *total[:5], total[5] / max(1, total[0])))
    for number, o in enumerate(outcomes):
        if o.leftovers:
            lines.append("left by trial %d %s/%s: %s" % (number, o.point, o.phase, ", ".join(o.leftovers)))
        if not o.survived:
            lines.append("FAILED trial %d %s/%s after %.3f s%s:" % (number, o.point, o.phase, o.delay,
                                                                   "" if o.killed else " (ran through)"))
            lines += ["    " + p for p in o.problems]
    return "\n".join(lines)
