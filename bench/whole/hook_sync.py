#!/usr/bin/env python3
"""hook-sync claude-code on a Stop event, CPU time of the whole process,
against /bin/true given the same event on stdin, in two cases, one line
each.

Nothing owed: the session's last background run found it in no channel
(its record says "no_channels", minutes ago), and no other session waits
for a child, so the hook writes nothing and starts nothing: the path every
turn end of a session outside any channel takes.

Inside its 30 s floor: a session in a channel whose last child started
seconds ago and whose delayed child is already due (a live claim), so the
hook rewrites the session's record (the turn end is pending) and starts
nothing: the path of every turn end that follows another within the floor.
The record is seeded again before each round (outside the measurement) and
checked after it.

Goal: at most 2x for both."""

import json
import time

import benchlib as b


def seed(record, transcript, **fields):
    """Writes the session's record: the fields over an idle record's; returns its text."""
    state = {"last_spawn_unix": 0.0, "last_outcome": "", "outcome_unix": 0.0, "pending_unix": 0.0,
             "transcript_path": str(transcript), "delayed_until_unix": 0.0, "retry_count": 0,
             "published_unix": 0.0, "reconcile_attempts": 0, "last_reconcile_unix": 0.0,
             "work_owed_unix": 0.0}
    state.update(fields)
    text = json.dumps(state, indent=2)
    record.parent.mkdir(parents=True, exist_ok=True)
    record.write_text(text)
    return text


def case(root):
    event, transcript = b.hook_event(root, hook_event_name="Stop")
    record = root / "home" / ".korvel" / "hook-sync" / "claude-code-s1.json"
    return event, transcript, record, b.korvel_env(root)


def main():
    args = b.arguments(__doc__, rounds=41)
    with b.scratch("hook-sync") as root, b.scratch("hook-sync-floor") as floor_root:
        event, transcript, record, env = case(root)
        now = time.time()
        # The record as a background run leaves it after finding no channel.
        seeded = seed(record, transcript, last_spawn_unix=now - 60, last_outcome="no_channels",
                      outcome_unix=now - 30)
        floor_event, floor_transcript, floor_record, floor_env = case(floor_root)

        def inside_floor():
            t = time.time()
            seed(floor_record, floor_transcript, last_spawn_unix=t - 5, last_outcome="joined", outcome_unix=t - 5,
                 delayed_until_unix=t + 25)
            sample = b.run([args.korvel, "hook-sync", "claude-code"], stdin=floor_event, env=floor_env)
            after = json.loads(floor_record.read_text())
            if after["pending_unix"] < t or after["delayed_until_unix"] != t + 25:
                raise SystemExit("hook-sync inside its floor did not only mark the turn end pending: %s" % after)
            return sample

        before = b.load()
        runs = b.alternate(args.rounds, {
            "korvel": lambda: b.run([args.korvel, "hook-sync", "claude-code"], stdin=event, env=env),
            "anchor": lambda: b.run(["/bin/true"], stdin=event, env=env),
            "floor": inside_floor,
        })
        if record.read_text() != seeded:
            raise SystemExit("hook-sync changed the record of a session with nothing owed")
    anchor = [s.cpu * 1e3 for s in runs["anchor"]]
    b.report("hook-sync claude-code, nothing owed, CPU", "ms", [s.cpu * 1e3 for s in runs["korvel"]], anchor,
             anchor_name="/bin/true", goal=2.0, direction="<=", load_before=before)
    b.report("hook-sync claude-code, inside its 30 s floor (record rewritten), CPU", "ms",
             [s.cpu * 1e3 for s in runs["floor"]], anchor, anchor_name="/bin/true", goal=2.0, direction="<=",
             load_before=before)


if __name__ == "__main__":
    main()
