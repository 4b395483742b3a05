"""Real doorways for the registry tests: the binary copied as <dir>/korvel
and started after the copy (so its build can be told), each kept on open
pipes until its input is closed.

A doorway knows its build only when its start time, in whole seconds as
procps derives it from the boot time (which on this platform runs up to a
couple of seconds behind the clock), is later than the file's change time:
a copy is handed out once a process started then would be."""

import hashlib
import json
import math
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

from conftest import korvel_binary

REGISTRATION_KEYS = ["pid", "started", "build_id", "label", "version", "executable", "registered_unix",
                     "refresh_count", "refreshed_from", "refresh", "client_wording"]
IMAGE_KEYS = ["pid", "started", "home", "build_id", "version", "previous_build", "refresh_count", "state",
              "target_build", "at"]


def process_clock() -> float:
    """Now as a process started now is stamped: the boot time plus the time
    since boot."""
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    with open("/proc/uptime") as f:
        return boot + float(f.read().split()[0])


def wait_until_started_after(path: Path):
    """Returns once a process started now gets a start time (whole seconds)
    after path's change time."""
    changed = path.stat().st_ctime
    while math.floor(process_clock()) <= changed:
        time.sleep(0.02)


def copy_binary(directory: Path, extra: bytes = b"") -> Path:
    """korvel copied into directory (with extra bytes appended, a build of
    its own); returns once a doorway started from it can tell its build."""
    directory.mkdir(parents=True, exist_ok=True)
    target = directory / "korvel"
    shutil.copyfile(korvel_binary(), target)
    if extra:
        with open(target, "ab") as f:
            f.write(extra)
    target.chmod(0o755)
    wait_until_started_after(target)
    return target


def sha256_of(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def ps_lstart(pid: int) -> str:
    out = subprocess.run(["ps", "-o", "lstart=", "-p", str(pid)], env=dict(os.environ, LC_ALL="C", TZ="UTC"),
                         capture_output=True, text=True, check=True).stdout
    return " ".join(out.split())


class Doorway:
    def __init__(self, binary: Path, env, *args):
        self.proc = subprocess.Popen([str(binary), "mcp", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env)
        self.pid = self.proc.pid
        self.next_id = 0

    def ask(self, method, params=None):
        """One request and its answer; the doorway has registered by then."""
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def initialize(self, client_name):
        return self.ask("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                       "clientInfo": {"name": client_name, "version": "1"}})

    def close(self):
        """Ends the input; the exit code."""
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)

    def stop(self):
        if self.proc.poll() is None:
            self.kill()
        self.proc.stdout.close()


def registration_path(state_home: Path, pid: int) -> Path:
    return state_home / "doorways" / f"{pid}.json"


def image_path(state_home: Path, pid: int) -> Path:
    return state_home / "lifecycle" / "images" / f"{pid}.json"


def read_record(path: Path, keys):
    """The record, checked to be one compact line with keys in declared
    order and mode 0600."""
    text = path.read_text()
    assert "\n" not in text
    record = json.loads(text)
    assert list(record) == keys
    assert json.dumps(record, separators=(",", ":"), ensure_ascii=False) == text
    assert path.stat().st_mode & 0o777 == 0o600
    return record


def wait_for(predicate, timeout=15.0):
    """Polls until predicate holds; a deadline for slow machines, not a
    timing assertion."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()
