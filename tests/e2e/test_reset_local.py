"""`korvel reset-local` run by an operator as the target user (uid 65534
through setpriv) on a scratch home that user owns: the target checks, the
journal, the closed admission, the purge with the integrations put back,
and the reopen."""

import json
import os
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import korvel_binary

BINARY = korvel_binary().resolve()
NOBODY = 65534
# A reset inspects every korvel process of its user, and one test here
# starts a korvel-named process with a relative state home, which any other
# reset running meanwhile would rightly refuse: the tests of this file run
# one after another on one worker (test.sh runs pytest with --dist loadgroup).
pytestmark = pytest.mark.xdist_group("reset_local_processes")
NOBODY_NAME = "nobody"


@pytest.fixture
def home(base):
    h = base / "home"
    (h / ".korvel").mkdir(parents=True)
    (base / "journals").mkdir()
    return h


def give_to_nobody(top: Path):
    for p in (top, *top.rglob("*")):
        os.lchown(p, NOBODY, NOBODY)


@pytest.fixture
def run(env, home, base):
    def go(*args, extra=None, as_root=False):
        give_to_nobody(home)
        give_to_nobody(base / "journals")
        e = {k: v for k, v in dict(env, **(extra or {})).items() if v is not None}
        cmd = [str(BINARY), *map(str, args)]
        if not as_root:
            cmd = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", *cmd]
        return subprocess.run(cmd, env=e, cwd=str(home), capture_output=True, text=True, timeout=120)
    return go


@pytest.fixture
def reset(run, home, base):
    """reset(mode, reset_id="r1", journal=None, **overrides) with every target given."""
    def go(mode, reset_id="r1", journal=None, extra=None, as_root=False, **targets):
        opts = {"user": NOBODY_NAME, "user-home": home, "state-home": home / ".korvel",
                "journal": journal or base / "journals" / (reset_id + ".json"), "reset-id": reset_id}
        opts.update({k.replace("_", "-"): v for k, v in targets.items()})
        args = ["reset-local", mode]
        for key, value in opts.items():
            args += ["--" + key, value]
        return run(*args, extra=extra, as_root=as_root)
    return go


def populate(run, home: Path):
    r = run("install", "claude-code")
    assert r.returncode == 0, r
    state = home / ".korvel"
    (state / "credentials.json").write_text(json.dumps(
        {"access_token": "a", "refresh_token": "r", "expires_at": 4e9, "user_id": "u", "email": "u@example.com"}))
    (state / "credentials.json").chmod(0o600)
    channel = state / "mirror" / "c-1"
    channel.mkdir(parents=True)
    (channel / "s-1.jsonl").write_text('{"type":"user"}\n')
    return state


def journal_line(r):
    assert r.returncode == 0, r
    assert r.stdout.endswith("\n") and r.stdout.count("\n") == 1, r
    assert r.stderr == "", r
    return json.loads(r.stdout)


def refused(r, text):
    assert r.returncode == 1, r
    assert r.stdout == "", r
    assert r.stderr.strip().endswith(text), r


def lifecycle_id(state: Path):
    return json.loads((state / "lifecycle" / "id.json").read_text())["id"]


def test_root_is_refused_before_anything(reset, base, home):
    before = sorted(p.name for p in (home / ".korvel").iterdir())
    refused(reset("inventory", as_root=True), "run reset-local as the target user, never root")
    assert list((base / "journals").iterdir()) == []
    assert sorted(p.name for p in (home / ".korvel").iterdir()) == before


def test_inventory_apply_and_reopen(run, reset, home, base):
    state = populate(run, home)
    journal = base / "journals" / "r1.json"

    r = reset("inventory")
    assert r.stdout.startswith('{"schema_version":1,"reset_id":"r1","user":'), r
    receipt = journal_line(r)
    assert receipt["phase"] == "inventoried"
    assert receipt["integrated_clients"] == ["claude-code"]
    assert receipt["signed_out"] is False
    text = journal.read_text()
    assert text.startswith('{\n  "schema_version": 1,\n') and not text.endswith("\n")
    assert json.loads(text) == receipt
    assert stat.S_IMODE(journal.stat().st_mode) == 0o600
    assert (base / "journals" / "r1.lock").exists()

    # Something new after the inventory: nothing is closed or removed.
    (state / "mirror" / "c-1" / "s-2.jsonl").write_text("{}\n")
    refused(reset("apply"), "state changed since inventory; review and create a new inventory before deletion")
    assert not (state / "lifecycle" / "reset.json").exists()
    assert (state / "credentials.json").exists()

    old_lifecycle = lifecycle_id(state)
    journal_line(reset("inventory"))
    receipt = journal_line(reset("apply"))
    assert receipt["phase"] == "verified"
    assert receipt["admission_closed"] and receipt["signed_out"] and receipt["integration_verified"]
    assert receipt["previous_lifecycle_id"] == old_lifecycle
    assert receipt["lifecycle_id"] == lifecycle_id(state) != old_lifecycle
    # sync.lock is the machine sync lock's file, which the purge itself takes.
    left = sorted(p.name for p in state.iterdir() if p.name != "sync.lock")
    assert left == ["integration.json", "lifecycle", "locks", "mirror"]
    assert list((state / "mirror").iterdir()) == []
    assert json.loads((state / "integration.json").read_text())["claude-code"]["state"] == "integrated"
    settings = (home / ".claude" / "settings.json").read_text()
    assert "hook-rewrite" in settings and str(BINARY) in settings
    assert "korvel" in json.loads((home / ".claude.json").read_text())["mcpServers"]
    assert (home / ".claude" / "skills" / "korvel" / "SKILL.md").exists()

    refused(run("whoami"), "local reset is in progress; admission remains closed until the operator reopens it")
    reopened = reset("reopen")
    receipt = journal_line(reopened)
    assert receipt["phase"] == "reopened" and receipt["admission_closed"] is False
    assert not (state / "lifecycle" / "reset.json").exists()
    assert run("whoami").returncode == 2
    assert reset("reopen").stdout == reopened.stdout
    assert journal.read_text() == json.dumps(receipt, indent=2)


def test_target_checks(reset, run, home, base):
    state = home / ".korvel"
    (home / ".codex" / "inner").mkdir(parents=True)
    (base / "elsewhere").mkdir()
    (base / "linked").symlink_to(base / "journals")
    cases = [
        (dict(reset_id="a" * 129), {}, "--reset-id must be a nonempty operator identifier (letters, digits, '-' or '_')"),
        (dict(reset_id="r.1"), {}, "--reset-id must be a nonempty operator identifier (letters, digits, '-' or '_')"),
        (dict(state_home=home), {"KORVEL_HOME": str(home)},
         "the state home must not be the target user home or its ancestor"),
        (dict(state_home=home / ".codex" / "inner"), {"KORVEL_HOME": str(home / ".codex" / "inner")},
         "vendor configuration and original conversation directories are never reset targets"),
        ({}, {"KORVEL_HOME": str(base / "elsewhere")},
         "--user-home must match HOME and --state-home must match the active KORVEL_HOME; no implicit target "
         "selection"),
        (dict(journal="journals/r1.json"), {}, "journal must be an absolute regular file outside the erased state "
         "home, in an existing canonical directory"),
        (dict(journal=state / "r1.json"), {}, "journal must be an absolute regular file outside the erased state "
         "home, in an existing canonical directory"),
        (dict(journal=base / "linked" / "r1.json"), {}, "journal must be an absolute regular file outside the "
         "erased state home, in an existing canonical directory"),
    ]
    for targets, extra, text in cases:
        refused(reset("inventory", extra=extra, **targets), text)
    (state / "mirror").mkdir()
    (state / "mirror" / "link").symlink_to(state)
    refused(reset("inventory"), "reset refuses symlink %s" % (state / "mirror" / "link"))
    (state / "mirror" / "link").unlink()
    os.mkfifo(state / "pipe")
    refused(reset("inventory"), "reset refuses non-regular state entries")
    assert list((base / "journals").iterdir()) == []


def test_modes_out_of_order_and_foreign_journals(reset, run, home, base):
    populate(run, home)
    refused(reset("apply"), "inventory is required before apply/verify/reopen")
    journal_line(reset("inventory"))
    journal_line(reset("inventory", reset_id="r2"))
    refused(reset("verify"), "resume apply before verification")

    newer = base / "journals" / "newer.json"
    receipt = json.loads((base / "journals" / "r1.json").read_text())
    newer.write_text(json.dumps(dict(receipt, schema_version=2), indent=2))
    refused(reset("apply", journal=newer), "explicit targets do not match the reset journal")

    journal_line(reset("apply"))
    refused(reset("apply", reset_id="r2"), "another reset owns admission")


@pytest.fixture
def korvel_named_sleeper(base):
    """sleeper(korvel_home) starts a program named korvel-agent as uid 65534
    with that KORVEL_HOME; every one started is ended afterwards."""
    program = base / "bin" / "korvel-agent"
    program.parent.mkdir()
    shutil.copy2("/bin/sleep", program)
    program.chmod(0o755)
    started = []

    def go(korvel_home):
        env = {"PATH": os.environ["PATH"], "HOME": str(base / "home"), "KORVEL_HOME": str(korvel_home)}
        proc = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                 str(program), "300"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=())
        started.append(proc)
        return proc

    yield go
    for proc in started:
        proc.kill()
        proc.wait()


def wait_running(proc, program: Path):
    # setpriv execs the program in place: wait until the pid runs it.
    for _ in range(3000):
        try:
            if os.readlink("/proc/%d/exe" % proc.pid) == str(program):
                return
        except OSError:
            pass
        time.sleep(0.01)
    pytest.fail("the stand-in process never started")


def test_processes_of_another_build_block_apply(reset, run, home, base, korvel_named_sleeper):
    populate(run, home)
    program = base / "bin" / "korvel-agent"
    relative = korvel_named_sleeper("relative/dir")
    wait_running(relative, program)
    refused(reset("inventory"), "Korvel pid %d uses a relative state home which cannot be safely classified; "
                                "let it finish before reset" % relative.pid)
    relative.kill()
    relative.wait()

    elsewhere = korvel_named_sleeper(base / "elsewhere")
    using = korvel_named_sleeper(home / ".korvel")
    wait_running(elsewhere, program)
    wait_running(using, program)
    receipt = journal_line(reset("inventory"))
    assert [(p["pid"], p["current_build"]) for p in receipt["running_processes"]] == [(using.pid, False)]
    refused(reset("apply"), "older or unidentifiable Korvel processes still use this home (pids %d); let workers "
                            "finish and reconnect doorways through the client, then resume reset; no application "
                            "process was killed" % using.pid)
    assert using.poll() is None
    recorded = json.loads((base / "journals" / "r1.json").read_text())
    assert [p["pid"] for p in recorded["running_processes"]] == [using.pid]
    assert recorded["phase"] == "closed"
