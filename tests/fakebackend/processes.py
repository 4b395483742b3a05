"""The processes korvel leaves behind under a test's or the demo's
directory: detached background sync children sleep for up to minutes and
would otherwise reach the stand-in after their test or the demo ended."""

import ctypes
import os
import signal
import sys
import time
from pathlib import Path

_PR_SET_PDEATHSIG = 1


def tied_to_starter(sig=signal.SIGTERM):
    """A preexec_fn for Popen: the child gets sig when the thread that
    started it ends (the starter killed, or done without stopping it), so a
    stand-in never outlives its test run or demo. Start it from a thread
    that lives as long as the child is needed. None where the system has no
    parent-death signal."""
    if not sys.platform.startswith("linux"):
        return None
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    starter = os.getpid()

    def preexec():
        prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
        if os.getppid() != starter:  # the starter ended before the signal was set
            os.kill(os.getpid(), sig)

    return preexec


def processes_under(root):
    """Pids of the live processes whose HOME or KORVEL_HOME lies under root."""
    marks = [b"%s=%s" % (name, str(root).encode()) for name in (b"HOME", b"KORVEL_HOME")]
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            env = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if any(v == m or v.startswith(m + b"/") for v in env for m in marks):
            found.append(int(entry.name))
    return found


def background_wakes_under(root):
    """(pid, wake time) of each background sync child under root: when its
    claim time plus its delay has passed, it syncs."""
    wakes = []
    for pid in processes_under(root):
        try:
            argv = Path("/proc/%d/cmdline" % pid).read_bytes().decode().split("\0")
        except OSError:
            continue
        if "--background" not in argv or "--claimed-at" not in argv:
            continue
        delay = float(argv[argv.index("--delay") + 1]) if "--delay" in argv else 0.0
        wakes.append((pid, float(argv[argv.index("--claimed-at") + 1]) + delay))
    return wakes


def settle_background_syncs(root, horizon=20.0, patience=60.0):
    """Waits until no background child under root syncs now or within
    horizon seconds (those due later are left asleep); False when patience
    ran out first."""
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        if not [pid for pid, wake in background_wakes_under(root) if wake < time.time() + horizon]:
            return True
        time.sleep(0.1)
    return False


def end_processes_under(root, patience=10.0):
    """Kills every process under root: its process group when it leads one
    (a detached child), else the process alone."""
    own_group = os.getpgrp()
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        pids = processes_under(root)
        if not pids:
            return
        for pid in pids:
            try:
                group = os.getpgid(pid)
                if group == pid and group != own_group:
                    os.killpg(group, signal.SIGKILL)
                else:
                    os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
