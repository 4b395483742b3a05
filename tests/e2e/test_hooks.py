"""The PreToolUse and PermissionRequest hooks through the binary: one event
on stdin, stdout compared whole, never a word on stderr, exit 0."""

import functools
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import compound_lines
from conftest import skip_without

BINARY = Path(os.environ.get("KORVEL_BINARY", "build/korvel")).resolve()
ASK = "Korvel: this command reaches beyond this session, so it runs only with your approval."
ROW = {
    1: "Korvel: this client did not provide a usable session identity (session_id + readable transcript_path) to "
       "the hook, so Korvel cannot bind this doorway call to the invoking session. Korvel never guesses a session.",
    2: "Korvel: an in-session `korvel invite …` must be rewritten by the Korvel hook to carry the invoking "
       "session's identity, but this command uses shell quoting, escaping, redirection, or chaining that the hook "
       "will not rewrite. Run a plain `korvel invite <email>` (no quotes, escapes, redirects, or pipes) in this "
       "session, or run the invite in a plain terminal.",
    3: "Korvel: an in-session `korvel invite …` must be rewritten by the Korvel hook to carry the invoking "
       "session's identity, but here `korvel` runs under a wrapper (env/command/sudo/`VAR=… korvel`) rather than "
       "as the first command, so the hook cannot bind the invoking session. Run a plain `korvel invite <email>` "
       "with `korvel` as the first command (no wrapper) in this session, or run the invite in a plain terminal.",
    4: "Korvel: --client/--session-id/--session-file are injected by the Korvel hook and must not be supplied by "
       "hand inside a session. Re-run the command without identity flags.",
    5: "Korvel: this session did not provide a usable identity to the hook, so an in-session email invitation "
       "cannot be made transcript-safe. Run `korvel invite <email>` in a plain terminal instead.",
    6: "Korvel: this client did not provide a usable session identity (session_id + readable transcript_path) to "
       "the hook, so session-scoped korvel commands cannot run in this session.",
    7: "Korvel: `korvel invite --link` prints a single-use invitation URL, which is a credential; it is "
       "terminal-only and blocked inside a session (it would land in this session's synced transcript). Use "
       "`korvel invite <email>` to email the invitation, or run `korvel invite --link` in a plain terminal.",
}
COMPOUND_HEAD = (
    "Korvel: this command was not run. A session command works only as one plain `korvel …` Bash call: the Korvel "
    "hook attaches this session's identity to exactly that, and to nothing wrapped in other shell syntax (a "
    "redirect, a pipe, `;`, `&&`, quotes, `cd`). ")
COMPOUND_TAIL = " Its output and exit status come back to you as they are, so no `2>&1`, pipe or `echo $?` is needed."
BASH_INPUT = object()  # the event's tool_input is {"command": …, "description": "…"}
MISMATCH = ("Korvel denied an escalation whose command did not exactly match the current PreToolUse-injected Codex "
            "identity.")


def line(value):
    return (json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True) + "\n").encode()


def deny(reason):
    return line({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny",
                                        "permissionDecisionReason": reason}})


def allow(command, decision="allow"):
    inner = {"hookEventName": "PreToolUse", "permissionDecision": decision,
             "updatedInput": {"command": command, "description": "…"}}
    if decision == "ask":
        inner["permissionDecisionReason"] = ASK
    return line({"hookSpecificOutput": inner})


@pytest.fixture
def hooks(tmp_path):
    """Runs a hook of a korvel binary whose path holds a space, in a home of
    its own; checks that it exits 0, writes nothing to stderr and no file."""
    bindir = tmp_path / "k dir"
    bindir.mkdir()
    exe = bindir / "korvel"
    shutil.copy2(BINARY, exe)
    home = tmp_path / "home"
    home.mkdir()
    transcript = tmp_path / "my t.jsonl"
    transcript.write_text("{}\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
    env.update(HOME=str(home), KORVEL_HOME=str(home / ".korvel"))

    class Hooks:
        pass

    h = Hooks()
    h.exe, h.transcript, h.tmp = str(exe), str(transcript), tmp_path
    h.prefix = "%s --client {client} --session-id s1 --session-file %s" % (shlex.quote(str(exe)),
                                                                           shlex.quote(str(transcript)))

    def event(command=None, identity=True, name="PreToolUse", tool="Bash", tool_input=BASH_INPUT):
        e = {"hook_event_name": name, "session_id": "s1", "tool_name": tool,
             "transcript_path": h.transcript if identity else h.transcript + ".gone"}
        e["tool_input"] = {"command": command, "description": "…"} if tool_input is BASH_INPUT else tool_input
        return json.dumps(e, ensure_ascii=False).encode()

    def run(args, stdin, **kw):
        r = subprocess.run([h.exe, *args], input=stdin, env=env, capture_output=True, timeout=60, **kw)
        assert r.returncode == 0, r
        assert r.stderr == b"", r
        assert list(home.iterdir()) == []
        return r.stdout

    h.event = event
    h.run = run
    h.rewrite = lambda stdin, client="claude-code": run(["hook-rewrite", client], stdin)
    h.authorize = lambda stdin, client="codex": run(["hook-authorize", client], stdin)
    h.env = env
    return h


def test_plain_line_is_rewritten_with_quoted_executable(hooks):
    out = hooks.rewrite(hooks.event("korvel sync --json"))
    expected = hooks.prefix.format(client="claude-code") + " sync --json"
    assert expected.startswith("'%s'" % hooks.exe)
    assert out == allow(expected)


@pytest.mark.parametrize("command,decision", [
    ("korvel join x", "allow"),
    ("korvel session list", "allow"),
    ("korvel channel list", "allow"),
    ("korvel whoami", "allow"),
    ("korvel workspace delete --confirm X", "ask"),
    ("korvel channel delete g --confirm g", "ask"),
    ("korvel uninstall --all", "ask"),
    ("korvel logout", "ask"),
    ("korvel session unlink a --channel b", "ask"),
    ("korvel invite a@b.c", "ask"),
    ("korvel invite --list", "ask"),
    ("korvel mirror forget abc", "ask"),
    ("korvel", None),
    ("korvel --help", None),
])
def test_only_in_session_and_read_only_commands_pass_without_asking(hooks, command, decision):
    out = hooks.rewrite(hooks.event(command), client="codex")
    if decision is None:
        assert out == b""
    else:
        rest = command.split(" ", 1)[1]
        assert out == allow(hooks.prefix.format(client="codex") + " " + rest, decision)


@pytest.mark.parametrize("command,identity,row", [
    ("korvel invite \"x1\"", True, 2),
    ("sudo korvel invite x1 | cat", True, 2),
    ("nohup korvel invite x1", True, 3),
    ("echo korvel invite", True, 3),
    ("korvel sync --client codex --session-id s1 --session-file /elsewhere", True, 4),
    ("korvel --session-id s1 sync", True, 4),
    ("korvel sync --client codex --session-id s1 --session-file /x", False, 4),
    ("korvel invite x1", False, 5),
    ("korvel status", False, 6),
    ("korvel sync", False, 6),
    ("cd repo && korvel sync", False, 6),
    ("korvel invite --link", True, 7),
    ("korvel invite --link", False, 7),
    ("korvel --json invite --link=x", True, 7),
    ("korvel invite x1 --link", True, 7),
])
def test_refusals_carry_their_exact_reason(hooks, command, identity, row):
    assert hooks.rewrite(hooks.event(command, identity=identity)) == deny(ROW[row])


def test_invite_link_is_refused_even_with_matching_hand_typed_identity(hooks):
    plain = hooks.tmp / "t.jsonl"
    plain.write_text("{}\n")
    typed = "korvel --client codex --session-id s1 --session-file %s" % plain
    ev = json.loads(hooks.event(typed + " sync"))
    ev["transcript_path"] = str(plain)
    assert hooks.rewrite(json.dumps(ev).encode(), client="codex") == b""
    ev["tool_input"]["command"] = typed + " invite --link"
    assert hooks.rewrite(json.dumps(ev).encode(), client="codex") == deny(ROW[7])


@pytest.mark.parametrize("command,guidance", [
    ("cd repo && korvel sync",
     "This line made the command depend on other shell logic, so run one at a time, each as its own Bash call with "
     "nothing added, and decide the next from the result instead of running them as a list: `korvel sync` ran "
     "only if `cd repo` succeeded (`&&`)."),
    ("korvel sync | tee log", "Run this as its own Bash call, with nothing added: `korvel sync`."),
    ("echo \"$(korvel status)\"",
     "Run this as its own Bash call, with nothing added: `korvel status`. The line captured the command's output "
     "in a `$(…)`: run it on its own and read the output as it comes back."),
])
def test_compound_lines_are_refused_with_advice(hooks, command, guidance):
    assert hooks.rewrite(hooks.event(command)) == deny(COMPOUND_HEAD + guidance + COMPOUND_TAIL)


@functools.cache
def sanitized(binary):
    """True for a build under AddressSanitizer or ThreadSanitizer, which
    reserve far more address space than a limit here would leave them."""
    data = Path(binary).read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data


# Started fresh by answer_in_a_child: runs the hook under the limits given
# (resource names to soft and hard values), its stdin, stdout and stderr the
# files named, and prints its wait status, peak resident KiB and CPU
# seconds. A child's peak starts from its parent's size at the fork and
# survives exec, so the parent is this small interpreter rather than the
# (large) test process.
RUN_LIMITED = """
import json, os, resource, subprocess, sys
limits, (event, answer, errors), argv = json.loads(sys.argv[1]), sys.argv[2:5], sys.argv[5:]

def limit():
    for name, value in limits.items():
        resource.setrlimit(getattr(resource, name), value)

with open(event, "rb") as i, open(answer, "wb") as o, open(errors, "wb") as e:
    proc = subprocess.Popen(argv, stdin=i, stdout=o, stderr=e, preexec_fn=limit)
_, status, usage = os.wait4(proc.pid, 0)
print(status, usage.ru_maxrss, usage.ru_utime + usage.ru_stime)
"""


def cpu_limit(exe, line):
    """CPU seconds the hook may spend on a line: far above its cost, which
    grows with the line (at 1 MiB under 1 s in Release, about 5 in Debug, 9
    under ASan and 40 under TSan), so that only a runaway reaches it, on any
    machine; within the test's own time limit."""
    seconds = max(10, 60 * line // (1 << 20))
    return 4 * seconds if sanitized(exe) else seconds


def answer_in_a_child(hooks, command, bound):
    """hook-rewrite's answer to the line, from a child whose answer may not
    pass bound bytes, under a CPU limit and a 2 GiB address space where the
    build allows one: a regression fails the child at once, and a huge
    answer never reaches this process. (decision or None, reason, answer
    bytes, peak RSS in KiB)."""
    event, answer, errors = hooks.tmp / "event.json", hooks.tmp / "answer.json", hooks.tmp / "errors.txt"
    event.write_bytes(hooks.event(command))
    cpu = cpu_limit(hooks.exe, len(command))
    # SIGXCPU at the soft CPU limit; SIGKILL only if the hard one is reached.
    limits = {"RLIMIT_FSIZE": (bound + 1,) * 2, "RLIMIT_CPU": (cpu, cpu + 5), "RLIMIT_CORE": (0, 0)}
    if not sanitized(hooks.exe):
        limits["RLIMIT_AS"] = (2 << 30,) * 2
    run = subprocess.run([sys.executable, "-I", "-c", RUN_LIMITED, json.dumps(limits), event, answer, errors,
                          hooks.exe, "hook-rewrite", "claude-code"], env=hooks.env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    status, peak, spent = run.stdout.split()
    status, peak, spent = int(status), int(peak), float(spent)
    size = answer.stat().st_size
    stopped = os.WTERMSIG(status) if os.WIFSIGNALED(status) else None
    if size > bound or stopped == signal.SIGXFSZ:
        pytest.fail("hook-rewrite's answer ran past its bound of %d bytes for a %d-byte line (stopped after %.1f "
                    "CPU-s)" % (bound, len(command), spent), pytrace=False)
    if stopped in (signal.SIGXCPU, signal.SIGKILL) and spent >= cpu:
        pytest.fail("hook-rewrite spent its %d CPU-s on a %d-byte line" % (cpu, len(command)), pytrace=False)
    assert (os.waitstatus_to_exitcode(status), errors.read_bytes()[:4096]) == (0, b"")
    said = json.loads(answer.read_bytes())["hookSpecificOutput"] if size else {}
    return said.get("permissionDecision"), said.get("permissionDecisionReason", ""), size, peak


def names(reason, name):
    """How often the advice names a session command as one to run, in
    either form: not where a condition quotes it ("only if `…` succeeded",
    "the output of `…`")."""
    return len(re.findall(r"(?<!if )(?<!of )" + re.escape(name), reason))


@pytest.mark.parametrize("shape", compound_lines.SHAPES)
@pytest.mark.parametrize("size", [64 << 10, 256 << 10, 1 << 20], ids=["64KiB", "256KiB", "1MiB"])
def test_advice_on_a_long_compound_line_grows_with_the_line(hooks, shape, size):
    """The advice quotes the long command in full once, however many
    session commands it names it for: at most 16 times the line, and the
    hook under 1 GiB."""
    command, count = compound_lines.behind_long_command(shape, size)
    bound = 16 * len(command)
    decision, reason, answer_size, peak = answer_in_a_child(hooks, command, bound)
    assert decision == "deny"
    assert answer_size <= bound
    assert peak < 1 << 20  # KiB
    assert names(reason, compound_lines.PLAIN_NAME) == count


@pytest.mark.parametrize("shape", [*compound_lines.NESTED, *compound_lines.DENSE])
@pytest.mark.parametrize("size", [64 << 10, 1 << 20], ids=["64KiB", "1MiB"])
def test_advice_on_nested_or_repeated_conditions_stays_within_the_bound(hooks, shape, size):
    """However deep the session commands stand, however their conditions
    repeat and however much text they take to state, the answer is at most
    16 times the line plus 64 KiB and the hook stays under 1 GiB; every
    session command is still named, in order."""
    make = compound_lines.dense_line if shape in compound_lines.DENSE else compound_lines.nested_line
    command, count, name = make(shape, size)
    bound = 16 * len(command) + (64 << 10)
    decision, reason, answer_size, peak = answer_in_a_child(hooks, command, bound)
    assert decision == "deny"
    assert answer_size <= bound
    assert peak < 1 << 20  # KiB
    assert names(reason, name) == count


@pytest.mark.parametrize("stdin", [
    b"",
    b"not json",
    b'{"session_id":"s1","session_id":"s2","tool_name":"Bash","tool_input":{"command":"korvel sync"}}',
    b'{"tool_input":{"command":"korvel sync"}} {}',
    b'{"tool_input":{"command":"korvel \xff"}}',
])
def test_unreadable_events_get_no_answer(hooks, stdin):
    assert hooks.rewrite(stdin) == b""


@pytest.mark.parametrize("command", ["korvel whoami", "if korvel sync; then :; fi", "ls -la", "korvel"])
def test_silence_without_identity(hooks, command):
    assert hooks.rewrite(hooks.event(command, identity=False)) == b""


def test_silence_for_a_line_with_no_session_command(hooks):
    assert hooks.rewrite(hooks.event("if korvel sync; then :; fi")) == b""


def test_doorway_calls_carry_the_identity(hooks):
    def answer(tool_input, identity=True):
        return hooks.rewrite(hooks.event(tool="mcp__korvel__open", tool_input=tool_input, identity=identity),
                             client="codex")

    def allowed(updated):
        return line({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "allow",
                                            "updatedInput": updated}})

    assert answer({"x": 1}) == allowed({"client": "codex", "session_id": "s1", "x": 1})
    assert answer(None) == allowed({"client": "codex", "session_id": "s1"})
    assert answer({"x": 1}, identity=False) == deny(ROW[1])


def test_authorize_approves_only_what_the_rewrite_produced(hooks):
    prefix = hooks.prefix.format(client="codex")

    def answer(command, identity=True, client="codex"):
        return hooks.authorize(hooks.event(command, identity=identity, name="PermissionRequest"), client)

    allowed = line({"hookSpecificOutput": {"decision": {"behavior": "allow"}, "hookEventName": "PermissionRequest"}})
    mismatch = line({"hookSpecificOutput": {"decision": {"behavior": "deny", "message": MISMATCH},
                                            "hookEventName": "PermissionRequest"}})
    assert answer(prefix + " sync --json") == allowed
    for quiet in (prefix, prefix + " workspace delete --confirm X", prefix + " invite --link", "ls -la"):
        assert answer(quiet) == b"", quiet
    assert answer(prefix + " sync; rm x") == mismatch
    assert answer(prefix.replace("session-id s1", "session-id s2") + " sync") == mismatch

    # What the rewrite hands out is what the authorization accepts.
    rewritten = json.loads(hooks.rewrite(hooks.event("korvel status"), client="codex"))
    assert answer(rewritten["hookSpecificOutput"]["updatedInput"]["command"]) == allowed


# A client reads status 2 as blocking the tool call (or the turn's end): a
# hook entry with a word korvel does not take gives no answer and exit 0.
@pytest.mark.parametrize("args", [
    ["hook-authorize", "claude-code"],
    ["hook-rewrite", "gemini"],
    ["hook-sync", "gemini"],
    ["hook-rewrite"],
    ["hook-sync", "codex", "--min-interval-secs", "soon"],
    # Global options refused before the hook word, or after it.
    ["--client", "gemini", "hook-authorize", "codex"],
    ["--client=gemini", "hook-rewrite", "codex"],
    ["--bogus", "hook-sync", "codex"],
    ["--session-id", "s1", "--session-id", "s2", "hook-rewrite", "codex"],
    ["hook-rewrite", "codex", "--client", "gemini"],
    # Lines the parser takes and the identity check refuses.
    ["hook-rewrite", "codex", "--session-id", "x"],
    ["--client", "codex", "hook-sync", "codex"],
    ["--client", "codex", "--session-id", "a/b", "--session-file", "/dev/null", "hook-authorize", "codex"],
    ["hook-rewrite", "claude-code", "--client", "codex", "--session-id", "s1", "--session-file", "/nonexistent"],
])
def test_a_mistyped_hook_entry_blocks_nothing(hooks, args):
    name = "Stop" if args[0] == "hook-sync" else "PermissionRequest" if args[0] == "hook-authorize" else "PreToolUse"
    assert hooks.run(args, hooks.event("korvel sync", name=name)) == b""


def test_fifo_transcript_does_not_hang_the_hook(hooks):
    fifo = hooks.tmp / "fifo.jsonl"
    os.mkfifo(fifo)
    ev = json.loads(hooks.event("korvel sync"))
    ev["transcript_path"] = str(fifo)
    # Reading a FIFO would block until a writer came; the deadline guards that.
    r = subprocess.run([hooks.exe, "hook-rewrite", "codex"], input=json.dumps(ev).encode(), env=hooks.env,
                       capture_output=True, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, deny(ROW[6]), b"")


def test_session_id_length_limit(hooks):
    for length, usable in ((128, True), (129, False)):
        ev = json.loads(hooks.event("korvel sync"))
        ev["session_id"] = "a" * length
        out = json.loads(hooks.rewrite(json.dumps(ev).encode()))["hookSpecificOutput"]
        assert out["permissionDecision"] == ("allow" if usable else "deny")


@pytest.mark.parametrize("tail", ["status --session-i x", "--session-id x status"])
def test_rewritten_line_cannot_bind_another_session(hooks, tail):
    prefix = hooks.prefix.format(client="codex")
    r = subprocess.run(prefix + " " + tail, shell=True, env=hooks.env, capture_output=True, timeout=60)
    assert r.returncode == 2, r


def test_hook_exits_0_with_stdout_closed_or_a_broken_pipe(hooks):
    stdin = hooks.event("korvel sync")
    closed = subprocess.run("%s hook-rewrite codex >&-" % shlex.quote(hooks.exe), shell=True, input=stdin,
                            env=hooks.env, capture_output=True, timeout=60)
    assert (closed.returncode, closed.stderr) == (0, b"")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        broken = subprocess.run([hooks.exe, "hook-rewrite", "codex"], input=stdin, stdout=write_end,
                                stderr=subprocess.PIPE, env=hooks.env, timeout=60)
    finally:
        os.close(write_end)
    assert (broken.returncode, broken.stderr) == (0, b"")


def test_hooks_never_load_libcurl(hooks, tmp_path):
    """libcurl is opened at its first use; a hook never makes one."""
    trace = tmp_path / "loader"
    env = dict(hooks.env, LD_DEBUG="files", LD_DEBUG_OUTPUT=str(trace))
    for args, stdin in ((["hook-rewrite", "codex"], hooks.event("korvel sync")),
                        (["hook-authorize", "codex"], hooks.event("ls", name="PermissionRequest"))):
        r = subprocess.run([hooks.exe, *args], input=stdin, env=env, capture_output=True, timeout=60)
        assert r.returncode == 0
    logs = list(tmp_path.glob("loader.*"))
    if not logs:
        skip_without("the dynamic loader here does not write LD_DEBUG traces")
    for log in logs:
        assert "libcurl.so" not in log.read_text()
