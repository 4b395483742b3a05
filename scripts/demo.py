#!/usr/bin/env python3
"""korvel's main road, walked end to end against the local backend stand-in:
two teammates on one machine, each with a HOME and a state home of their
own under one temporary directory. scripts/demo.sh builds korvel and runs
this; every step prints a numbered line and what korvel answered, and a
failing step ends the run with its number as the exit status."""

import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))

from fakebackend import browser as browser_stand_in  # noqa: E402
from fakebackend.client import Client  # noqa: E402
from fakebackend.processes import end_processes_under, settle_background_syncs, tied_to_starter  # noqa: E402

DATA = REPO / "tests" / "demo"
PROJECT = "/Users/demo/src/acme-app"  # the working directory both sessions ran in
INTENT = "Reading list and findings for the retrieval work"
STALL_S = 45  # longer than the upload transport's 30 s stall limit
STEPS = {
    1: "ann signs up, signs in, creates workspace acme and channel research",
    2: "ann invites bob; bob accepts through the browser sign-in",
    3: "korvel install claude-code for both; ann's session joins research through the hook",
    4: "ann's session is published",
    5: "bob's session joins research and syncs ann's transcript",
    6: "bob's open and the MCP doorway answer the map",
    7: "ann appends and syncs; bob syncs the new segment",
    8: "status for both",
}


class StepFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise StepFailed(message)


def show(text, indent="      "):
    for line in text.rstrip("\n").splitlines():
        print(indent + line)


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


class StandIn:
    """The stand-in as its own process on loopback, driven through its
    control API."""

    def __init__(self, workdir):
        self.log = open(workdir / "stand-in.log", "w")
        self.proc = subprocess.Popen([sys.executable, str(REPO / "tests" / "fakebackend"), "--port", "0"],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True,
                                     preexec_fn=tied_to_starter())
        line = self.proc.stdout.readline()
        if not line:
            raise StepFailed("the stand-in did not start (see %s)" % self.log.name)
        info = json.loads(line)
        self.url, self.s3_url = info["url"], info["s3_url"]
        self.anon_key, self.region = info["anon_key"], info["region"]
        self.client = Client(self.url, self.anon_key)

    def control(self, method, path, body=None):
        answer = self.client.control(method, path, body)
        check(answer.status == 200, "stand-in control %s %s answered %r" % (method, path, answer))
        return answer.json()

    def last_seq(self):
        return max((e["seq"] for e in self.control("GET", "/requests")), default=0)

    def requests_since(self, seq):
        return self.control("GET", "/requests?since=%d" % seq)

    def check_committed(self, since, who):
        """That who's korvel committed a layout after request `since`."""
        commits = [e for e in self.requests_since(since) if e["path"] == "/rest/v1/rpc/korvel_store_commit"
                   and e.get("status") == 200 and e.get("user") == who.email]
        check(commits, "no layout of %s's session was committed" % who.name)
        print("    (stand-in: %s's layout committed)" % who.name)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Person:
    """One teammate: a HOME, a state home and korvel run with them."""

    def __init__(self, name, workdir, stand_in, binary, path_extra):
        self.name, self.binary = name, binary
        self.email = name + "@example.com"
        self.home = workdir / name
        self.home.mkdir()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_") and k != "BROWSER"}
        self.env.update({
            "HOME": str(self.home),
            "KORVEL_HOME": str(self.home / ".korvel"),
            "KORVEL_SUPABASE_URL": stand_in.url,
            "KORVEL_ANON_KEY": stand_in.anon_key,
            "KORVEL_SUPABASE_REGION": stand_in.region,
            "KORVEL_STORAGE_S3_URL": stand_in.s3_url,
            "KORVEL_STORAGE_ACCESS_KEY_ID": "stub",
            "KORVEL_ACCEPT_BASE": stand_in.url + "/accept",
            "PATH": "%s:%s" % (path_extra, os.environ.get("PATH", "/usr/bin:/bin")),
            "FAKE_BROWSER_LOG": str(workdir / ("browser-%s.json" % name)),
        })

    def korvel(self, *args, extra_env=None, quiet=False):
        """Runs korvel as this person at a terminal; gives its output."""
        if not quiet:
            print("    %s$ korvel %s" % (self.name, " ".join(shlex.quote(str(a)) for a in args)))
        env = dict(self.env, **(extra_env or {}))
        r = subprocess.run([str(self.binary), *map(str, args)], env=env, cwd=str(self.home),
                           capture_output=True, text=True, timeout=120)
        if not quiet:
            show(r.stdout + r.stderr)
        check(r.returncode == 0, "`korvel %s` exited %d: %s" % (" ".join(map(str, args)), r.returncode,
                                                               (r.stderr or r.stdout).strip()))
        return r.stdout

    def claude_settings(self):
        return json.loads((self.home / ".claude" / "settings.json").read_text())

    def pre_tool_use(self, session, tool_name, tool_input):
        """Feeds the installed PreToolUse hook the event Claude Code sends
        for this tool call, through the shell as Claude Code runs it; gives
        the hook's updated input."""
        entries = self.claude_settings()["hooks"]["PreToolUse"]
        commands = [h["command"] for e in entries if re.fullmatch(e.get("matcher", ".*"), tool_name)
                    for h in e["hooks"]]
        check(len(commands) == 1, "%s's settings hold %d PreToolUse hooks for %s" % (self.name, len(commands),
                                                                                      tool_name))
        event = {"session_id": session.id, "transcript_path": str(session.transcript), "cwd": PROJECT,
                 "hook_event_name": "PreToolUse", "tool_name": tool_name, "tool_input": tool_input}
        r = subprocess.run(["/bin/sh", "-c", commands[0]], input=json.dumps(event), env=self.env,
                           cwd=str(self.home), capture_output=True, text=True, timeout=60)
        check(r.returncode == 0 and r.stdout, "the hook gave no answer for %s: %r" % (tool_name, r))
        answer = json.loads(r.stdout)["hookSpecificOutput"]
        check(answer.get("permissionDecision") == "allow", "the hook did not allow %s: %s" % (tool_name, answer))
        return answer["updatedInput"]

    def in_session(self, session, line, quiet=False, may_fail=False):
        """What the assistant's Bash call `line` runs in the session: the
        hook's rewritten command, run exactly as given; gives its output
        (with may_fail, its exit status and output)."""
        command = self.pre_tool_use(session, "Bash", {"command": line, "description": "korvel"})["command"]
        if not quiet:
            print("    %s's assistant runs `%s`; the hook rewrites it to:" % (self.name, line))
            print("      " + command)
        r = subprocess.run(["/bin/sh", "-c", command], env=self.env, cwd=str(self.home), capture_output=True,
                           text=True, timeout=120)
        if not quiet or r.returncode != 0:
            show(r.stdout + r.stderr)
        if may_fail:
            return r.returncode, r.stdout + r.stderr
        check(r.returncode == 0, "`%s` exited %d" % (line, r.returncode))
        return r.stdout


class Session:
    """A Claude Code session: its id and its transcript where Claude Code
    keeps it (~/.claude/projects/<working directory with '-' for '/'>)."""

    def __init__(self, person, session_id, source):
        self.id = session_id
        folder = person.home / ".claude" / "projects" / PROJECT.replace("/", "-")
        folder.mkdir(parents=True, exist_ok=True)
        self.transcript = folder / (session_id + ".jsonl")
        shutil.copyfile(source, self.transcript)


def transcript_line(session_id, kind, text):
    """One line as Claude Code writes it: compact JSON, with its time."""
    message = {"role": kind, "content": text if kind == "user" else [{"type": "text", "text": text}]}
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
    return json.dumps({"type": kind, "sessionId": session_id, "cwd": PROJECT, "message": message,
                       "timestamp": stamp}, separators=(",", ":"), ensure_ascii=False) + "\n"


def step1(d):
    d.stand_in.control("POST", "/users", {"email": d.ann.email, "password": d.password})
    print("    (stand-in control API: user %s signed up)" % d.ann.email)
    d.ann.korvel("login", "--email", d.ann.email, extra_env={"KORVEL_PASSWORD": d.password})
    d.ann.korvel("workspace", "create", "acme")
    d.ann.korvel("channel", "create", "research", "-w", "acme", "--intent", INTENT)


def step2(d):
    d.ann.korvel("invite", d.bob.email, "-w", "acme")
    mails = [m for m in d.stand_in.control("GET", "/mails") if m["to"] == d.bob.email]
    check(len(mails) == 1, "the stand-in sent %d invitation mails to bob" % len(mails))
    print("    (stand-in mail to %s: %s)" % (d.bob.email, mails[0]["accept_url"]))
    # The stand-in's authorize endpoint signs in as this account.
    d.stand_in.control("POST", "/config", {"oauth_email": d.bob.email})
    with browser_stand_in.sign_in_port():
        d.bob.korvel("accept", mails[0]["accept_url"])
    members = d.ann.korvel("workspace", "members", "-w", "acme")
    check(d.bob.email in members, "bob is not among acme's members")


def step3(d):
    for p in (d.ann, d.bob):
        p.korvel("install", "claude-code", quiet=True)
        print("    %s$ korvel install claude-code   (hooks, doorway and skill written to %s)"
              % (p.name, p.home / ".claude"))
    d.ann_session = Session(d.ann, "4b0f6a1e-2c3d-4e5f-8a9b-0c1d2e3f4a5b", DATA / "ann_session.jsonl")
    if d.stall:
        # A transcript big enough to go up in parts.
        with open(d.ann_session.transcript, "a") as f:
            for i in range(5):
                f.write(transcript_line(d.ann_session.id, "assistant", "log excerpt %d: " % i + "x" * (4 << 20)))
    out = d.ann.in_session(d.ann_session, "korvel join research")
    check("research" in out, "ann's join did not name research")


def step4(d):
    if d.stall:
        rule = d.stand_in.control("POST", "/faults", {
            "method": "PUT", "path": "partNumber=2", "with_query": True, "count": 1,
            "after_bytes": 1 << 20, "stall_request_s": STALL_S})
        print("    (stand-in fault rule %d: the upload of part 2 stalls for %d s)" % (rule["id"], STALL_S))
    since = d.stand_in.last_seq()
    if not d.stall:
        d.ann.in_session(d.ann_session, "korvel sync")
        d.stand_in.check_committed(since, d.ann)
        return
    code, out = d.ann.in_session(d.ann_session, "korvel sync", may_fail=True)
    check(code != 0 and "upload stalled" in out, "the stalled part upload was not reported as stalled")
    print("    the part upload stalled and this sync stopped; the assistant runs it again")
    since = d.stand_in.last_seq()
    d.ann.in_session(d.ann_session, "korvel sync")
    d.stand_in.check_committed(since, d.ann)
    sent = [e["query"] for e in d.stand_in.requests_since(since)
            if e["method"] == "PUT" and "partNumber=" in e.get("query", "")]
    counts = {n: sum("partNumber=%d&" % n in q + "&" for q in sent) for n in (1, 2, 3)}
    print("    part uploads of this sync: %s" % ", ".join("part %d %d time(s)" % kv for kv in counts.items()))
    check(counts == {1: 0, 2: 1, 3: 0}, "the second sync did not resume the upload where it stalled")
    print("    the upload resumed: only the stalled part went up again")


def step5(d):
    d.bob_session = Session(d.bob, "9c2d7e53-6b1a-4f08-9e2d-7a6c5b4d3e21", DATA / "bob_session.jsonl")
    d.bob.in_session(d.bob_session, "korvel join research")
    d.bob.in_session(d.bob_session, "korvel sync")
    mirrored = mirrored_path(d)
    check(mirrored.is_file(), "ann's transcript is not in bob's mirror")
    want, got = sha256(d.ann_session.transcript), sha256(mirrored)
    print("    ann's transcript  sha256 %s" % want)
    print("    bob's mirror copy sha256 %s  %s" % (got, "(byte-equal)" if got == want else "(DIFFERENT)"))
    check(got == want, "bob's copy of ann's transcript differs from hers")


def open_map(d, quiet=True):
    return json.loads(d.bob.in_session(d.bob_session, "korvel open --json", quiet=quiet))


def map_sessions(m):
    for channel in m.get("joined_channels", []):
        for s in channel.get("sessions", []):
            yield channel, s


def mirrored_path(d, m=None):
    """The local path bob's map gives for ann's session."""
    paths = [s["path"] for _, s in map_sessions(m or open_map(d))
             if s.get("source_session_id") == d.ann_session.id and s.get("path")]
    check(len(paths) == 1, "bob's map names %d copies of ann's session" % len(paths))
    return Path(paths[0])


def without_times(value):
    """The map without the moments it was built at, which differ between
    two readings."""
    if isinstance(value, dict):
        return {k: without_times(v) for k, v in value.items() if k not in ("generated_at", "served_at")}
    if isinstance(value, list):
        return [without_times(v) for v in value]
    return value


def step6(d):
    # The join's background sync rewrites the map's sync times when it ends:
    # both maps are read once it has.
    check(settle_background_syncs(d.workdir), "background syncs still running after a minute")
    d.bob.in_session(d.bob_session, "korvel open")
    cli_map = open_map(d)
    path = mirrored_path(d, cli_map)
    check(path.is_file() and path.read_bytes() == d.ann_session.transcript.read_bytes(),
          "the map's path for ann's session does not hold her transcript")
    print("    the map gives ann's session at %s" % path)
    server = json.loads((d.bob.home / ".claude.json").read_text())["mcpServers"]["korvel"]
    arguments = d.bob.pre_tool_use(d.bob_session, "mcp__korvel__open", {})
    print("    bob's Claude Code starts `%s`, the hook adds %s to the open call" % (
        " ".join([server["command"], *server["args"]]), json.dumps(arguments)))
    requests = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "claude-code", "version": "2.0.14"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "open", "arguments": arguments}},
    ]
    r = subprocess.run([server["command"], *server["args"]], env=d.bob.env, cwd=str(d.bob.home),
                       input="".join(json.dumps(q) + "\n" for q in requests), capture_output=True, text=True,
                       timeout=60)
    answers = {a.get("id"): a for a in map(json.loads, r.stdout.splitlines())}
    check(r.returncode == 0 and 1 in answers and 2 in answers, "korvel mcp did not answer both calls: %r" % r)
    print("    initialize -> %s" % json.dumps(answers[1]["result"]["serverInfo"]))
    result = answers[2].get("result") or {}
    check(not result.get("isError"), "the open tool failed: %s" % json.dumps(answers[2]))
    served = result.get("structuredContent")
    same = without_times(served) == without_times(cli_map)
    print("    tools/call open -> %d channel(s), %d session(s); %s" % (
        len(served.get("joined_channels", [])), len(list(map_sessions(served))),
        "the same map as `korvel open --json`" if same else "NOT the map `korvel open --json` gave"))
    check(same, "the doorway's map differs from the command's")


def step7(d):
    # The joins' background syncs may still be running: let them finish, so
    # the syncs below are the ones that move the append.
    check(settle_background_syncs(d.workdir), "background syncs still running after a minute")
    before = mirrored_path(d).stat().st_size
    addition = (transcript_line(d.ann_session.id, "user", "Summarise what we found about re-ranking.")
                + transcript_line(d.ann_session.id, "assistant", "Re-ranking the top 50 with the cross-encoder "
                                  "lifted recall@10 from 0.61 to 0.74; details in notes/rerank.md."))
    with open(d.ann_session.transcript, "a") as f:
        f.write(addition)
    print("    ann's assistant appends %d bytes to her transcript" % len(addition.encode()))
    since = d.stand_in.last_seq()
    d.ann.in_session(d.ann_session, "korvel sync")
    d.stand_in.check_committed(since, d.ann)
    report = json.loads(d.bob.in_session(d.bob_session, "korvel sync --json", quiet=True))
    print("    bob's assistant runs `korvel sync --json` (through the hook, as above)")
    moved = [c["download_transfer"] for c in report["channels"] if c["channel_name"] == "research"]
    check(len(moved) == 1, "bob's sync gave no report for research")
    t = moved[0]
    print("    bob downloaded %d new segment(s), %d full copies: %d bytes moved for a %d-byte transcript" % (
        t["delta"], t["full"], t["client_bytes"], d.ann_session.transcript.stat().st_size))
    check((t["delta"], t["full"]) == (1, 0), "expected one new segment and no full copy, got %s" % t)
    mirrored = mirrored_path(d)
    check(mirrored.stat().st_size == before + len(addition.encode()), "bob's copy did not grow by the append")
    check(sha256(mirrored) == sha256(d.ann_session.transcript), "bob's copy differs from ann's after the append")
    print("    bob's copy is byte-equal again (sha256 %s)" % sha256(mirrored))


def step8(d):
    d.ann.in_session(d.ann_session, "korvel status")
    d.bob.in_session(d.bob_session, "korvel status")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--stall-part", action="store_true",
                    help="make ann's transcript big enough to go up in parts and stall one part's upload")
    ap.add_argument("--binary", default=str(REPO / "build" / "korvel"))
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)

    workdir = Path(tempfile.mkdtemp(prefix="korvel-demo-"))
    bindir = workdir / "bin"
    browser_stand_in.install(bindir)
    d = argparse.Namespace(stall=args.stall_part, password="demo password of ann", workdir=workdir)
    started = time.monotonic()
    step, code = 0, 0
    try:
        d.stand_in = StandIn(workdir)
        print("korvel demo in %s; stand-in at %s" % (workdir, d.stand_in.url))
        d.ann = Person("ann", workdir, d.stand_in, Path(args.binary), bindir)
        d.bob = Person("bob", workdir, d.stand_in, Path(args.binary), bindir)
        for step in sorted(STEPS):
            print("\n%d. %s" % (step, STEPS[step]))
            globals()["step%d" % step](d)
    except Exception as e:  # any failure ends the run naming its step
        name = STEPS.get(step, "start")
        print("\ndemo: step %d (%s) failed: %s" % (step, name, e), file=sys.stderr)
        code = step or 9
    finally:
        end_processes_under(workdir)  # background syncs still asleep
        if getattr(d, "stand_in", None):
            d.stand_in.stop()
            print("    stand-in stopped")
        if args.keep:
            print("    kept %s" % workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
            print("    removed %s" % workdir)
    if code == 0:
        print("\ndemo: all %d steps passed in %.1f s%s" % (
            len(STEPS), time.monotonic() - started, " (with one part upload stalled and resumed)" if d.stall else ""))
    return code


if __name__ == "__main__":
    sys.exit(main())
