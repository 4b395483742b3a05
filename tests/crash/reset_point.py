"""The kill point of `reset-local apply`: a synced state home of uid 65534
with its client integration is inventoried, then apply is killed while it
closes admission, purges or repairs; apply is run again to its end and the
reset reopened."""

import json
import shutil
import tempfile
import threading
import time
from pathlib import Path

from test_reset_local import NOBODY, NOBODY_NAME, give_to_nobody

import checks
from harness import PATIENCE, Phase
from machines import CLIENT, Machine, join_on_server, small_transcript, team
from members import store_sign_in

AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
# What a purged, repaired and reopened state home may hold at its top.
LEFT_AFTER_RESET = {"integration.json", "lifecycle", "locks", "mirror", "sync.lock", "sync.lock.holder.json"}
# Mirror files beside the synced ones, so that the purge takes a while.
FILLER_FILES = 1500
# One reset trial at a time: the reset scans every korvel process of uid
# 65534, and refuses, as it must, when one of another trial is exiting at
# that moment and its environment can no longer be read.
ONE_AT_A_TIME = threading.Lock()


def journal_phase(path):
    try:
        return json.loads(Path(path).read_text()).get("phase")
    except (OSError, ValueError):
        return None


def phase_in_journal(word):
    def seen(trial, _entry):
        return journal_phase(trial.journal) == word
    return seen


class Reset:
    name = "reset"
    phases = [
        Phase("closing", 0.4, None),
        Phase("purge", 0.4, phase_in_journal("closed")),
        Phase("repair", 0.35, phase_in_journal("purged")),
    ]

    def run(self, t, out):
        with ONE_AT_A_TIME:
            self.run_alone(t, out)

    def run_alone(self, t, out):
        base = Path(tempfile.mkdtemp(prefix="korvel-crash-reset-"))  # uid 65534 must reach it
        base.chmod(0o755)
        t.on_cleanup(lambda: shutil.rmtree(base, ignore_errors=True))
        (base / "journals").mkdir()
        (base / "sysroot").mkdir()
        env = dict(t.base_env, KORVEL_TEST_SYSTEM_ROOT=str(base / "sysroot"))
        t.team = team(t.backend, env, t.root, t.tag, small_transcript("ann"))
        who = t.team.ann.who
        ann = Machine(env, base, who, "ann-" + t.tag, small_transcript("ann"), prefix=AS_NOBODY)
        store_sign_in(t.backend, ann.state, who)
        join_on_server(ann, t.team.ws.general)
        self.populate(t, ann)
        t.journal = base / "journals" / "r1.json"
        reset = ["reset-local", None, "--user", NOBODY_NAME, "--user-home", ann.home, "--state-home", ann.state,
                 "--journal", t.journal, "--reset-id", "r1"]

        def mode(word):
            reset[1] = word
            return reset

        give_to_nobody(base)
        r = ann.run(t.binary, *mode("inventory"), identity=False)
        if r.returncode != 0:
            out.problems.append("inventory: exit %d: %s" % (r.returncode, r.stderr.strip()[:300]))
            return
        proc = ann.start(t.binary, *mode("apply"), identity=False)
        if t.phase.seen is not None:
            while proc.poll() is None and not t.phase.seen(t, None):
                time.sleep(0.002)
        time.sleep(t.delay)
        out.killed = proc.poll() is None
        proc.kill()
        proc.communicate()
        for word in ("apply", "reopen"):
            r = ann.run(t.binary, *mode(word), identity=False, timeout=PATIENCE)
            if r.returncode != 0:
                out.problems.append("%s run to the end: exit %d: %s" % (word, r.returncode, r.stderr.strip()[:300]))
                return
        if journal_phase(t.journal) != "reopened":
            out.problems.append("journal ends in phase %s" % journal_phase(t.journal))
        left = {p.name for p in ann.state.iterdir()} - LEFT_AFTER_RESET
        if left:
            out.problems.append("left after the reset: %s" % sorted(left))
        if any(ann.state.joinpath("mirror").iterdir()):
            out.problems.append("mirror not empty after the reset")
        out.problems += checks.records_whole(ann.state) + checks.no_staging(ann.state)
        out.leftovers += checks.stray_temps(ann.state)
        store_sign_in(t.backend, ann.state, who)  # the reset signed the user out
        give_to_nobody(ann.home)
        out.problems += checks.strict_readers(ann, t.binary)

    def populate(self, t, ann):
        """Installs the client integration and syncs once, as uid 65534, then
        adds filler files to the channel's mirror."""
        give_to_nobody(ann.home)
        for args in (("install", CLIENT), ("sync",)):
            r = ann.run(t.binary, *args, identity=args[0] == "sync")
            assert r.returncode == 0, (args, r.stderr)
        [channel] = ann.mirror_dirs()
        for n in range(FILLER_FILES):
            (channel / ("filler-%04d.txt" % n)).write_bytes(b"x" * 512)
