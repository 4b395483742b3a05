#!/usr/bin/env python3
"""hook-rewrite claude-code on one long compound line, CPU time of the whole
process: 4 MB of `&&` parts ending in a session command (`cd src && cd src
&& ... && korvel sync`), which the hook must read whole and refuse. Each
segment's conditions depend on the segments before it in its list, so an
analysis that looks back from every segment grows with the square of the
line. No anchor: the goal is korvel's own time, at most 1 CPU-second. The
notes give the same for 256 KiB, and for 4 MB of `||` and of `|` parts."""

import json

import benchlib as b

PART = "cd src"


def line(size, op):
    """Parts joined by op up to about size bytes, then `korvel sync`."""
    sep = " %s " % op
    count = max(1, size // (len(PART) + len(sep)))
    return sep.join([PART] * count) + sep + "korvel sync"


def event_file(root, name, command):
    event, _ = b.hook_event(root, hook_event_name="PreToolUse", tool_name="Bash",
                            tool_input={"command": command, "description": "Build"})
    path = root / name
    event.rename(path)
    return path


def refuses(korvel, event, env, answer):
    b.run([korvel, "hook-rewrite", "claude-code"], stdin=event, stdout=answer, env=env)
    said = json.loads(answer.read_text())["hookSpecificOutput"]
    if said["permissionDecision"] != "deny":
        raise SystemExit("hook-rewrite did not refuse the compound line: %s" % said["permissionDecision"])


def main():
    args = b.arguments(__doc__, rounds=5)
    with b.scratch("hook-compound") as root:
        env = b.korvel_env(root)
        events = {"4 MB &&": event_file(root, "and4m.json", line(4 << 20, "&&")),
                  "256 KiB &&": event_file(root, "and256k.json", line(256 << 10, "&&")),
                  "4 MB ||": event_file(root, "or4m.json", line(4 << 20, "||")),
                  "4 MB |": event_file(root, "pipe4m.json", line(4 << 20, "|"))}
        for event in events.values():
            refuses(args.korvel, event, env, root / "answer.json")
        before = b.load()
        runs = b.alternate(args.rounds, {
            name: (lambda e=event: b.run([args.korvel, "hook-rewrite", "claude-code"], stdin=e, env=env))
            for name, event in events.items()}, warmup=1)
    others = "; ".join("%s %.3f s" % (name, b.statistics.median(s.cpu for s in samples))
                       for name, samples in runs.items() if name != "4 MB &&")
    b.report("hook-rewrite claude-code, 4 MB line of && parts, CPU", "s", [s.cpu for s in runs["4 MB &&"]],
             goal=1.0, direction="<=", load_before=before,
             notes="%s; peak RSS %.0f MiB" % (others, max(s.rss for s in runs["4 MB &&"])))


if __name__ == "__main__":
    main()
