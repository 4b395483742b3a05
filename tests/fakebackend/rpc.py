"""The korvel_* database functions behind /rest/v1/rpc/{name}.

Each function is registered with its parameter names; PostgREST finds a
function by name and by the set of keys in the body, so a body with a
missing or unknown key gets PGRST202 like the real service.
"""

import hashlib
import json
import re
import secrets
import uuid

from .rest import identity_error, pg_error
from .state import iso, new_id

FUNCS = {}


class Raise(Exception):
    """A SQL error raised inside a function."""

    def __init__(self, code, message, details=None, hint=None):
        super().__init__(message)
        self.code, self.details, self.hint = code, details, hint


def status_of(code, signed_in):
    if code in ("23503", "23505"):
        return 409
    if code == "42501":
        return 403 if signed_in else 401
    if code.startswith("08"):
        return 503
    return 400


def fn(name, required, optional=()):
    def reg(f):
        FUNCS[name] = (f, frozenset(required), frozenset(optional))
        return f
    return reg


class Ctx:
    def __init__(self, backend, ident):
        self.backend = backend
        self.st = backend.state
        self.user = ident.user
        self.uid = ident.user_id

    def need_user(self):
        if not self.uid:
            raise Raise("42501", "not authenticated", None, "Sign in first.")
        return self.uid


# -- argument and permission helpers ---------------------------------------------------

def as_uuid(v, what):
    if not isinstance(v, str):
        raise Raise("22P02", 'invalid input syntax for type uuid: "%s"' % json.dumps(v))
    try:
        uuid.UUID(v)
    except ValueError:
        raise Raise("22P02", 'invalid input syntax for type uuid: "%s"' % v)
    return v


def as_text(v, what, allow_null=False):
    if v is None and allow_null:
        return None
    if not isinstance(v, str):
        raise Raise("22023", "%s must be text" % what)
    return v


def as_int(v, what, allow_null=False):
    if v is None and allow_null:
        return None
    if isinstance(v, bool) or not isinstance(v, int):
        raise Raise("22023", "%s must be an integer" % what)
    return v


def as_bool(v, what):
    if not isinstance(v, bool):
        raise Raise("22023", "%s must be a boolean" % what)
    return v


def workspace(ctx, ws_id, need_owner=False):
    ctx.need_user()
    as_uuid(ws_id, "p_workspace_id")
    w = ctx.st.one("workspaces", id=ws_id)
    m = ctx.st.member(ws_id, ctx.uid) if w else None
    if w is None or m is None:
        raise Raise("42501", "not a member of this workspace")
    if need_owner and m["role"] != "owner":
        raise Raise("42501", "only the workspace owner may do this")
    return w


def writable(w):
    if w.get("deleting_at"):
        raise Raise("55000", "workspace is being deleted")
    if w.get("frozen_at"):
        raise Raise("55000", "workspace is frozen")


def channel(ctx, ch_id):
    ctx.need_user()
    as_uuid(ch_id, "p_channel_id")
    c = ctx.st.one("channels", id=ch_id)
    if c is None or not ctx.st.member(c["workspace_id"], ctx.uid):
        raise Raise("42501", "no such channel, or not a member of its workspace")
    return c


def may_manage_channel(ctx, c):
    m = ctx.st.member(c["workspace_id"], ctx.uid)
    if m["role"] != "owner" and c.get("created_by") != ctx.uid:
        raise Raise("42501", "only the workspace owner or the channel's creator may do this")


CHANNEL_NAME = re.compile(r"^[a-z0-9][a-z0-9_-]{0,59}$")


def check_channel_name(name):
    if not isinstance(name, str) or not CHANNEL_NAME.match(name):
        raise Raise("23514", 'new row for relation "channels" violates check constraint "channels_name_check"',
                    "Failing row contains (name=%s)." % name)


def new_channel(ctx, w, name, intent):
    st = ctx.st
    check_channel_name(name)
    if st.one("channels", workspace_id=w["id"], name=name):
        raise Raise("23505", 'duplicate key value violates unique constraint "channels_workspace_id_name_key"',
                    "Key (workspace_id, name)=(%s, %s) already exists." % (w["id"], name))
    cid = new_id()
    row = st.insert("channels", {"id": cid, "workspace_id": w["id"], "name": name, "bucket_id": "ch-" + cid,
                                 "intent": intent, "created_by": ctx.uid, "created_at": iso(st.now()),
                                 "archived_at": None, "deleting_at": None})
    st.buckets.setdefault(row["bucket_id"], {})
    st.audit(ctx.uid, "channel.create", "channel", cid, w["id"], {"name": name})
    return row


# -- workspaces ------------------------------------------------------------------

@fn("korvel_create_workspace", ["p_name"])
def create_workspace(ctx, a):
    st = ctx.st
    ctx.need_user()
    name = as_text(a["p_name"], "p_name")
    if not name.strip() or len(name) > 80:
        raise Raise("23514", 'new row for relation "workspaces" violates check constraint "workspaces_name_check"')
    wid = new_id()
    now = iso(st.now())
    w = st.insert("workspaces", {"id": wid, "name": name, "created_by": ctx.uid, "created_at": now,
                                 "frozen_at": None, "deleting_at": None, "store_bucket_id": "store-" + wid})
    st.buckets.setdefault(w["store_bucket_id"], {})
    st.insert("workspace_members", {"workspace_id": wid, "user_id": ctx.uid, "role": "owner", "joined_at": now})
    st.audit(ctx.uid, "workspace.create", "workspace", wid, wid, {"name": name})
    general = new_channel(ctx, w, "general", "General discussion for the whole workspace.")
    return [{"workspace_id": wid, "general_channel_id": general["id"], "name": name}]


@fn("korvel_workspace_members", ["p_workspace_id"])
def workspace_members(ctx, a):
    w = workspace(ctx, a["p_workspace_id"])
    out = []
    for m in sorted(ctx.st.rows("workspace_members", workspace_id=w["id"]), key=lambda m: m["joined_at"]):
        u = ctx.st.users.get(m["user_id"], {})
        out.append({"user_id": m["user_id"], "email": u.get("email"), "display_name": u.get("display_name"),
                    "joined_at": m["joined_at"], "owner": m["role"] == "owner"})
    return out


def close_link(st, link, now):
    sess = st.one("sessions", id=link["session_id"])
    c = st.one("channels", id=link["channel_id"])
    link["unlinked_at"] = iso(now)
    if sess and c:
        lay = st.layouts.get((c["workspace_id"], sess["id"]))
        link["pinned_layout"] = dict(lay) if lay else None
        link["pinned_unix"] = now


@fn("korvel_leave_workspace", ["p_workspace_id"])
def leave_workspace(ctx, a):
    st = ctx.st
    w = workspace(ctx, a["p_workspace_id"])
    if st.member(w["id"], ctx.uid)["role"] == "owner":
        raise Raise("P0001", "the owner cannot leave the workspace; delete it instead")
    now = st.now()
    chans = [c for c in st.tables["channels"] if c["workspace_id"] == w["id"]]
    ids = {c["id"] for c in chans}
    mine = {s["id"] for s in st.rows("sessions", owner_user_id=ctx.uid)}
    closed = 0
    for l in st.tables["session_channel_links"]:
        if l["channel_id"] in ids and l["session_id"] in mine and l["unlinked_at"] is None:
            close_link(st, l, now)
            closed += 1
    revoked = 0
    for inv in st.tables["workspace_invitations"]:
        if inv["workspace_id"] == w["id"] and inv["created_by"] == ctx.uid and not inv["redeemed_at"] \
                and not inv["revoked_at"]:
            inv["revoked_at"] = iso(now)
            revoked += 1
    st.tables["workspace_members"] = [m for m in st.tables["workspace_members"]
                                      if not (m["workspace_id"] == w["id"] and m["user_id"] == ctx.uid)]
    st.audit(ctx.uid, "workspace.leave", "workspace", w["id"], w["id"], {"links_closed": closed})
    return [{"name": w["name"], "links_closed": closed, "channels": [c["id"] for c in chans],
             "invitations_revoked": revoked}]


@fn("korvel_freeze_workspace", ["p_workspace_id"])
def freeze_workspace(ctx, a):
    w = workspace(ctx, a["p_workspace_id"], need_owner=True)
    if w.get("deleting_at"):
        raise Raise("55000", "workspace is being deleted")
    already = bool(w.get("frozen_at"))
    if not already:
        w["frozen_at"] = iso(ctx.st.now())
        ctx.st.audit(ctx.uid, "workspace.freeze", "workspace", w["id"], w["id"])
    return [{"already_frozen": already, "frozen_at": w["frozen_at"]}]


@fn("korvel_unfreeze_workspace", ["p_workspace_id"])
def unfreeze_workspace(ctx, a):
    w = workspace(ctx, a["p_workspace_id"], need_owner=True)
    if w.get("deleting_at"):
        raise Raise("55000", "workspace is being deleted; it cannot be unfrozen")
    already = not w.get("frozen_at")
    if not already:
        w["frozen_at"] = None
        ctx.st.audit(ctx.uid, "workspace.unfreeze", "workspace", w["id"], w["id"])
    return [{"already_active": already}]


@fn("korvel_delete_workspace", ["p_workspace_id"])
def delete_workspace(ctx, a):
    st = ctx.st
    w = workspace(ctx, a["p_workspace_id"], need_owner=True)
    started = not w.get("deleting_at")
    if started:
        w["deleting_at"] = iso(st.now())
        w["frozen_at"] = w.get("frozen_at") or w["deleting_at"]
        st.audit(ctx.uid, "workspace.delete", "workspace", w["id"], w["id"])
    chans = [{"id": c["id"], "name": c["name"]} for c in st.tables["channels"] if c["workspace_id"] == w["id"]]
    return [{"name": w["name"], "started": started, "channels": chans}]


@fn("korvel_purge_workspace", ["p_workspace_id"])
def purge_workspace(ctx, a):
    st = ctx.st
    wid = as_uuid(a["p_workspace_id"], "p_workspace_id")
    if wid in st.purged_workspaces:
        return [{"purged": False, "already": True}]
    w = workspace(ctx, wid, need_owner=True)
    if not w.get("deleting_at"):
        raise Raise("55000", "workspace deletion has not started")
    chan_ids = {c["id"] for c in st.tables["channels"] if c["workspace_id"] == wid}
    for c in st.tables["channels"]:
        if c["id"] in chan_ids:
            st.buckets.pop(c["bucket_id"], None)
            st.purged_channels.add(c["id"])
    st.tables["session_channel_links"] = [l for l in st.tables["session_channel_links"] if l["channel_id"] not in chan_ids]
    st.tables["channels"] = [c for c in st.tables["channels"] if c["workspace_id"] != wid]
    st.tables["workspace_members"] = [m for m in st.tables["workspace_members"] if m["workspace_id"] != wid]
    st.tables["workspace_invitations"] = [i for i in st.tables["workspace_invitations"] if i["workspace_id"] != wid]
    st.tables["workspaces"] = [x for x in st.tables["workspaces"] if x["id"] != wid]
    st.buckets.pop(w["store_bucket_id"], None)
    for key in [k for k in st.layouts if k[0] == wid]:
        del st.layouts[key]
    for key in [k for k in st.retained if k[0] == wid]:
        del st.retained[key]
    st.purged_workspaces.add(wid)
    st.audit(ctx.uid, "workspace.purge", "workspace", wid, None)
    return [{"purged": True, "already": False}]


# -- channels ---------------------------------------------------------------------

@fn("korvel_create_channel", ["p_workspace_id", "p_name"], ["p_intent"])
def create_channel(ctx, a):
    w = workspace(ctx, a["p_workspace_id"])
    writable(w)
    intent = as_text(a.get("p_intent"), "p_intent", allow_null=True)
    c = new_channel(ctx, w, as_text(a["p_name"], "p_name"), intent or None)
    return [{"channel_id": c["id"], "name": c["name"], "bucket_id": c["bucket_id"]}]


@fn("korvel_set_channel_intent", ["p_workspace_id", "p_name", "p_intent"])
def set_channel_intent(ctx, a):
    w = workspace(ctx, a["p_workspace_id"])
    writable(w)
    c = ctx.st.one("channels", workspace_id=w["id"], name=as_text(a["p_name"], "p_name"))
    if c is None:
        raise Raise("P0002", "no channel #%s in this workspace" % a["p_name"])
    intent = as_text(a["p_intent"], "p_intent")
    c["intent"] = intent or None
    ctx.st.audit(ctx.uid, "channel.intent", "channel", c["id"], w["id"], {"intent": intent})
    return [{"channel_id": c["id"], "intent": c["intent"]}]


@fn("korvel_archive_channel", ["p_channel_id"])
def archive_channel(ctx, a):
    c = channel(ctx, a["p_channel_id"])
    may_manage_channel(ctx, c)
    if c.get("deleting_at"):
        raise Raise("55000", "channel is being deleted")
    if c["name"] == "general":  # every member's home channel stays writable
        raise Raise("P0001", "the #general channel cannot be archived")
    already = bool(c.get("archived_at"))
    if not already:
        c["archived_at"] = iso(ctx.st.now())
        ctx.st.audit(ctx.uid, "channel.archive", "channel", c["id"], c["workspace_id"])
    return [{"already_archived": already, "archived_at": c["archived_at"]}]


@fn("korvel_unarchive_channel", ["p_channel_id"])
def unarchive_channel(ctx, a):
    c = channel(ctx, a["p_channel_id"])
    may_manage_channel(ctx, c)
    if c.get("deleting_at"):
        raise Raise("55000", "channel is being deleted")
    already = not c.get("archived_at")
    if not already:
        c["archived_at"] = None
        ctx.st.audit(ctx.uid, "channel.unarchive", "channel", c["id"], c["workspace_id"])
    return [{"already_active": already}]


def store_keys_of(st, w, session_id):
    objs = st.buckets.get(w["store_bucket_id"], {})
    prefix = "sessions/%s." % session_id
    return sorted(k for k in objs if k.startswith(prefix))


@fn("korvel_delete_channel", ["p_channel_id", "p_expected_name", "p_workspace_purge", "p_dry_run"])
def delete_channel(ctx, a):
    st = ctx.st
    c = channel(ctx, a["p_channel_id"])
    may_manage_channel(ctx, c)
    if as_text(a["p_expected_name"], "p_expected_name") != c["name"]:
        raise Raise("P0001", "channel name does not match: this channel is #%s" % c["name"])
    purge, dry = as_bool(a["p_workspace_purge"], "p_workspace_purge"), as_bool(a["p_dry_run"], "p_dry_run")
    w = st.one("workspaces", id=c["workspace_id"])
    # A dry run changes nothing, so the workspace dry run may ask before the
    # workspace deletion has started.
    if purge and not dry and not w.get("deleting_at"):
        raise Raise("55000", "workspace deletion has not started")
    legacy = st.buckets.get(c["bucket_id"], {})
    links = [l for l in st.tables["session_channel_links"] if l["channel_id"] == c["id"]]
    sessions = sorted({l["session_id"] for l in links})
    store = st.buckets.get(w["store_bucket_id"], {})
    store_keys, kept, kept_bytes, cohort = [], 0, 0, 0
    for sid in sessions:
        elsewhere = any(l["session_id"] == sid and l["channel_id"] != c["id"]
                        for l in st.tables["session_channel_links"])
        keys = store_keys_of(st, w, sid)
        if elsewhere and not purge:
            kept += 1
            kept_bytes += sum(len(store[k].data) for k in keys)
        else:
            cohort += 1
            store_keys += keys
    # Continuing one's own deletion is no takeover; another member's is.
    takeover = bool(c.get("deleting_at")) and not dry and st.channel_deleters.get(c["id"]) != ctx.uid
    started = not c.get("deleting_at") and not dry
    if started:
        c["deleting_at"] = iso(st.now())
        st.channel_deleters[c["id"]] = ctx.uid
        st.audit(ctx.uid, "channel.delete", "channel", c["id"], c["workspace_id"], {"name": c["name"]})
    return [{"channel_id": c["id"], "name": c["name"], "bucket_id": c["bucket_id"],
             "archived": bool(c.get("archived_at")), "dry_run": dry, "started": started, "takeover": takeover,
             "object_count": len(legacy), "total_bytes": sum(len(o.data) for o in legacy.values()),
             "sessions_affected": len(sessions), "keys": sorted(legacy),
             "store_bucket_id": w["store_bucket_id"], "store_keys": store_keys,
             "store_object_count": len(store_keys), "store_bytes": sum(len(store[k].data) for k in store_keys),
             "store_sessions": cohort, "kept_sessions": kept, "kept_bytes": kept_bytes}]


@fn("korvel_purge_channel", ["p_channel_id"])
def purge_channel(ctx, a):
    st = ctx.st
    cid = as_uuid(a["p_channel_id"], "p_channel_id")
    if cid in st.purged_channels:
        return [{"purged": False, "already": True}]
    c = channel(ctx, cid)
    may_manage_channel(ctx, c)
    if not c.get("deleting_at"):
        raise Raise("55000", "channel deletion has not started")
    st.tables["session_channel_links"] = [l for l in st.tables["session_channel_links"] if l["channel_id"] != cid]
    st.tables["channels"] = [x for x in st.tables["channels"] if x["id"] != cid]
    st.buckets.pop(c["bucket_id"], None)
    st.purged_channels.add(cid)
    st.audit(ctx.uid, "channel.purge", "channel", cid, c["workspace_id"], {"name": c["name"]})
    return [{"purged": True, "already": False}]


@fn("korvel_channel_fate", ["p_channel_id"])
def channel_fate(ctx, a):
    ctx.need_user()
    cid = as_uuid(a["p_channel_id"], "p_channel_id")
    if cid in ctx.st.purged_channels:
        return "purged"
    c = ctx.st.one("channels", id=cid)
    if c is None:
        return "unknown"
    return "deleting" if c.get("deleting_at") else "present"


# -- invitations ------------------------------------------------------------------

def accept_url(st, token):
    base = st.config["accept_base"]
    return base + ("&" if "?" in base else "?") + "t=" + token


def new_invitation(ctx, w, email):
    st = ctx.st
    token = secrets.token_urlsafe(24)
    st.keep_secret("invitation token", token)
    now = st.now()
    inv = st.insert("workspace_invitations", {
        "id": new_id(), "workspace_id": w["id"], "invited_email": email, "created_by": ctx.uid,
        "created_at": iso(now), "expires_at": iso(now + st.config["invitation_lifetime_s"]),
        "redeemed_at": None, "redeemed_by": None, "revoked_at": None,
        "token_sha256": hashlib.sha256(token.encode()).hexdigest()})
    st.audit(ctx.uid, "invitation.create", "invitation", inv["id"], w["id"], {"email": email})
    return inv, token


@fn("korvel_create_invitation", ["p_workspace_id"], ["p_email"])
def create_invitation(ctx, a):
    w = workspace(ctx, a["p_workspace_id"])
    writable(w)
    email = as_text(a.get("p_email"), "p_email", allow_null=True)
    inv, token = new_invitation(ctx, w, email)
    return [{"invitation_id": inv["id"], "token": token, "expires_at": inv["expires_at"]}]


@fn("korvel_revoke_invitation", ["p_invitation_id"])
def revoke_invitation(ctx, a):
    st = ctx.st
    ctx.need_user()
    inv = st.one("workspace_invitations", id=as_uuid(a["p_invitation_id"], "p_invitation_id"))
    m = st.member(inv["workspace_id"], ctx.uid) if inv else None
    if inv is None or m is None:
        raise Raise("P0002", "no such invitation")
    if inv["created_by"] != ctx.uid and m["role"] != "owner":
        raise Raise("42501", "only the inviter or the workspace owner may revoke an invitation")
    if inv["redeemed_at"]:
        raise Raise("P0001", "invitation was already redeemed")
    already = bool(inv["revoked_at"])
    if not already:
        inv["revoked_at"] = iso(st.now())
        st.audit(ctx.uid, "invitation.revoke", "invitation", inv["id"], inv["workspace_id"])
    return [{"already_revoked": already, "revoked_at": inv["revoked_at"]}]


@fn("korvel_redeem_invitation", ["p_token"])
def redeem_invitation(ctx, a):
    st = ctx.st
    ctx.need_user()
    token = as_text(a["p_token"], "p_token")
    digest = hashlib.sha256(token.encode()).hexdigest()
    inv = st.one("workspace_invitations", token_sha256=digest)
    if inv is None:
        raise Raise("P0001", "invitation not found")
    w = st.one("workspaces", id=inv["workspace_id"])
    if inv["revoked_at"]:
        raise Raise("P0001", "invitation was revoked")
    if inv["redeemed_at"]:  # single use, whoever redeemed it
        raise Raise("P0001", "invitation was already used")
    if inv["expires_at"] <= iso(st.now()):
        raise Raise("P0001", "invitation has expired")
    if inv["invited_email"] and inv["invited_email"].lower() != (ctx.user["email"] or "").lower():
        raise Raise("P0001", "invitation is bound to another e-mail address")
    if w.get("deleting_at"):
        raise Raise("55000", "workspace is being deleted")
    if not st.member(w["id"], ctx.uid):
        st.insert("workspace_members", {"workspace_id": w["id"], "user_id": ctx.uid, "role": "member",
                                        "joined_at": iso(st.now())})
    inv["redeemed_at"] = iso(st.now())
    inv["redeemed_by"] = ctx.uid
    st.audit(ctx.uid, "invitation.redeem", "invitation", inv["id"], w["id"])
    return [{"workspace_id": w["id"], "workspace_name": w["name"]}]


# -- session links ------------------------------------------------------------------

@fn("korvel_join_channel", ["p_channel_id", "p_client", "p_vendor_session_id"], ["p_transcript_path"])
def join_channel(ctx, a):
    st = ctx.st
    c = channel(ctx, a["p_channel_id"])
    w = st.one("workspaces", id=c["workspace_id"])
    writable(w)
    if c.get("deleting_at"):
        raise Raise("55000", "channel is being deleted")
    if c.get("archived_at"):
        raise Raise("55000", "channel #%s is archived" % c["name"])
    client = as_text(a["p_client"], "p_client")
    if client not in ("claude-code", "codex"):
        raise Raise("23514", 'new row for relation "sessions" violates check constraint "sessions_client_check"')
    vsid = as_text(a["p_vendor_session_id"], "p_vendor_session_id")
    path = as_text(a.get("p_transcript_path"), "p_transcript_path", allow_null=True)
    now = st.now()
    sess = st.one("sessions", owner_user_id=ctx.uid, client=client, vendor_session_id=vsid)
    if sess is None:
        sess = st.insert("sessions", {"id": new_id(), "owner_user_id": ctx.uid, "client": client,
                                      "vendor_session_id": vsid, "transcript_path": path,
                                      "created_at": iso(now), "updated_at": iso(now)})
    elif path is not None:
        sess["transcript_path"], sess["updated_at"] = path, iso(now)
    links = [l for l in st.tables["session_channel_links"] if l["session_id"] == sess["id"] and l["channel_id"] == c["id"]]
    open_link = next((l for l in links if l["unlinked_at"] is None), None)
    if open_link:
        return [{"session_id": sess["id"], "channel_id": c["id"], "linked_at": open_link["linked_at"], "rejoined": False}]
    link = st.insert("session_channel_links", {"id": new_id(), "session_id": sess["id"], "channel_id": c["id"],
                                               "linked_by": ctx.uid, "linked_at": iso(now), "unlinked_at": None})
    st.audit(ctx.uid, "session.join", "channel", c["id"], c["workspace_id"], {"session_id": sess["id"]})
    return [{"session_id": sess["id"], "channel_id": c["id"], "linked_at": link["linked_at"], "rejoined": bool(links)}]


@fn("korvel_leave_channel", ["p_channel_id", "p_session_id"])
def leave_channel(ctx, a):
    st = ctx.st
    c = channel(ctx, a["p_channel_id"])
    sess = st.one("sessions", id=as_uuid(a["p_session_id"], "p_session_id"))
    if sess is None or sess["owner_user_id"] != ctx.uid:
        raise Raise("42501", "not your session")
    links = [l for l in st.tables["session_channel_links"] if l["session_id"] == sess["id"] and l["channel_id"] == c["id"]]
    if not links:
        raise Raise("P0002", "session is not linked to this channel")
    open_link = next((l for l in links if l["unlinked_at"] is None), None)
    if open_link is None:
        last = max(links, key=lambda l: l["unlinked_at"])
        return [{"session_id": sess["id"], "channel_id": c["id"], "left_at": last["unlinked_at"], "already_left": True}]
    close_link(st, open_link, st.now())
    st.audit(ctx.uid, "session.leave", "channel", c["id"], c["workspace_id"], {"session_id": sess["id"]})
    return [{"session_id": sess["id"], "channel_id": c["id"], "left_at": open_link["unlinked_at"], "already_left": False}]


# -- usage ---------------------------------------------------------------------------

@fn("korvel_record_events", ["p_events"])
def record_events(ctx, a):
    st = ctx.st
    ctx.need_user()
    events = a["p_events"]
    if not isinstance(events, list):
        raise Raise("22023", "p_events must be an array")
    accepted = duplicates = refused = 0
    reasons = {}
    for ev in events:
        if not isinstance(ev, dict) or not isinstance(ev.get("event"), str):
            refused += 1
            why = "not_an_event"
            reasons[why] = reasons.get(why, 0) + 1
            continue
        ident = ev.get("event_id") or hashlib.sha256(json.dumps(ev, sort_keys=True).encode()).hexdigest()
        if ident in st.event_ids:
            duplicates += 1
            continue
        st.event_ids.add(ident)
        st.events.append(dict(ev, _user_id=ctx.uid))
        accepted += 1
    return {"accepted": accepted, "duplicates": duplicates, "refused": refused, "reasons": reasons}


@fn("korvel_record_activation", ["p"])
def record_activation(ctx, a):
    ctx.need_user()
    if not isinstance(a["p"], dict):
        raise Raise("22023", "p must be an object")
    ctx.st.activations.append(dict(a["p"], _user_id=ctx.uid))
    return {"recorded": True}


@fn("korvel_record_removal", ["p_installation_id", "p_korvel_version"])
def record_removal(ctx, a):
    ctx.need_user()
    ctx.st.removals.append({"installation_id": a["p_installation_id"], "korvel_version": a["p_korvel_version"],
                            "_user_id": ctx.uid})
    return {"removed": True}


# -- dispatch -----------------------------------------------------------------------

def call(backend, ident, name, args):
    """Runs one function under the state lock: (status, JSON value or error dict)."""
    from . import store  # noqa: F401  (registers the store functions)
    entry = FUNCS.get(name)
    keys = set(args)
    if entry is None or not (entry[1] <= keys <= entry[1] | entry[2]):
        sig = ", ".join(sorted(keys))
        hint = "Perhaps you meant to call the function public.%s" % name if entry else None
        return 404, {"code": "PGRST202", "details": "Searched for the function public.%s with parameters %s or with a "
                     "single unnamed json/jsonb parameter, but no matches were found in the schema cache." % (name, sig or "()"),
                     "hint": hint, "message": "Could not find the function public.%s(%s) in the schema cache" % (name, sig)}
    ctx = Ctx(backend, ident)
    with backend.state.lock:
        try:
            return 200, entry[0](ctx, args)
        except Raise as e:
            return status_of(e.code, bool(ident.user)), {"code": e.code, "details": e.details, "hint": e.hint,
                                                         "message": str(e)}


def handle(backend, req):
    from .server import Reply
    err = identity_error(backend, req)
    if err:
        return err
    if req.method not in ("POST", "GET"):
        return pg_error(405, "PGRST101", "Only GET and POST are allowed for functions")
    name = req.path[len("/rest/v1/rpc/"):].strip("/")
    if req.method == "GET":
        args = dict(req.query)
        args.pop("apikey", None)
    else:
        try:
            args = req.json() if req.body.strip() else {}
        except ValueError:
            return pg_error(400, "PGRST102", "Empty or invalid json")
        if not isinstance(args, dict):
            return pg_error(400, "PGRST102", "Empty or invalid json")
    status, value = call(backend, backend.identity(req), name, args)
    if value is None:
        return Reply(200, b"null", None, "application/json; charset=utf-8")
    return Reply.json(status, value)
