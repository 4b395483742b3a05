#!/usr/bin/env python3
"""hook-sync claude-code on a Stop event with nothing owed, CPU time of the
whole process, against /bin/true given the same event on stdin. Nothing
owed: the session's last background run found it in no channel (its record
says "no_channels", minutes ago), and no other session waits for a child,
so the hook writes nothing and starts nothing: the path every turn end of
a session outside any channel takes. Goal: at most 2x."""

import json
import time

import benchlib as b


def main():
    args = b.arguments(__doc__, rounds=41)
    with b.scratch("hook-sync") as root:
        event, transcript = b.hook_event(root, hook_event_name="Stop")
        record = root / "home" / ".korvel" / "hook-sync" / "claude-code-s1.json"
        record.parent.mkdir(parents=True)
        # The record as a background run leaves it after finding no channel.
        now = time.time()
        seeded = json.dumps({"last_spawn_unix": now - 60, "last_outcome": "no_channels", "outcome_unix": now - 30,
                             "pending_unix": 0.0, "transcript_path": str(transcript), "delayed_until_unix": 0.0,
                             "retry_count": 0, "published_unix": 0.0, "reconcile_attempts": 0,
                             "last_reconcile_unix": 0.0, "work_owed_unix": 0.0}, indent=2)
        record.write_text(seeded)
        env = b.korvel_env(root)
        before = b.load()
        runs = b.alternate(args.rounds, {
            "korvel": lambda: b.run([args.korvel, "hook-sync", "claude-code"], stdin=event, env=env),
            "anchor": lambda: b.run(["/bin/true"], stdin=event, env=env),
        })
        if record.read_text() != seeded:
            raise SystemExit("hook-sync changed the record of a session with nothing owed")
    b.report("hook-sync claude-code, nothing owed, CPU", "ms",
             [s.cpu * 1e3 for s in runs["korvel"]], [s.cpu * 1e3 for s in runs["anchor"]],
             anchor_name="/bin/true", goal=2.0, direction="<=", load_before=before)


if __name__ == "__main__":
    main()
