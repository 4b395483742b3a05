#!/usr/bin/env python3
"""`korvel mcp` serving 100 `open` calls in a row, the doorway's peak RSS
(VmHWM of its own process after the last answer: the rusage of a child
started from this process would count this process's pages too), on a
session joined to 11 channels of 500 sessions: the largest of these maps
whose answer (its pretty text and its structured content, about 7.9 MiB)
goes out under the 8 MiB an answer line may take, so each call builds the
map, records it and writes the answer. Beside it, in the notes, the same on
50 channels of 500, whose answer (about 36 MiB) is over the cap: each call
builds the map, finds it too large and answers with the error result. No
anchor: the goal is korvel's own median, at most 64 MiB."""

import json
import os
import statistics
import subprocess
import time

import benchlib as b

SESSION = "0f8fad5b-d9cb-469f-a165-70867728950e"
CALLS = 100


def message(id, method, params):
    return (json.dumps({"jsonrpc": "2.0", "id": id, "method": method, "params": params}) + "\n").encode()


def peak_rss_mib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
    raise SystemExit("no VmHWM for pid %d" % pid)


def serve(korvel, env):
    """One doorway, initialize and CALLS opens; (Sample, longest answer line, seconds a call)."""
    t0 = time.perf_counter()
    child = subprocess.Popen([str(korvel), "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env)
    child.stdin.write(message(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                                "clientInfo": {"name": "bench", "version": "1"}}))
    child.stdin.flush()
    child.stdout.readline()
    longest, t1 = 0, time.perf_counter()
    for i in range(1, CALLS + 1):
        child.stdin.write(message(i, "tools/call", {"name": "open", "arguments": {"client": "claude-code",
                                                                                 "session_id": SESSION}}))
        child.stdin.flush()
        line = child.stdout.readline()
        if not line:
            raise SystemExit("korvel mcp stopped answering at call %d" % i)
        longest = max(longest, len(line))
    per_call = (time.perf_counter() - t1) / CALLS
    rss = peak_rss_mib(child.pid)
    child.stdin.close()
    _, status, usage = os.wait4(child.pid, 0)
    sample = b.Sample(cpu=usage.ru_utime + usage.ru_stime, wall=time.perf_counter() - t0, rss=rss,
                      status=os.waitstatus_to_exitcode(status))
    if sample.status != 0:
        raise SystemExit("korvel mcp exited %d" % sample.status)
    return sample, longest, per_call


def home(root, args, channels):
    env = b.korvel_env(root)
    b.run([args.build / "bench" / "bench_navigation_map", "--make", env["KORVEL_HOME"], channels, 500])
    return env


def main():
    args = b.arguments(__doc__, rounds=3)
    before = b.load()
    with b.scratch("mcp-open") as root, b.scratch("mcp-open-small") as small_root:
        env, small_env = home(root, args, 50), home(small_root, args, 11)
        runs = b.alternate(args.rounds, {"served": lambda: serve(args.korvel, small_env),
                                         "refused": lambda: serve(args.korvel, env)}, warmup=0)
    big, small = runs["refused"], runs["served"]
    b.report("mcp, peak RSS after 100 opens, 11 x 500 (answers served)", "MiB", [r[0].rss for r in small],
             goal=64, direction="<=", load_before=before,
             notes="answer line %.2f MiB, %.2f s a call; 50 x 500 (answer over the cap, refused): peak RSS "
                   "median %.0f MiB, answer line %d bytes, %.2f s a call" % (
                       small[0][1] / (1 << 20), statistics.median(r[2] for r in small),
                       statistics.median(r[0].rss for r in big), big[0][1],
                       statistics.median(r[2] for r in big)))


if __name__ == "__main__":
    main()
