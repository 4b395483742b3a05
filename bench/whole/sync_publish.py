#!/usr/bin/env python3
"""`korvel sync` publishing a 256 MiB append to a published 1 MiB Claude
Code transcript, as a whole command against the stand-in, beside botocore's
own multipart upload of the same 256 MiB (8 MiB parts, 4 threads, into the
same stand-in; bench/botocore_multipart.py, its own figure: the upload
without the interpreter's start-up). Both send the same bytes over the same
loopback to the same server; korvel also pins and hashes the range before
and places the published copy in its mirror after. Each round starts from a
fresh workspace. Goal: at most 1.2x.

Two more lines: the peak RSS of that publishing process, and of the same
command publishing a 1 GiB append (fewer rounds, korvel alone), each with
the goal of at most 64 MiB: the parts in memory are bounded by the part
workers, not by the size of the upload."""

import os
import shutil
import subprocess
import sys

import benchlib as b

MIB = 1 << 20
APPEND = 256 * MIB
LARGE = 1024 * MIB
CACHE = "/tmp/korvel-bench-transfer"
SEED = 11

sys.path.insert(0, str(b.REPO / "bench"))
import make_transcript  # noqa: E402


def transcript(size):
    """Claude Code lines of exactly size bytes (a summary line pads the end),
    made once by bench/make_transcript.py and kept under CACHE, keyed by the
    generator's text, the size and the seed."""
    return b.Path(make_transcript.cached(CACHE, "claude_append", size, SEED)) / "append.jsonl"


class Scene:
    """Ann publishes a 1 MiB transcript to the general channel; Bob has
    mirrored it. `append()` then adds 256 MiB to Ann's transcript."""

    def __init__(self, fb, root, korvel):
        self.fb, self.root, self.korvel = fb, root, korvel
        fb.control("POST", "/reset")
        self.ann, self.bob = self.member("ann@example.com"), self.member("bob@example.com")
        self.ws = self.ann.rpc("korvel_create_workspace", p_name="acme").json()[0]
        token = self.ann.rpc("korvel_create_invitation", p_workspace_id=self.ws["workspace_id"]).json()[0]["token"]
        assert self.bob.rpc("korvel_redeem_invitation", p_token=token).status == 200
        self.homes = {}
        for who, name in ((self.ann, "ann"), (self.bob, "bob")):
            home = root / name
            shutil.rmtree(home, ignore_errors=True)
            (home / ".korvel").mkdir(parents=True)
            path = home / (name + "-s1.jsonl")
            if name == "ann":
                shutil.copyfile(transcript(MIB), path)
            else:
                path.write_bytes(b'{"type":"user","message":{"role":"user","content":"hi"}}\n')
            assert who.rpc("korvel_join_channel", p_channel_id=self.ws["general_channel_id"], p_client="claude-code",
                           p_vendor_session_id=name + "-s1", p_transcript_path=str(path)).status == 200
            who.store_token = self.sign_in(home, who)
            self.homes[name] = (home, path)
        self.sync("ann")
        self.sync("bob")

    def member(self, email):
        self.fb.control("POST", "/users", {"email": email, "password": "pw"})
        who = b.Client(self.fb.url, self.fb.anon_key)
        assert who.sign_in(email, "pw").status == 200
        who.email = email
        return who

    def sign_in(self, home, who):
        grant = self.fb.control("POST", "/tokens", {"email": who.email}).json()
        path = home / ".korvel" / "credentials.json"
        path.write_text(b.json.dumps({"access_token": grant["access_token"], "refresh_token": grant["refresh_token"],
                                      "expires_at": float(grant["expires_at"]), "user_id": grant["user"]["id"],
                                      "email": who.email}))
        path.chmod(0o600)
        return grant["access_token"]

    def env(self, home):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
        env.update(HOME=str(home), KORVEL_HOME=str(home / ".korvel"), **self.fb.env)
        return env

    def sync_argv(self, korvel, name):
        _, path = self.homes[name]
        return [korvel, "--client", "claude-code", "--session-id", name + "-s1", "--session-file", path, "sync"]

    def sync(self, name):
        home, _ = self.homes[name]
        return b.run(self.sync_argv(self.korvel, name), env=self.env(home), cwd=home)

    def append(self, size=APPEND):
        _, path = self.homes["ann"]
        with open(path, "ab") as out, open(transcript(size), "rb") as src:
            shutil.copyfileobj(src, out, 8 * MIB)
        os.sync()

    def appended_segments(self):
        """The store keys of the appended bytes, as the stand-in holds them."""
        layouts = b.json.loads(self.fb.control("GET", "/state").body)["layouts"]
        layout = [l for l in layouts if l["total_size"] == APPEND + MIB][0]
        store = self.ann.select("workspaces", "select=store_bucket_id").json()[0]["store_bucket_id"]
        return store, [s["name"] for s in layout["segments"] if s["name"] not in self.prefix_segments(layouts)]

    def prefix_segments(self, layouts):
        small = [l for l in layouts if l["total_size"] == MIB]
        return {s["name"] for l in small for s in l["segments"]}


def botocore(fb, scene, root):
    """The anchor: botocore's multipart upload of the appended bytes; its
    own figure, without the interpreter's start-up."""
    bucket = scene.ann.select("channels", "select=bucket_id&id=eq." + scene.ws["general_channel_id"]).json()[0]
    out = root / "botocore.txt"
    sample = b.run([sys.executable, b.REPO / "bench" / "botocore_multipart.py", fb.s3_url, fb.anon_key,
                    scene.ann.store_token, bucket["bucket_id"], "bench/object", transcript(APPEND)], stdout=out)
    sample.wall = float(out.read_text())
    return sample


def main():
    args = b.arguments(__doc__, rounds=5)
    before = b.load()
    with b.scratch("sync-publish") as root, b.backend() as fb:
        def korvel(size=APPEND):
            scene = Scene(fb, root, args.korvel)
            scene.append(size)
            return scene.sync("ann")

        def anchor():
            scene = Scene(fb, root, args.korvel)
            return botocore(fb, scene, root)

        runs = b.alternate(args.rounds, {"korvel": korvel, "anchor": anchor}, warmup=1)
        large_before = b.load()
        large = [korvel(LARGE) for _ in range(max(1, (args.rounds + 1) // 2))]
    small = runs["korvel"]
    b.report("`korvel sync` publishing a 256 MiB append, whole command", "s", [s.wall for s in small],
             [s.wall for s in runs["anchor"]], anchor_name="botocore multipart, 8 MiB parts, 4 threads", goal=1.2,
             direction="<=", load_before=before,
             notes="korvel CPU median %.2f s" % b.statistics.median(s.cpu for s in small))
    b.report("`korvel sync` publishing a 256 MiB append, peak RSS", "MiB", [s.rss for s in small], goal=64,
             direction="<=", load_before=before,
             notes="botocore's process (the interpreter included) %.0f MiB" %
                   b.statistics.median(s.rss for s in runs["anchor"]))
    b.report("`korvel sync` publishing a 1 GiB append, peak RSS", "MiB", [s.rss for s in large], goal=64,
             direction="<=", load_before=large_before,
             notes="wall median %.1f s" % b.statistics.median(s.wall for s in large))


if __name__ == "__main__":
    main()
