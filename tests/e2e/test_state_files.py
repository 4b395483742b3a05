"""Hostile files in the state home: FIFOs, devices and huge records where
records belong, links where logs and locks belong, temporary copies of the
credentials left by a killed writer, and bytes after a record's value."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

NOT_LOGGED_IN = "korvel: Not logged in. Run `korvel login` first.\n"
# A command that hangs fails the test here instead of holding the run.
LIMIT_S = 30


def state(home):
    return home / ".korvel"


def sign_in(korvel, user):
    r = korvel("login", "--email", user[0], env={"KORVEL_PASSWORD": user[1]}, timeout=LIMIT_S)
    assert r.code == 0, r


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def files_under(root):
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = Path(dirpath) / name
            if path.is_file() and not path.is_symlink():
                yield path


def special(path, kind):
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "zero":
        path.symlink_to("/dev/zero")
    else:  # a record far over any cap, sparse
        with open(path, "wb") as f:
            f.truncate(100 * 1024 * 1024)


# Runs argv[1:] from a small process of its own, so that the peak RSS
# measured is the program's and not that of whoever started it.
MEASURE = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def run_measured(args, env):
    """Runs the binary with args; returns (exit code, stderr, peak RSS in
    KiB). Still running after LIMIT_S fails the test."""
    binary = os.environ.get("KORVEL_BINARY") or str(Path(__file__).resolve().parents[2] / "build" / "korvel")
    proc = subprocess.Popen([sys.executable, "-c", MEASURE, binary, *args], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail("korvel %s still ran after %d s" % (" ".join(args), LIMIT_S))
    code, peak = out.split()
    return int(code), err, int(peak)


@pytest.mark.parametrize("kind", ["fifo", "zero", "huge"])
def test_special_credentials_read_as_signed_out(korvel_env, home, kind):
    special(state(home) / "credentials.json", kind)
    code, err, peak_kib = run_measured(["whoami"], korvel_env)
    assert (code, err) == (2, NOT_LOGGED_IN)
    assert peak_kib < 64 * 1024


@pytest.mark.parametrize("kind", ["fifo", "zero"])
def test_special_config_is_refused_by_name(korvel, user, home, kind):
    sign_in(korvel, user)
    korvel("workspace", "create", "acme", timeout=LIMIT_S)
    path = state(home) / "config.json"
    special(path, kind)
    # Readers take it as no default; rewriters refuse it with its name.
    assert korvel("workspace", "list", timeout=LIMIT_S).stdout == "acme (current)\n"
    r = korvel("workspace", "use", "--none", timeout=LIMIT_S)
    assert (r.code, r.stderr) == (1, "korvel: %s is not a regular file\n" % path)
    r = korvel("workspace", "use", "acme", timeout=LIMIT_S)
    assert (r.code, r.stderr) == (1, "korvel: %s is not a regular file\n" % path)


def test_special_cooldown_is_no_cooldown(korvel, user, home):
    sign_in(korvel, user)
    special(state(home) / "cooldown.json", "fifo")
    r = korvel("workspace", "list", timeout=LIMIT_S)
    assert r.code == 0, r


@pytest.mark.parametrize("kind", ["fifo", "zero"])
def test_special_lifecycle_id_is_refused_by_name(korvel, home, kind):
    path = state(home) / "lifecycle" / "id.json"
    special(path, kind)
    r = korvel("whoami", timeout=LIMIT_S)
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr == "korvel: the lifecycle record exists but cannot be read (%s is not a regular file)\n" % path


def test_links_at_logs_and_locks_are_not_followed(korvel, home, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim").write_text("untouched\n")
    log = state(home) / "log"
    log.mkdir(parents=True)
    (log / "cli.jsonl").symlink_to(outside / "victim")
    r = korvel("workspace", "use", "--none", timeout=LIMIT_S)
    assert r.code == 0, r
    assert (outside / "victim").read_text() == "untouched\n"

    for name in ("cli.jsonl", ".sync-log.lock"):
        (log / name).unlink()
    (log / ".sync-log.lock").symlink_to(outside / "new-lock")
    assert korvel("workspace", "use", "--none", timeout=LIMIT_S).code == 0
    assert not (outside / "new-lock").exists()
    assert not (log / "cli.jsonl").exists()

    lock = state(home) / "locks" / "config.lock"
    lock.unlink()
    lock.symlink_to(outside / "config.lock")
    r = korvel("workspace", "use", "--none", timeout=LIMIT_S)
    assert (r.code, r.stderr) == (1, "korvel: %s is a symbolic link, which is not followed\n" % lock)
    assert not (outside / "config.lock").exists()


def test_no_secret_survives_logout(korvel, user, home):
    sign_in(korvel, user)
    creds = state(home) / "credentials.json"
    stored = json.loads(creds.read_text())
    secrets = [stored["access_token"], stored["refresh_token"], user[1]]
    # What a writer killed mid-write leaves behind: a dead one's and, under
    # a reused pid, a living process's.
    left = [state(home) / (".credentials.json.%d.0.tmp" % pid) for pid in (dead_pid(), os.getpid())]
    for path in left:
        path.write_text(creds.read_text())

    r = korvel("logout", timeout=LIMIT_S)
    assert r.code == 0, r
    for path in files_under(state(home)):
        text = path.read_bytes()
        assert not any(s.encode() in text for s in secrets), path


def test_writing_credentials_removes_dead_writers_copies(korvel, user, home):
    sign_in(korvel, user)
    dead = state(home) / (".credentials.json.%d.7.tmp" % dead_pid())
    living = state(home) / (".credentials.json.%d.7.tmp" % os.getpid())
    for path in (dead, living):
        path.write_text("old tokens")
    sign_in(korvel, user)
    assert not dead.exists()
    assert living.exists()  # its writer may still be renaming it


def test_bytes_after_the_record_are_refused(korvel, signed_in, home):
    creds = state(home) / "credentials.json"
    assert korvel("whoami", timeout=LIMIT_S).code == 0
    creds.write_bytes(creds.read_bytes() + b"\0junk")
    r = korvel("whoami", timeout=LIMIT_S)
    assert (r.code, r.stderr) == (2, NOT_LOGGED_IN)
