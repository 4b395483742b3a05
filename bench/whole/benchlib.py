"""What the whole-process rows of scripts/bench.sh share.

A row is a script beside this module (bench/whole/<name>.py) that times
whole processes, korvel's command and its anchor, in alternating rounds and
prints one JSON line with `report`. Progress and notes go to stderr; stdout
holds only that line. `python3 bench/whole/benchlib.py table FILE...` prints
the table of such lines.

Measuring: `run` starts one child through the build's bench_child_rusage,
which forks, execs the command, waits for it and writes the command's own
CPU time (user + system), wall time and peak RSS. A child started straight
from this process would report this process's peak RSS: at exec, ru_maxrss
keeps the high-water mark of the address space the exec replaced (a
`/bin/true` read 27 MiB that way, and 100 MiB more once the harness had
grown by 100 MiB; through the wrapper it reads about 1 MiB). `alternate` runs the sides in turn, korvel first, round
after round, so that a change in the machine's load reaches both sides.
`backend` starts the backend stand-in (tests/fakebackend) as a process of
its own and gives korvel's environment for it.
"""

import argparse
import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))

from fakebackend.client import Client  # noqa: E402
from fakebackend.processes import end_processes_under, tied_to_starter  # noqa: E402


def arguments(doc, rounds=15):
    """The options every row takes: --build (the Release tree, default
    build-release), --korvel (default KORVEL_BINARY, else the tree's
    korvel) and --rounds."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", type=Path, default=REPO / "build-release")
    ap.add_argument("--korvel", type=Path, default=os.environ.get("KORVEL_BINARY"))
    ap.add_argument("--rounds", type=int, default=rounds)
    args = ap.parse_args()
    args.build = args.build.resolve()
    args.korvel = (args.korvel or args.build / "korvel").resolve()
    global _child_rusage
    _child_rusage = args.build / "bench" / "bench_child_rusage"
    return args


_child_rusage = None  # set by arguments()


def note(text):
    print(text, file=sys.stderr, flush=True)


def load():
    """The 1-minute load average, which every row reports beside its figures."""
    return os.getloadavg()[0]


@dataclass
class Sample:
    cpu: float    # user + system seconds of the child
    wall: float   # seconds from start to reaped
    rss: float    # peak resident set, MiB
    status: int   # exit status, or -signal


def run(argv, stdin=None, env=None, cwd=None, stdout=None, check=True):
    """Runs argv to its end and measures it. stdin is a file path (read by
    the child) or None for /dev/null; stdout a file path or None for
    /dev/null. A non-zero exit fails the row unless check is False."""
    if _child_rusage is None or not _child_rusage.exists():
        sys.exit("no bench_child_rusage in the build tree (%s): build the benchmarks" % _child_rusage)
    with contextlib.ExitStack() as files:
        fin = files.enter_context(open(stdin, "rb")) if stdin else subprocess.DEVNULL
        fout = files.enter_context(open(stdout, "wb")) if stdout else subprocess.DEVNULL
        ferr = files.enter_context(tempfile.TemporaryFile())
        figures = files.enter_context(tempfile.NamedTemporaryFile(prefix="korvel-bench-rusage."))
        wrapper = subprocess.run([str(_child_rusage), figures.name] + [str(a) for a in argv], stdin=fin,
                                 stdout=fout, stderr=ferr, env=env, cwd=cwd)
        line = Path(figures.name).read_text().split()
        if wrapper.returncode != 0 or len(line) != 5:
            ferr.seek(0)
            sys.exit("%s could not be measured: %s" % (" ".join(map(str, argv)),
                                                      ferr.read().decode(errors="replace")))
        status = int(line[0])
        if check and status != 0:
            ferr.seek(0)
            sys.exit("%s exited %d: %s" % (" ".join(map(str, argv)), status,
                                           ferr.read().decode(errors="replace")))
    return Sample(cpu=float(line[1]) + float(line[2]), wall=float(line[4]), rss=int(line[3]) / 1024.0,
                  status=status)


def alternate(rounds, sides, warmup=2):
    """Calls each side (name -> callable returning a Sample) in turn, in the
    order given, `warmup` rounds unrecorded and then `rounds` rounds.
    Returns name -> list of Samples, one a round."""
    for _ in range(warmup):
        for side in sides.values():
            side()
    out = {name: [] for name in sides}
    for _ in range(rounds):
        for name, side in sides.items():
            out[name].append(side())
    return out


def report(figure, unit, korvel, anchor=None, anchor_name=None, goal=None, direction="<=", goal_on="ratio",
           load_before=None, notes=None):
    """Prints the row's JSON line. korvel and anchor are per-round values in
    `unit`, in round order; the ratio of each round is korvel / anchor (for
    a time, lower is better: direction "<="; for a throughput, ">="). The
    goal applies to the median ratio, or with goal_on "korvel" to korvel's
    median value (a row without an anchor)."""
    row = {"figure": figure, "unit": unit, "rounds": len(korvel), "korvel": statistics.median(korvel),
           "korvel_rounds": korvel}
    if anchor is not None:
        ratios = [k / a if a else float("inf") for k, a in zip(korvel, anchor)]
        row.update(anchor=statistics.median(anchor), anchor_name=anchor_name, anchor_rounds=anchor,
                   ratios=ratios, ratio=statistics.median(ratios))
    if anchor is None:
        goal_on = "korvel"
    row.update(goal=goal, direction=direction, goal_on=goal_on)
    measured = row["ratio"] if goal_on == "ratio" else row["korvel"]
    if goal is not None:
        row["met"] = measured <= goal if direction == "<=" else measured >= goal
    row["load"] = [load_before, load()] if load_before is not None else [load()]
    if notes:
        row["notes"] = notes
    print(json.dumps(row), flush=True)
    return row


@contextlib.contextmanager
def scratch(name):
    """A temporary directory with HOME and KORVEL_HOME inside it; korvel's
    children started there (background syncs) are ended with it."""
    root = Path(tempfile.mkdtemp(prefix="korvel-bench-%s." % name))
    home = root / "home"
    (home / ".korvel").mkdir(parents=True)
    try:
        yield root
    finally:
        end_processes_under(root)
        shutil.rmtree(root, ignore_errors=True)


def hook_event(root, **fields):
    """Writes a one-line transcript and a hook event naming it (session
    "s1", then the fields given) under root; returns (event, transcript)."""
    transcript = root / "t.jsonl"
    transcript.write_text('{"type":"user","message":{"role":"user","content":"hi"}}\n')
    event = root / "event.json"
    event.write_text(json.dumps({"session_id": "s1", "transcript_path": str(transcript), **fields}))
    return event, transcript


def korvel_env(root, backend=None):
    """The environment of a korvel run in scratch directory root: no
    KORVEL_ variable of the caller's, HOME and KORVEL_HOME under root, and
    the stand-in's addresses when one is given."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
    env.update(HOME=str(root / "home"), KORVEL_HOME=str(root / "home" / ".korvel"))
    if backend is not None:
        env.update(backend.env)
    return env


class Backend:
    """The backend stand-in in a process of its own (its CPU is not the
    bench's), tied to this one so that it never outlives the row."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, str(REPO / "tests" / "fakebackend"), "--port", "0"],
                                     stdout=subprocess.PIPE, preexec_fn=tied_to_starter())
        info = json.loads(self.proc.stdout.readline())
        self.url, self.anon_key, self.s3_url = info["url"], info["anon_key"], info["s3_url"]
        self.client = Client(self.url, self.anon_key)
        self.env = {"KORVEL_SUPABASE_URL": self.url, "KORVEL_ANON_KEY": self.anon_key,
                    "KORVEL_SUPABASE_REGION": info["region"], "KORVEL_STORAGE_S3_URL": self.s3_url,
                    "KORVEL_STORAGE_ACCESS_KEY_ID": info["access_key_id"],
                    "KORVEL_ACCEPT_BASE": self.url + "/accept"}

    def control(self, method, path, body=None):
        """A call of the stand-in's control API (/__fake/...)."""
        return self.client.control(method, path, body)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


@contextlib.contextmanager
def backend():
    fb = Backend()
    try:
        yield fb
    finally:
        fb.stop()


def _table(paths):
    rows = []
    for path in paths:
        for line in Path(path).read_text().splitlines():
            if line.strip():
                rows.append(json.loads(line))
    head = ("figure", "korvel", "anchor", "ratio (min-max)", "goal", "met", "load")
    cells = []
    for r in rows:
        if "error" in r:
            cells.append((r["figure"], "failed: " + r["error"], "", "", "", "", ""))
            continue
        unit = r["unit"]
        anchor = "" if r.get("anchor") is None else "%s %s (%s)" % (_num(r["anchor"]), unit, r["anchor_name"])
        ratio = "" if r.get("ratio") is None else "%.2fx (%.2f-%.2f)" % (r["ratio"], min(r["ratios"]),
                                                                         max(r["ratios"]))
        goal = "" if r.get("goal") is None else "%s %s%s" % (r["direction"], _num(r["goal"]),
                                                           "x" if r["goal_on"] == "ratio" else " " + unit)
        met = "" if r.get("met") is None else ("yes" if r["met"] else "NO")
        cells.append((r["figure"], "%s %s" % (_num(r["korvel"]), unit), anchor, ratio, goal, met,
                      "-".join("%.1f" % x for x in r["load"])))
    widths = [max(len(str(c[i])) for c in [head] + cells) for i in range(len(head))]
    for c in [head, tuple("-" * w for w in widths)] + cells:
        print(" | ".join(str(x).ljust(w) for x, w in zip(c, widths)).rstrip())


def _num(x):
    return "%.3g" % x if abs(x) < 100 else "%.0f" % x


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "table":
        sys.exit("usage: benchlib.py table FILE...")
    _table(sys.argv[2:])
