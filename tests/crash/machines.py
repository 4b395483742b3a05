"""The machines of one kill trial: a member of the stand-in with a home and
state home of its own, a transcript, and a runner for the built binary."""

import functools
import json
import subprocess
from types import SimpleNamespace

from members import TRANSCRIPT, add_member, create_workspace, join, member, store_sign_in

CLIENT = "claude-code"
MIB = 1024 * 1024


@functools.cache
def transcript_bytes(size):
    """The Claude fixture transcript (tool calls, turns) followed by plain
    user lines up to about size bytes; made once a size, as trials only read it."""
    head = TRANSCRIPT.read_bytes()
    line = json.dumps({"type": "user", "message": {"role": "user", "content": "x" * 4000}}).encode() + b"\n"
    count = max(0, (size - len(head)) // len(line) + 1)
    return head + line * count


def small_transcript(who):
    return (b'{"type":"user","message":{"role":"user","content":"hi from %s"}}\n' % who.encode())


class Machine:
    """One person's machine: .who (the stand-in member), .home, .state,
    .vendor (the session's id), .transcript and .data (its bytes)."""

    def __init__(self, base_env, root, who, vendor, data, prefix=()):
        self.who, self.vendor, self.data = who, vendor, data
        self.prefix = list(prefix)  # what runs the binary: setpriv for another user
        self.home = root / vendor
        self.home.mkdir(parents=True)
        self.state = self.home / ".korvel"
        self.transcript = self.home / (vendor + ".jsonl")
        self.transcript.write_bytes(data)
        self.env = dict(base_env, HOME=str(self.home), KORVEL_HOME=str(self.state))

    def argv(self, *args, identity=True):
        ids = ["--client", CLIENT, "--session-id", self.vendor, "--session-file", str(self.transcript)]
        return [*(ids if identity else []), *map(str, args)]

    def start(self, binary, *args, identity=True):
        """The command started, not waited for."""
        return subprocess.Popen([*self.prefix, str(binary), *self.argv(*args, identity=identity)], env=self.env,
                                cwd=str(self.home), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def run(self, binary, *args, identity=True, input=None, timeout=180):
        return subprocess.run([*self.prefix, str(binary), *self.argv(*args, identity=identity)], env=self.env,
                              cwd=str(self.home), input=input, capture_output=True, text=True, timeout=timeout)

    def mirror_dirs(self):
        top = self.state / "mirror"
        return [d for d in top.iterdir() if d.is_dir() and d.name != ".store"] if top.is_dir() else []


def team(backend, base_env, root, tag, owner_data, mate_data=None):
    """Workspace "acme" of ann-<tag> (and bob-<tag> when mate_data is given),
    each with a machine under root, signed in there. Nobody has joined yet."""
    ann = member(backend, "ann-%s@example.com" % tag)
    ws = create_workspace(ann, "acme")
    people = SimpleNamespace(ws=ws, ann=Machine(base_env, root, ann, "ann-" + tag, owner_data), bob=None)
    store_sign_in(backend, people.ann.state, ann)
    if mate_data is not None:
        bob = member(backend, "bob-%s@example.com" % tag)
        add_member(ann, ws, bob)
        people.bob = Machine(base_env, root, bob, "bob-" + tag, mate_data)
        store_sign_in(backend, people.bob.state, bob)
    return people


def join_on_server(machine, channel):
    """Joins the machine's session to the channel as another client would;
    gives the server's session id."""
    return join(machine.who, channel, machine.vendor, machine.transcript, client_word=CLIENT)


def forget_workspace(backend, ws):
    """Drops the workspace's stored objects and open uploads from the
    stand-in, so that a long run does not hold every trial's bytes."""
    st = backend.state
    with st.lock:
        buckets = {ws.bucket} | {c["bucket_id"] for c in st.tables["channels"] if c["workspace_id"] == ws.id}
        for bucket in buckets:
            st.buckets.pop(bucket, None)
        for upload_id in [u for u, rec in st.uploads.items() if rec["bucket"] in buckets]:
            del st.uploads[upload_id]


