#!/usr/bin/env python3
"""`korvel open --json` on a session joined to 50 channels of 500 mirrored
sessions (a 14 MiB map), wall time, once the session's served-map record is
full, against the same command with no record yet. Both build and print the
same map and record it; what the first does beyond the anchor is reading
and rewriting the full record (about 16 MiB, nine maps of this size: each
open rewrites it whole, atomically and flushed). Wall time, since the flush
of the rewritten file is a wait, not CPU. The state home is made by
`bench_navigation_map --make`. Goal: at most 1.25x."""

import os
import shutil
import statistics

import benchlib as b

SESSION = "0f8fad5b-d9cb-469f-a165-70867728950e"


def main():
    args = b.arguments(__doc__, rounds=11)
    with b.scratch("open-map") as root:
        env = b.korvel_env(root)
        state = b.Path(env["KORVEL_HOME"])
        b.run([args.build / "bench" / "bench_navigation_map", "--make", state])
        transcript = root / "t.jsonl"
        transcript.write_text("{}\n")
        record = state / "metrics" / "maps" / ("claude-code-%s.json" % SESSION)
        argv = [args.korvel, "--client", "claude-code", "--session-id", SESSION, "--session-file", transcript,
                "open", "--json"]
        for _ in range(12):  # the record takes the newest maps that fit in it
            b.run(argv, env=env)
        # Kept as a file and copied by the kernel: bytes held here would count
        # in the children's peak RSS, which starts as this process's.
        full = root / "full.json"
        shutil.copyfile(record, full)
        mib = full.stat().st_size / (1 << 20)
        b.note("full record: %.1f MiB" % mib)

        def with_full_record():
            shutil.copyfile(full, record)
            # On disk, as the open that wrote it left it: its dirty pages
            # would otherwise be flushed by korvel's own flush of the record.
            fd = os.open(record, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
            return b.run(argv, env=env)

        def without_record():
            record.unlink(missing_ok=True)
            return b.run(argv, env=env)

        before = b.load()
        runs = b.alternate(args.rounds, {"korvel": with_full_record, "anchor": without_record})
    rss = {side: statistics.median(s.rss for s in samples) for side, samples in runs.items()}
    b.report("open --json, 50 x 500, full served-map record, wall", "s", [s.wall for s in runs["korvel"]],
             [s.wall for s in runs["anchor"]], anchor_name="no record yet", goal=1.25, direction="<=",
             load_before=before,
             notes="record %.1f MiB; peak RSS median %.0f MiB with it, %.0f MiB without; CPU ratio median %.2f" % (
                 mib, rss["korvel"], rss["anchor"], statistics.median(
                     k.cpu / a.cpu for k, a in zip(runs["korvel"], runs["anchor"]))))


if __name__ == "__main__":
    main()
