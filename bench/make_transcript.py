#!/usr/bin/env python3
"""Writes synthetic Claude Code and Codex transcripts for bench_scan_transcript.

usage: make_transcript.py DIR [MEGABYTES]

DIR/claude.jsonl and DIR/codex.jsonl get about MEGABYTES (default 200) each:
mostly long assistant text and tool results, a prompt now and then, a few
program calls and mirror reads, and one pasted image of several megabytes.
"""
import base64
import json
import os
import random
import sys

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
        import time
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole)) + ".%03dZ" % int((self.t - whole) * 1000)


def claude_lines(rng, budget):
    clock = Clock()
    head = {"parentUuid": None, "isSidechain": False, "userType": "external", "cwd": "/Users/dev/src/app",
            "sessionId": "9d1e", "version": "2.0.14", "gitBranch": "main"}

    def rec(kind, **kw):
        o = dict(head)
        o.update(kw)
        o["type"] = kind
        o["uuid"] = "%032x" % rng.getrandbits(128)
        o["timestamp"] = clock.tick(rng)
        return dump(o)

    def assistant(content):
        return rec("assistant", message={"model": "claude-opus-4-1", "id": "msg", "type": "message",
                                         "role": "assistant", "content": content})

    def user(content, **kw):
        return rec("user", message={"role": "user", "content": content}, **kw)

    written = 0
    image_done = False
    n = 0
    while written < budget:
        n += 1
        r = rng.random()
        if n % 40 == 1:
            line = user("Please look at the %s and fix the failing test" % rng.choice(WORDS))
        elif not image_done and written > budget // 2:
            image = base64.b64encode(rng.randbytes(6 * 1024 * 1024)).decode()
            line = user([{"type": "text", "text": "here is a screenshot"},
                         {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": image}}])
            image_done = True
        elif r < 0.45:
            line = assistant([{"type": "text", "text": paragraph(rng, rng.randint(2_000, 40_000))}])
        elif r < 0.9:
            line = user([{"type": "tool_result", "tool_use_id": "t%d" % n,
                          "content": code_block(rng, rng.randint(4_000, 120_000))}])
        elif r < 0.93:
            line = assistant([{"type": "tool_use", "id": "t%d" % n, "name": "Bash",
                               "input": {"command": "korvel sync", "description": "Sync channels"}}])
        elif r < 0.95:
            line = assistant([{"type": "tool_use", "id": "t%d" % n, "name": "Read",
                               "input": {"file_path": "/Users/dev/.korvel/mirror/c1/sessions/s%d.jsonl" % n}}])
        else:
            line = assistant([{"type": "tool_use", "id": "t%d" % n, "name": "Edit",
                               "input": {"file_path": "/Users/dev/src/app/x.py",
                                         "old_string": code_block(rng, 500), "new_string": code_block(rng, 500)}}])
        yield line
        written += len(line) + 1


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


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    budget = int(sys.argv[2] if len(sys.argv) > 2 else 200) * 1024 * 1024
    os.makedirs(out_dir, exist_ok=True)
    for name, gen in (("claude", claude_lines), ("codex", codex_lines)):
        rng = random.Random(7)
        with open(os.path.join(out_dir, name + ".jsonl"), "w", encoding="utf-8") as f:
            for line in gen(rng, budget):
                f.write(line)
                f.write("\n")


if __name__ == "__main__":
    main()
