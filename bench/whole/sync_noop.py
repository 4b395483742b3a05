#!/usr/bin/env python3
"""A no-op `korvel sync` tick (nothing to publish or fetch) of a member of 20
channels with 50 published sessions each, all mirrored already, beside its
floor: the same requests, replayed from the stand-in's log over one
kept-alive connection, plus as many durable record writes (write, fsync,
rename, directory fsync) as the tick renames. Goal: at most 1.5x."""

import base64
import hashlib
import http.client
import json
import os
import time
from urllib.parse import urlsplit

import benchlib as b
from sync_publish import Scene

CHANNELS, SESSIONS = 20, 50
NOW = "2025-06-01T10:00:00+00:00"


def uuid(kind, n):
    return "%08d-0000-4000-8000-%012d" % (kind, n)


def seed(fb, user_id):
    """The workspace, its channels, the invoking session linked to each and
    the published sessions of another member in each. Gives the channel ids."""
    t = {"workspaces": [{"id": "ws-1", "name": "acme", "owner_user_id": user_id, "frozen_at": None,
                         "deleting_at": None, "store_bucket_id": "store-ws-1"}],
         "workspace_members": [{"workspace_id": "ws-1", "user_id": user_id, "role": "owner"}],
         "channels": [], "sessions": [], "session_channel_links": []}
    state = {"tables": t, "layouts": [], "objects": []}

    def session(sid, owner, vendor):
        t["sessions"].append({"id": sid, "owner_user_id": owner, "client": "claude-code",
                              "vendor_session_id": vendor, "transcript_path": None, "created_at": NOW,
                              "updated_at": NOW})

    def link(sid, channel, by):
        t["session_channel_links"].append({"id": uuid(3, len(t["session_channel_links"])), "session_id": sid,
                                           "channel_id": channel, "linked_by": by, "linked_at": NOW,
                                           "unlinked_at": None})

    self_id = uuid(1, 0)
    session(self_id, user_id, "bench-self")
    channels = []
    for c in range(CHANNELS):
        channel = uuid(2, c)
        channels.append(channel)
        t["channels"].append({"id": channel, "workspace_id": "ws-1", "name": "c%02d" % c,
                              "bucket_id": "store-ws-1", "intent": None, "created_by": user_id, "created_at": NOW,
                              "archived_at": None, "deleting_at": None})
        link(self_id, channel, user_id)
        for s in range(SESSIONS):
            sid = uuid(4, c * SESSIONS + s)
            session(sid, "someone-else", "v-" + sid)
            link(sid, channel, "someone-else")
            data = ('{"type":"user","n":"%s"}\n' % sid + " " * 2000 + "\n").encode()
            name = "%s.g%08d.s%08d" % (sid, 1, 1)
            digest = hashlib.sha256(data).hexdigest()
            state["layouts"].append({"workspace_id": "ws-1", "session_id": sid, "generation": 1,
                                     "segments": [{"name": name, "size": len(data), "sha256": digest}],
                                     "total_size": len(data), "total_sha256": digest, "layout_sha256": "a" * 64,
                                     "committed_us": 1, "first_committed_unix": 1.0})
            state["objects"].append({"bucket": "store-ws-1", "key": "sessions/" + name,
                                     "data_b64": base64.b64encode(data).decode()})
    fb.control("POST", "/state", state)
    return channels


def replay(fb, token, logged, channels):
    """The logged requests again over one kept-alive connection; seconds."""
    u = urlsplit(fb.url)
    conn = http.client.HTTPConnection(u.hostname, u.port)
    heads = {"apikey": fb.anon_key, "Authorization": "Bearer " + token}
    conn.request("GET", "/rest/v1/workspaces?select=id", headers=heads)
    conn.getresponse().read()
    views = 0
    t0 = time.perf_counter()
    for e in logged:
        body, h = None, dict(heads)
        if e["method"] == "POST":
            h["Content-Type"] = "application/json"
            body = "{}"
            if e["path"].endswith("/korvel_channel_views"):
                body = json.dumps({"p_channel_id": channels[views % len(channels)]})
                views += 1
            elif e["path"].endswith("/korvel_record_events"):
                body = json.dumps({"p_events": []})
        conn.request(e["method"], e["path"] + ("?" + e["query"] if e.get("query") else ""), body=body, headers=h)
        conn.getresponse().read()
    took = time.perf_counter() - t0
    conn.close()
    return took


def durable_writes(d, count):
    """count atomic record writes; seconds."""
    t0 = time.perf_counter()
    dfd = os.open(str(d), os.O_RDONLY)
    for _ in range(count):
        fd = os.open(str(d / ".floor.tmp"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, b"r" * 600)
        os.fsync(fd)
        os.close(fd)
        os.rename(str(d / ".floor.tmp"), str(d / "floor.json"))
        os.fsync(dfd)
    os.close(dfd)
    return time.perf_counter() - t0


def renames(scene, root, argv, env, home):
    """The renames of one traced tick (strace -f -c)."""
    out = root / "strace.txt"
    b.run(["strace", "-f", "-c", "-o", out, "-e", "trace=rename,renameat,renameat2", *argv], env=env, cwd=home)
    count = 0
    for line in out.read_text().splitlines():
        f = line.split()
        if len(f) >= 5 and f[-1].startswith("rename"):
            count += int(f[3])
    return count


def main():
    args = b.arguments(__doc__, rounds=15)
    before = b.load()
    with b.scratch("sync-noop") as root, b.backend() as fb:
        fb.control("POST", "/reset")
        scene = Scene.__new__(Scene)
        scene.fb, scene.root, scene.korvel = fb, root, args.korvel
        me = scene.member("ada@example.com")
        user_id = json.loads(fb.control("GET", "/state").body)["users"][0]["id"]
        channels = seed(fb, user_id)
        home = root / "ada"
        (home / ".korvel").mkdir(parents=True)
        path = home / "self.jsonl"
        path.write_bytes(b'{"type":"user","message":{"role":"user","content":"hi"}}\n')
        token = scene.sign_in(home, me)
        scene.homes = {"bench": (home, path)}
        argv = [args.korvel, "--client", "claude-code", "--session-id", "bench-self", "--session-file", path, "sync"]
        env = scene.env(home)
        for _ in range(2):
            b.run(argv, env=env, cwd=home)
        writes = renames(scene, root, argv, env, home)
        logged = []

        def korvel():
            fb.control("DELETE", "/requests")
            sample = b.run(argv, env=env, cwd=home)
            logged[:] = json.loads(fb.control("GET", "/requests").body)
            return sample

        def anchor():
            took = replay(fb, token, logged, channels) + durable_writes(root, writes)
            return b.Sample(cpu=0.0, wall=took, rss=0.0, status=0)

        runs = b.alternate(args.rounds, {"korvel": korvel, "anchor": anchor}, warmup=1)
    b.report("no-op `korvel sync` tick, 20 channels x 50 sessions", "s", [s.wall for s in runs["korvel"]],
             [s.wall for s in runs["anchor"]], anchor_name="its requests on one connection + its durable writes",
             goal=1.5, direction="<=", load_before=before,
             notes="%d requests, %d durable writes a tick" % (len(logged), writes))


if __name__ == "__main__":
    main()
