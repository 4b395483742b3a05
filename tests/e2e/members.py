"""Other members of a workspace, acting as their own machines would: they
sign in to the stand-in, join sessions to channels and publish transcripts
through the store's reserve, storage POST and commit."""

import hashlib
import json
from pathlib import Path
from types import SimpleNamespace

from fakebackend.client import Client


def member(backend, email, password="secret-pass"):
    """A signed-up user with a signed-in client: .client, .id, .email."""
    user_id = backend.add_user(email, password)
    c = Client(backend.url, backend.anon_key)
    assert c.sign_in(email, password).status == 200
    return SimpleNamespace(client=c, id=user_id, email=email)


def create_workspace(owner, name):
    """The owner's new workspace: .id, .general (channel id), .bucket."""
    ws = owner.client.rpc("korvel_create_workspace", p_name=name).json()[0]
    bucket = [w for w in owner.client.select("workspaces", "select=id,store_bucket_id").json()
              if w["id"] == ws["workspace_id"]][0]["store_bucket_id"]
    return SimpleNamespace(id=ws["workspace_id"], general=ws["general_channel_id"], bucket=bucket)


def add_member(owner, workspace, newcomer):
    token = owner.client.rpc("korvel_create_invitation", p_workspace_id=workspace.id).json()[0]["token"]
    assert newcomer.client.rpc("korvel_redeem_invitation", p_token=token).status == 200


def join(who, channel, vendor_session_id, transcript_path, client_word="claude-code"):
    """Joins the session to the channel; gives the server's session id."""
    a = who.client.rpc("korvel_join_channel", p_channel_id=channel, p_client=client_word,
                       p_vendor_session_id=vendor_session_id, p_transcript_path=str(transcript_path))
    assert a.status == 200, a
    return a.json()[0]["session_id"]


def publish(who, workspace, session_id, data, segments=3, extends=None):
    """Commits data as the session's layout, cut into that many segments.
    With extends (the committed answer of an earlier publish and the bytes
    it covered, as a pair), the new bytes after those go up as one more
    segment of the same generation: an append."""
    base = extends[0] if extends else None
    res = who.client.rpc("korvel_store_reserve", p_workspace_id=workspace.id, p_session_id=session_id,
                         p_segments=1 if base else segments, p_extends=base["generation"] if base else None,
                         p_protocol=2).json()
    refs = list(base["segments"]) if base else []
    covered = len(extends[1]) if base else 0
    step = -(-len(data) // segments) if not base else len(data) - covered
    for i in range(1 if base else segments):
        chunk = data[covered + i * step:covered + (i + 1) * step]
        name = "%s.g%08d.s%08d" % (session_id, res["generation"], res["first_sequence"] + i)
        a = who.client.request("POST", "/storage/v1/object/%s/sessions/%s" % (workspace.bucket, name), chunk,
                               headers={"Content-Type": "application/octet-stream"})
        assert a.status == 200, a
        refs.append({"name": name, "size": len(chunk), "sha256": hashlib.sha256(chunk).hexdigest()})
    a = who.client.rpc("korvel_store_commit", p_workspace_id=workspace.id, p_session_id=session_id,
                       p_generation=res["generation"], p_segments=refs, p_total_size=len(data),
                       p_total_sha256=hashlib.sha256(data).hexdigest(), p_if_absent=False, p_protocol=2)
    assert a.status == 200, a
    return dict(a.json(), segments=refs)


REPO = Path(__file__).resolve().parents[2]
TRANSCRIPT = REPO / "tests" / "unit" / "facts" / "data" / "claude_session.jsonl"


def acme_with_bob(backend, korvel_env, home):
    """Workspace "acme": ann published her session A (the Claude fixture
    transcript, 3 segments) in #general, and bob, signed in on this machine,
    joined his session B there."""
    ann = member(backend, "ann@example.com")
    bob = member(backend, "bob@example.com")
    ws = create_workspace(ann, "acme")
    add_member(ann, ws, bob)
    a = join(ann, ws.general, "ann-s1", "/Users/ann/.claude/a.jsonl")
    data = TRANSCRIPT.read_bytes()
    committed = publish(ann, ws, a, data, segments=3)
    bob_transcript = Path(home) / "bob-session.jsonl"
    bob_transcript.write_text('{"type":"user","message":{"role":"user","content":"hi"}}\n')
    b = join(bob, ws.general, "bob-s1", bob_transcript)
    state = Path(korvel_env["KORVEL_HOME"])
    store_sign_in(backend, state, bob)
    backend.clear_requests()
    return SimpleNamespace(ann=ann, bob=bob, ws=ws, a=a, b=b, data=data, committed=committed,
                           bob_transcript=bob_transcript, state=state, mirror=state / "mirror" / ws.general)


def store_sign_in(backend, home, who):
    """Leaves who's sign-in in the state home, as `korvel login` would."""
    grant = backend.sign_in(who.email)
    home.mkdir(mode=0o700, parents=True, exist_ok=True)
    path = Path(home) / "credentials.json"
    path.write_text(json.dumps({"access_token": grant["access_token"], "refresh_token": grant["refresh_token"],
                                "expires_at": float(grant["expires_at"]), "user_id": grant["user"]["id"],
                                "email": who.email}, indent=2))
    path.chmod(0o600)


def api_as(backend, who):
    """A stand-in client signed in as a person of the `person` fixture."""
    c = Client(backend.url, backend.anon_key)
    assert c.sign_in(who.email, "pw of " + who.email.split("@")[0]).status == 200
    return SimpleNamespace(client=c, id=who.user_id, email=who.email)


def make_workspace(backend, owner, name):
    """The owner's workspace, made through korvel, with #dev holding three
    objects in its own bucket and one published session: .id, .bucket (the
    store), .dev, .dev_bucket, .session, .data, .committed, .api (the
    owner's stand-in client)."""
    created = json.loads(owner("workspace", "create", name, "--json").stdout)
    assert owner("channel", "create", "dev", "-w", name, "--intent", "Dev work").code == 0
    api = api_as(backend, owner)
    ws_id = created["workspace"]["id"]
    bucket = [w for w in api.client.select("workspaces", "select=id,store_bucket_id").json()
              if w["id"] == ws_id][0]["store_bucket_id"]
    dev = api.client.select("channels", "select=id,bucket_id&name=eq.dev&workspace_id=eq." + ws_id).json()[0]
    for i in range(3):
        backend.state.put_object(dev["bucket_id"], "legacy/%d" % i, b"old bytes %d" % i, owner=owner.user_id)
    ws = SimpleNamespace(id=ws_id, bucket=bucket, dev=dev["id"], dev_bucket=dev["bucket_id"], api=api)
    ws.session = join(api, ws.dev, name + "-s1", "/Users/ann/.claude/a.jsonl")
    ws.data = TRANSCRIPT.read_bytes()
    ws.committed = publish(api, ws, ws.session, ws.data, segments=3)
    return ws


def korvel_workspace_with_member(backend, person):
    """ann owns acme (see make_workspace) and bob is a member, both through
    korvel on machines of their own: .ann, .bob, .ws; the request log empty."""
    ann, bob = person("ann"), person("bob")
    ws = make_workspace(backend, ann, "acme")
    assert ann("invite", "bob@example.com", "-w", "acme").code == 0
    token = backend.state.mails[-1]["accept_url"].split("?t=", 1)[1]
    assert bob("workspace", "join", token).code == 0
    backend.clear_requests()
    return SimpleNamespace(ann=ann, bob=bob, ws=ws)
