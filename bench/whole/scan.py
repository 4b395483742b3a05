#!/usr/bin/env python3
"""The transcript scan of a 200 MB Claude Code transcript as a whole
process (`bench_scan_transcript --once`: start-up, the scan, exit), its
throughput against `wc -l` on the same warm file. The transcript has the
shape of real ones: lines of about 1.5 KB, about 70 `"` per KB (the
session's metadata on every line, usage figures, tool results with
escaped quotes and nested JSON, each result twice). wc reads every byte and
finds every line end, which the scan must do too before it looks inside a
line; it is the floor of any line-by-line reading. The file is made by
bench/make_transcript.py when missing and kept under ROOT, keyed by the
generator's text and its size. Throughput is taken over CPU time
(user + system): both are single-threaded, and on a loaded machine the wall
time mostly measures the wait for a core. Goal: at least 0.5x."""

import sys

import benchlib as b

ROOT = "/tmp/korvel-bench-transcripts"

sys.path.insert(0, str(b.REPO / "bench"))
import make_transcript  # noqa: E402


def main():
    args = b.arguments(__doc__, rounds=21)
    path = b.Path(make_transcript.cached(ROOT, "transcripts", 200)) / "claude.jsonl"
    mib = path.stat().st_size / (1 << 20)
    scan = args.build / "bench" / "bench_scan_transcript"
    before = b.load()
    runs = b.alternate(args.rounds, {
        "korvel": lambda: b.run([scan, "--once", path, "claude-code"]),
        "anchor": lambda: b.run(["wc", "-l", path]),
    }, warmup=1)
    wall = [a.wall / k.wall for k, a in zip(runs["korvel"], runs["anchor"])]
    b.report("transcript scan, 200 MB Claude Code, whole process, throughput (CPU)", "MiB/s",
             [mib / s.cpu for s in runs["korvel"]], [mib / s.cpu for s in runs["anchor"]],
             anchor_name="wc -l", goal=0.5, direction=">=", load_before=before,
             notes="wall-time ratio median %.2f; peak RSS %.0f MiB" % (b.statistics.median(wall),
                                                                    max(s.rss for s in runs["korvel"])))


if __name__ == "__main__":
    main()
