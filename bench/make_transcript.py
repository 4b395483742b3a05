#!/usr/bin/env python3
"""Writes synthetic Claude Code and Codex transcripts for the benchmarks.

usage: make_transcript.py DIR [MEGABYTES]
       make_transcript.py --cached ROOT [MEGABYTES]

DIR/claude.jsonl and DIR/codex.jsonl get about MEGABYTES (default 200) each:
mostly long assistant text and tool results, a prompt now and then, a few
program calls and mirror reads, and one pasted image of several megabytes.
With --cached they go to the directory under ROOT that `cached` names for
them, made when missing, and that directory is printed.
"""
import base64
import hashlib
import json
import os
import random
import shutil
import sys
import time

WORDS = (
    "the a of to and in is it that for on with as this be are was by at from or an but not no "
    "function file test build value error return config module change update line code path "
    "session channel mirror branch commit review found decided recorded settled open pending "
    "because however therefore which when then while each other some any most more less "
    "rust python cpp header source parser reader writer buffer cache index query table record"
).split()


def sentence(rng):
    n = rng.randint(6, 18)
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def paragraph(rng, size):
    out = []
    total = 0
    while total < size:
        s = sentence(rng)
        out.append(s)
        total += len(s) + 1
        if rng.random() < 0.1:
            out.append("\n\n")
    return " ".join(out)


def code_block(rng, size):
    lines = []
    total = 0
    while total < size:
        line = "    " * rng.randint(0, 3) + " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 10)))
        line += rng.choice([";", " {", "}", ")", ""])
        lines.append(line)
        total += len(line) + 1
    return "\n".join(lines)


def dump(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


class Clock:
    def __init__(self):
        self.t = 1_750_000_000.0

    def tick(self, rng):
        self.t += rng.uniform(0.5, 20)
        whole = int(self.t)
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole)) + ".%03dZ" % int((self.t - whole) * 1000)


NAMES = ("parser", "reader", "writer", "buffer", "cache", "index", "query", "table", "record", "config",
         "session", "channel", "mirror", "branch", "commit", "review", "value", "error", "module", "path")


def ident(rng):
    return rng.choice(NAMES) + rng.choice(("", "_", "Id", "s", "_map", "Count"))


def source_line(rng):
    """One line of code with the quotes and brackets real sources have."""
    r = rng.random()
    if r < 0.1:
        return '    const %s = require("%s/%s");' % (ident(rng), rng.choice(NAMES), ident(rng))
    if r < 0.2:
        return '    if (%s == "%s") return {"%s": %s, "%s": "%s"};' % (
            ident(rng), rng.choice(WORDS), ident(rng), ident(rng), ident(rng), rng.choice(WORDS))
    if r < 0.3:
        return '    log.info("%s %s %%s", %s);' % (rng.choice(WORDS), rng.choice(WORDS), ident(rng))
    if r < 0.45:
        return "    // " + sentence(rng)
    return "    " * rng.randint(0, 3) + " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 8))) + \
        rng.choice([";", " {", "}", ")", ""])


def text_lines(size, make):
    """Lines make(number) joined by newlines, up to about size bytes."""
    lines = []
    total = 0
    while total < size:
        line = make(len(lines) + 1)
        lines.append(line)
        total += len(line) + 1
    return "\n".join(lines)


def source_text(rng, size, numbered=False):
    if numbered:
        return text_lines(size, lambda n: "%6d\u2192%s" % (n, source_line(rng)))
    return text_lines(size, lambda n: source_line(rng))


def test_log(rng, size):
    return text_lines(size, lambda n: rng.choice(("  PASS ", "  FAIL ", "  ok   ", "[build] ")) + " ".join(
        rng.choice(WORDS) for _ in range(rng.randint(3, 12))))


def json_output(rng, size):
    """A tool's JSON answer (an API listing, a package file), pretty-printed."""
    items = []
    total = 0
    while total < size:
        item = {"id": rng.randint(1, 10**6), "name": ident(rng), "state": rng.choice(("open", "closed")),
                "title": sentence(rng), "labels": [rng.choice(NAMES) for _ in range(rng.randint(0, 3))],
                "draft": rng.random() < 0.2, "url": "https://example.com/acme/app/pull/%d" % rng.randint(1, 999)}
        items.append(item)
        total += 200
    return json.dumps(items, indent=2)


def claude_lines(rng, budget):
    """Shaped as Claude Code writes its lines: the session metadata on every
    line, one content block a line, the usage of each assistant answer, the
    tool result twice (the message and the structured result)."""
    clock = Clock()
    session = "%08x-%04x-%04x-%04x-%012x" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(16),
                                               rng.getrandbits(16), rng.getrandbits(48))
    state = {"parent": None}

    def uuid():
        return "%08x-%04x-%04x-%04x-%012x" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(16),
                                               rng.getrandbits(16), rng.getrandbits(48))

    def rec(kind, **kw):
        o = {"parentUuid": state["parent"], "isSidechain": False, "userType": "external",
             "cwd": "/Users/dev/src/acme-app", "sessionId": session, "version": "2.0.14", "gitBranch": "main"}
        o.update(kw)
        o["type"] = kind
        o["uuid"] = state["parent"] = uuid()
        o["timestamp"] = clock.tick(rng)
        return dump(o)

    def assistant(block):
        usage = {"input_tokens": rng.randint(1, 9), "cache_creation_input_tokens": rng.randint(0, 9000),
                 "cache_read_input_tokens": rng.randint(10000, 90000),
                 "cache_creation": {"ephemeral_5m_input_tokens": rng.randint(0, 9000), "ephemeral_1h_input_tokens": 0},
                 "output_tokens": rng.randint(1, 900), "service_tier": "standard"}
        message = {"id": "msg_01%022x" % rng.getrandbits(88), "type": "message", "role": "assistant",
                   "model": "claude-opus-4-1-20250805", "content": [block], "stop_reason": None,
                   "stop_sequence": None, "usage": usage}
        return rec("assistant", message=message, requestId="req_011C%020x" % rng.getrandbits(80))

    def tool_result(tool_id, text, structured):
        message = {"role": "user", "content": [{"tool_use_id": tool_id, "type": "tool_result", "content": text}]}
        return rec("user", message=message, toolUseResult=structured)

    def tool_call(name, tool_input):
        tool_id = "toolu_01%022x" % rng.getrandbits(88)
        return tool_id, assistant({"type": "tool_use", "id": tool_id, "name": name, "input": tool_input})

    def result_size():
        # Most results are short; a few are long files or listings.
        return int(min(60_000, rng.lognormvariate(5.6, 1.2)))

    written = 0
    image_done = False
    n = 0
    while written < budget:
        n += 1
        lines = []
        r = rng.random()
        if n % 25 == 1:
            text = "Please look at the %s %s and fix the failing test" % (rng.choice(NAMES), rng.choice(WORDS))
            if rng.random() < 0.05:
                text += "; ask korvel what the team decided first"
            lines.append(rec("user", message={"role": "user", "content": text}))
        elif not image_done and written > budget // 2:
            image = base64.b64encode(rng.randbytes(6 * 1024 * 1024)).decode()
            lines.append(rec("user", message={"role": "user", "content": [
                {"type": "text", "text": "here is a screenshot"},
                {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": image}}]}))
            image_done = True
        elif r < 0.12:
            lines.append(assistant({"type": "thinking", "thinking": paragraph(rng, rng.randint(100, 1_500)),
                                    "signature": base64.b64encode(rng.randbytes(rng.randint(200, 600))).decode()}))
        elif r < 0.3:
            lines.append(assistant({"type": "text", "text": paragraph(rng, rng.randint(60, 1_600))}))
        elif r < 0.55:
            command = rng.choice(("npm test", "git status", "git diff --stat", "ls -la src",
                                  "gh pr list --json number,title,state", "make -j4 2>&1 | tail -20"))
            tool_id, line = tool_call("Bash", {"command": command, "description": sentence(rng)})
            lines.append(line)
            if command.startswith("gh"):
                out = json_output(rng, result_size())
            elif command.startswith(("npm", "make")):
                out = test_log(rng, result_size())
            else:
                out = source_text(rng, result_size())
            lines.append(tool_result(tool_id, out, {"stdout": out, "stderr": "", "interrupted": False,
                                                    "isImage": False}))
        elif r < 0.75:
            path = "/Users/dev/src/acme-app/src/%s.ts" % ident(rng)
            tool_id, line = tool_call("Read", {"file_path": path})
            lines.append(line)
            body = source_text(rng, result_size(), numbered=True)
            lines.append(tool_result(tool_id, body, {"type": "text", "file": {
                "filePath": path, "content": body, "numLines": body.count("\n") + 1, "startLine": 1,
                "totalLines": body.count("\n") + 1}}))
        elif r < 0.85:
            path = "/Users/dev/src/acme-app/src/%s.ts" % ident(rng)
            old, new = source_text(rng, rng.randint(80, 600)), source_text(rng, rng.randint(80, 600))
            tool_id, line = tool_call("Edit", {"file_path": path, "old_string": old, "new_string": new})
            lines.append(line)
            lines.append(tool_result(tool_id, "The file %s has been updated." % path, {
                "filePath": path, "oldString": old, "newString": new, "originalFile": None,
                "structuredPatch": [{"oldStart": 1, "oldLines": 3, "newStart": 1, "newLines": 3,
                                     "lines": ["-" + old[:80], "+" + new[:80]]}], "userModified": False}))
        elif r < 0.9:
            todos = [{"content": sentence(rng), "status": rng.choice(("pending", "in_progress", "completed")),
                      "activeForm": sentence(rng)} for _ in range(rng.randint(2, 6))]
            tool_id, line = tool_call("TodoWrite", {"todos": todos})
            lines.append(line)
            lines.append(tool_result(tool_id, "Todos have been modified successfully.",
                                     {"oldTodos": todos, "newTodos": todos}))
        elif r < 0.95:
            tool_id, line = tool_call("Grep", {"pattern": ident(rng), "path": "src", "output_mode": "content"})
            lines.append(line)
            out = "\n".join("src/%s.ts:%d:%s" % (ident(rng), rng.randint(1, 900), source_line(rng))
                            for _ in range(rng.randint(1, 30)))
            lines.append(tool_result(tool_id, out, {"mode": "content", "numFiles": 0, "filenames": [],
                                                    "content": out, "numLines": out.count("\n") + 1}))
        elif r < 0.953:
            tool_id, line = tool_call("Bash", {"command": "korvel sync", "description": "Sync channels"})
            lines.append(line)
            lines.append(tool_result(tool_id, "korvel: Synced. Everything is up to date.", {
                "stdout": "korvel: Synced. Everything is up to date.", "stderr": "", "interrupted": False,
                "isImage": False}))
        elif r < 0.955:
            path = "/Users/dev/.korvel/mirror/c1/sessions/s%d.jsonl" % n
            tool_id, line = tool_call("Read", {"file_path": path, "limit": 200})
            lines.append(line)
            lines.append(tool_result(tool_id, source_text(rng, 2_000, numbered=True), {"type": "text"}))
        elif r < 0.98:
            lines.append(rec("system", content="Running PostToolUse hooks\u2026", isMeta=False, level="info",
                             toolUseID="toolu_01%022x" % rng.getrandbits(88)))
        else:
            lines.append(dump({"type": "file-history-snapshot", "messageId": uuid(), "snapshot": {
                "messageId": uuid(), "trackedFileBackups": {}, "timestamp": clock.tick(rng)},
                "isSnapshotUpdate": False}))
        for line in lines:
            yield line
            written += len(line.encode()) + 1


def codex_lines(rng, budget):
    clock = Clock()

    def rec(kind, payload):
        return dump({"timestamp": clock.tick(rng), "type": kind, "payload": payload})

    yield rec("session_meta", {"id": "0199", "cwd": "/home/dev/app", "originator": "codex_cli_rs",
                               "cli_version": "0.44.0", "git": {"branch": "main"}})
    written = 0
    n = 0
    while written < budget:
        n += 1
        r = rng.random()
        if n % 40 == 1:
            line = rec("event_msg", {"type": "user_message", "message": "Please fix the %s" % rng.choice(WORDS)})
        elif n % 40 == 2:
            line = rec("turn_context", {"cwd": "/home/dev/app", "model": "gpt-5-codex"})
        elif r < 0.25:
            text = paragraph(rng, rng.randint(2_000, 40_000))
            line = rec("event_msg", {"type": "agent_message", "message": text})
        elif r < 0.45:
            text = paragraph(rng, rng.randint(2_000, 40_000))
            line = rec("response_item", {"type": "message", "role": "assistant",
                                         "content": [{"type": "output_text", "text": text}]})
        elif r < 0.9:
            line = rec("response_item", {"type": "function_call_output", "call_id": "c%d" % n,
                                         "output": code_block(rng, rng.randint(4_000, 120_000))})
        elif r < 0.93:
            args = dump({"command": ["bash", "-lc", "korvel status"], "workdir": "/home/dev/app"})
            line = rec("response_item", {"type": "function_call", "name": "shell", "arguments": args,
                                         "call_id": "c%d" % n})
        elif r < 0.95:
            args = dump({"command": ["cat", "/home/dev/.korvel/mirror/c1/sessions/s%d.jsonl" % n]})
            line = rec("response_item", {"type": "function_call", "name": "shell", "arguments": args,
                                         "call_id": "c%d" % n})
        else:
            args = dump({"command": ["bash", "-lc", "rg -n %s src" % rng.choice(WORDS)]})
            line = rec("response_item", {"type": "function_call", "name": "shell", "arguments": args,
                                         "call_id": "c%d" % n})
        yield line
        written += len(line) + 1


def write_transcripts(out_dir, megabytes):
    """claude.jsonl and codex.jsonl of about megabytes each in out_dir."""
    os.makedirs(out_dir, exist_ok=True)
    for name, gen in (("claude", claude_lines), ("codex", codex_lines)):
        rng = random.Random(7)
        with open(os.path.join(out_dir, name + ".jsonl"), "w", encoding="utf-8") as f:
            for line in gen(rng, megabytes * 1024 * 1024):
                f.write(line)
                f.write("\n")


SUMMARY = '{"type":"summary","summary":"%s"}\n'


def write_claude_append(out_dir, size, seed):
    """append.jsonl in out_dir: Claude Code lines of exactly size bytes, the
    last a summary line that pads the end."""
    rng = random.Random(seed)
    written = 0
    with open(os.path.join(out_dir, "append.jsonl"), "wb") as f:
        for line in claude_lines(rng, size):
            data = line.encode() + b"\n"
            if written + len(data) > size - 200:
                break
            f.write(data)
            written += len(data)
        f.write((SUMMARY % ("x" * (size - written - len(SUMMARY % "")))).encode())


MAKERS = {"transcripts": write_transcripts, "claude_append": write_claude_append}
STALE_SECS = 86400


def cached(root, maker, *args):
    """The directory under root holding what MAKERS[maker] writes with args,
    made when missing and kept between runs. Its name digests this file and
    the maker's name and arguments, so an input made by other code or with
    other arguments is never taken for this one. It is made beside its name
    and renamed into place, so a run cut short leaves nothing that passes for
    it. Using one marks it; making one removes the other inputs under root
    that were not used for a day."""
    key = hashlib.sha256()
    with open(__file__, "rb") as f:
        key.update(f.read())
    key.update(json.dumps([maker] + list(args)).encode())
    path = os.path.join(root, key.hexdigest()[:16])
    if os.path.isdir(path):
        os.utime(path)
        return path
    os.makedirs(root, exist_ok=True)
    for name in os.listdir(root):
        other = os.path.join(root, name)
        try:
            if time.time() - os.stat(other).st_mtime > STALE_SECS:
                shutil.rmtree(other, ignore_errors=True)
        except FileNotFoundError:
            pass  # another run's, gone meanwhile
    print("making %s%r in %s" % (maker, args, path), file=sys.stderr, flush=True)
    partial = "%s.part-%d" % (path, os.getpid())
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    MAKERS[maker](partial, *args)
    try:
        os.rename(partial, path)
    except OSError:
        if not os.path.isdir(path):
            raise
        shutil.rmtree(partial, ignore_errors=True)  # another run made it first
    return path


def main():
    if len(sys.argv) < 2 or (sys.argv[1] == "--cached" and len(sys.argv) < 3):
        sys.exit(__doc__)
    megabytes = int(sys.argv[-1]) if len(sys.argv) > (3 if sys.argv[1] == "--cached" else 2) else 200
    if sys.argv[1] == "--cached":
        print(cached(sys.argv[2], "transcripts", megabytes))
    else:
        write_transcripts(sys.argv[1], megabytes)


if __name__ == "__main__":
    main()
