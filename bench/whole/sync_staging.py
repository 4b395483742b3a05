#!/usr/bin/env python3
"""`korvel sync` staging a 256 MiB append that a teammate published (the
downloader's whole command: fetching the new segments, checking them,
writing the mirror file durably), its throughput beside `curl --parallel`
fetching the same objects from the same stand-in plus `dd conv=fsync`
writing as many bytes: the floor of fetching and storing them. The append
is published once; each round starts from a copy of the downloader's state
before it. Goal: at least 0.8x."""

import shutil
import subprocess

import benchlib as b
from sync_publish import APPEND, MIB, Scene


def main():
    args = b.arguments(__doc__, rounds=7)
    before = b.load()
    with b.scratch("sync-staging") as root, b.backend() as fb:
        scene = Scene(fb, root, args.korvel)
        scene.append()
        scene.sync("ann")
        store, segments = scene.appended_segments()
        bob, _ = scene.homes["bob"]
        saved = root / "bob-before"
        subprocess.run(["cp", "-a", str(bob), str(saved)], check=True)

        def korvel():
            shutil.rmtree(bob)
            subprocess.run(["cp", "-a", str(saved), str(bob)], check=True)
            b.os.sync()
            return scene.sync("bob")

        def anchor():
            out = root / "curl"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            argv = ["curl", "-sS", "--fail", "--parallel", "--parallel-max", "4", "-H", "apikey: " + fb.anon_key,
                    "-H", "Authorization: Bearer " + scene.ann.token]
            for i, name in enumerate(segments):
                argv += ["-o", out / str(i), "%s/storage/v1/object/%s/sessions/%s" % (fb.url, store, name)]
            fetched = b.run(argv)
            written = b.run(["dd", "if=/dev/zero", "of=%s" % (out / "w"), "bs=1M", "count=%d" % (APPEND // MIB),
                             "conv=fsync", "status=none"])
            return b.Sample(cpu=fetched.cpu + written.cpu, wall=fetched.wall + written.wall,
                            rss=max(fetched.rss, written.rss), status=0)

        runs = b.alternate(args.rounds, {"korvel": korvel, "anchor": anchor}, warmup=1)
    mib = APPEND / MIB
    b.report("`korvel sync` staging a 256 MiB append, whole command, throughput", "MiB/s",
             [mib / s.wall for s in runs["korvel"]], [mib / s.wall for s in runs["anchor"]],
             anchor_name="curl --parallel + dd conv=fsync", goal=0.8, direction=">=", load_before=before,
             notes="korvel wall median %.2f s" % b.statistics.median(s.wall for s in runs["korvel"]))


if __name__ == "__main__":
    main()
