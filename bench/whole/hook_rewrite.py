#!/usr/bin/env python3
"""hook-rewrite claude-code on a plain in-session line (`korvel sync`, a
usable identity), CPU time of the whole process, against /bin/true given
the same event on stdin. Both are a process start and an exit; korvel's
part above /bin/true's is its loading and the hook's own work before it
answers. Goal: at most 2x."""

import json

import benchlib as b


def main():
    args = b.arguments(__doc__, rounds=41)
    with b.scratch("hook-rewrite") as root:
        event, _ = b.hook_event(root, hook_event_name="PreToolUse", tool_name="Bash",
                                tool_input={"command": "korvel sync", "description": "Sync channels"})
        env = b.korvel_env(root)
        answer = root / "answer.json"
        b.run([args.korvel, "hook-rewrite", "claude-code"], stdin=event, stdout=answer, env=env)
        said = json.loads(answer.read_text())["hookSpecificOutput"]
        if said["permissionDecision"] != "allow" or "--session-id s1" not in said["updatedInput"]["command"]:
            raise SystemExit("hook-rewrite did not rewrite the line: %s" % answer.read_text())
        before = b.load()
        runs = b.alternate(args.rounds, {
            "korvel": lambda: b.run([args.korvel, "hook-rewrite", "claude-code"], stdin=event, env=env),
            "anchor": lambda: b.run(["/bin/true"], stdin=event, env=env),
        })
    b.report("hook-rewrite claude-code, plain in-session line, CPU", "ms",
             [s.cpu * 1e3 for s in runs["korvel"]], [s.cpu * 1e3 for s in runs["anchor"]],
             anchor_name="/bin/true", goal=2.0, direction="<=", load_before=before)


if __name__ == "__main__":
    main()
