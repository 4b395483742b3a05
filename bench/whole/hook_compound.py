#!/usr/bin/env python3
"""hook-rewrite claude-code on one long compound line, CPU time of the whole
process: 4 MB of `&&` parts ending in a session command (`cd src && cd src
&& ... && korvel sync`), which the hook must read whole and refuse. Each
segment's conditions depend on the segments before it in its list, so an
analysis that looks back from every segment grows with the square of the
line. No anchor: the goal is korvel's own time, at most 1 CPU-second. The
notes give the same for 256 KiB, and for 4 MB of `||` and of `|` parts.

Five more figures: 4 MB lines of one long command (2 MB) followed by about
150,000 session commands that each run only after it, behind `&&` or `||`
in a pipeline (`echo … && korvel sync | korvel sync | …`) or in a group
behind `&&` or `|` (`echo … && { korvel sync; …; }`, `( … )`,
`echo … | { …; }`): the lines of tests/e2e/compound_lines.py. The advice
names the long command in the conditions of every one of them, so a hook
that repeated it there would answer with the square of the line. Each is
timed beside 4 MB of `korvel sync | korvel sync | …`, a pipeline of session
commands of the same size, in the same rounds; goal at most 2x.

One more beside the same pipeline: 4 MB of session commands inside 64
levels of `A && B | { … }` (A and B distinct 64-character commands), the
deepest nesting the hook reads, where every session command runs under all
128 conditions around it; goal at most 2x."""

import json

import benchlib as b
from e2e import compound_lines  # benchlib puts tests/ on the path

PART = "cd src"
LEVELS = "and-pipe-braces"
SESSION_COMMAND = compound_lines.SESSION_COMMAND


def line(size, op):
    """Parts joined by op up to about size bytes, then `korvel sync`."""
    sep = " %s " % op
    count = max(1, size // (len(PART) + len(sep)))
    return sep.join([PART] * count) + sep + SESSION_COMMAND


def session_pipeline(size):
    """`korvel sync | korvel sync | …` of about size bytes."""
    return " | ".join([SESSION_COMMAND] * (size // len(SESSION_COMMAND + " | ")))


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
                  "4 MB |": event_file(root, "pipe4m.json", line(4 << 20, "|")),
                  "4 MB korvel sync |": event_file(root, "sync4m.json", session_pipeline(4 << 20))}
        for shape in compound_lines.SHAPES:
            command, _ = compound_lines.behind_long_command(shape, 4 << 20)
            events[shape] = event_file(root, shape + ".json", command)
        command, _, _ = compound_lines.nested_line(LEVELS, 4 << 20)
        events[LEVELS] = event_file(root, "levels.json", command)
        answers = {}
        for name, event in events.items():
            refuses(args.korvel, event, env, root / "answer.json")
            answers[name] = (root / "answer.json").stat().st_size / event.stat().st_size
        before = b.load()
        runs = b.alternate(args.rounds, {
            name: (lambda e=event: b.run([args.korvel, "hook-rewrite", "claude-code"], stdin=e, env=env))
            for name, event in events.items()}, warmup=1)
    others = "; ".join("%s %.3f s" % (name, b.statistics.median(s.cpu for s in runs[name]))
                       for name in ("256 KiB &&", "4 MB ||", "4 MB |"))
    b.report("hook-rewrite claude-code, 4 MB line of && parts, CPU", "s", [s.cpu for s in runs["4 MB &&"]],
             goal=1.0, direction="<=", load_before=before,
             notes="%s; peak RSS %.0f MiB" % (others, max(s.rss for s in runs["4 MB &&"])))
    pipeline = runs["4 MB korvel sync |"]
    for shape in (*compound_lines.SHAPES, LEVELS):
        samples = runs[shape]
        notes = "answer %.1fx the event (the pipeline's %.1fx); peak RSS %.0f MiB (the pipeline's %.0f)" % (
            answers[shape], answers["4 MB korvel sync |"], max(s.rss for s in samples),
            max(s.rss for s in pipeline))
        written = ("64 levels of `A && B | { … }`" if shape == LEVELS else
                   "`%s`" % compound_lines.written_as(shape))
        b.report("hook-rewrite claude-code, 4 MB %s, CPU" % written, "s",
                 [s.cpu for s in samples], anchor=[s.cpu for s in pipeline], anchor_name="4 MB korvel sync | …",
                 goal=2.0, direction="<=", load_before=before, notes=notes)


if __name__ == "__main__":
    main()
