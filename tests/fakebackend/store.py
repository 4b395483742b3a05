"""The workspace store functions: layouts, reservations, commits, views, reclaim."""

import hashlib
import json
import re

from .rpc import Raise, as_bool, as_int, as_text, as_uuid, channel, fn, workspace, writable
from .state import new_id

SEGMENT_KEY = re.compile(r"^sessions/(.+)\.g(\d{8,})\.s(\d{8,})$")


def check_protocol(ctx, a):
    p = as_int(a["p_protocol"], "p_protocol")
    if p < int(ctx.st.config["protocol_min"]):
        raise Raise("PL001", "store protocol %d is no longer accepted (the service speaks %d)"
                    % (p, ctx.st.config["protocol_min"]), None, "Install the current version.")


def own_session(ctx, w, sid, need_open_link):
    st = ctx.st
    sess = st.one("sessions", id=as_uuid(sid, "p_session_id"))
    if sess is None or sess["owner_user_id"] != ctx.uid:
        raise Raise("42501", "not your session")
    if need_open_link:
        chans = {c["id"] for c in st.tables["channels"] if c["workspace_id"] == w["id"] and not c.get("deleting_at")}
        if not any(l["session_id"] == sess["id"] and l["channel_id"] in chans and l["unlinked_at"] is None
                   for l in st.tables["session_channel_links"]):
            raise Raise("42501", "the session is not shared to a channel of this workspace")
    return sess


def publish_target(ctx, a, need_open_link):
    """The workspace and the caller's session of a reserve or commit."""
    check_protocol(ctx, a)
    w = workspace(ctx, a["p_workspace_id"])
    writable(w)
    return w, own_session(ctx, w, a["p_session_id"], need_open_link)


def layout_digest(lay):
    canon = {k: lay[k] for k in ("generation", "segments", "total_size", "total_sha256")}
    return hashlib.sha256(json.dumps(canon, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def public_layout(lay):
    return {k: lay[k] for k in ("generation", "segments", "total_size", "total_sha256", "layout_sha256",
                                "first_committed_unix", "committed_us")}


def live_retained(st, key):
    now = st.now()
    keep = [r for r in st.retained.get(key, []) if r["superseded_unix"] + float(st.config["retain_s"]) > now]
    if keep:
        st.retained[key] = keep
    else:
        st.retained.pop(key, None)
    return keep


def admitted(st, bucket, key, user_id):
    """The open reservation that admits writing this store key, or None."""
    m = SEGMENT_KEY.match(key)
    if not m:
        return None
    sid, gen, seq = m.group(1), int(m.group(2)), int(m.group(3))
    for r in st.reservations.values():
        if r["state"] != "open" or r["session_id"] != sid or r["generation"] != gen or r["user_id"] != user_id:
            continue
        w = st.one("workspaces", id=r["workspace_id"])
        if w and w["store_bucket_id"] == bucket and r["first_sequence"] <= seq < r["first_sequence"] + r["segment_count"]:
            return r
    return None


def protected_keys(st, workspace_id):
    """Store keys that a live layout, a retained layout, a left session's
    pinned view or an open reservation still holds."""
    keys = set()
    for (wid, sid), lay in list(st.layouts.items()):
        if wid != workspace_id:
            continue
        keys.update("sessions/" + s["name"] for s in lay["segments"])
        for r in live_retained(st, (wid, sid)):
            keys.update("sessions/" + s["name"] for s in r["segments"])
    chans = {c["id"] for c in st.tables["channels"] if c["workspace_id"] == workspace_id}
    for l in st.tables["session_channel_links"]:
        if l["channel_id"] in chans and l.get("pinned_layout"):
            keys.update("sessions/" + s["name"] for s in l["pinned_layout"]["segments"])
    for r in st.reservations.values():
        if r["state"] == "open" and r["workspace_id"] == workspace_id:
            for seq in range(r["first_sequence"], r["first_sequence"] + r["segment_count"]):
                keys.add("sessions/%s.g%08d.s%08d" % (r["session_id"], r["generation"], seq))
    return keys


@fn("korvel_store_layout", ["p_workspace_id", "p_session_id"])
def store_layout(ctx, a):
    w = workspace(ctx, a["p_workspace_id"])
    lay = ctx.st.layouts.get((w["id"], as_uuid(a["p_session_id"], "p_session_id")))
    return public_layout(lay) if lay else None


@fn("korvel_store_reserve", ["p_workspace_id", "p_session_id", "p_segments", "p_protocol"], ["p_extends", "p_repair_of"])
def store_reserve(ctx, a):
    st = ctx.st
    w, sess = publish_target(ctx, a, need_open_link=True)
    n = as_int(a["p_segments"], "p_segments")
    if n < 0 or n > 10000:
        raise Raise("22023", "p_segments must be between 0 and 10000")
    extends = as_int(a.get("p_extends"), "p_extends", allow_null=True)
    repair = as_text(a.get("p_repair_of"), "p_repair_of", allow_null=True)
    key = (w["id"], sess["id"])
    cur = st.layouts.get(key)
    highest = max([g for (wid, sid, g) in st.sequences if (wid, sid) == key] + [cur["generation"] if cur else 0])
    if extends is not None:
        if cur is None or cur["generation"] != extends:
            raise Raise("PL002", "generation %d is not the session's current layout (current: %s)"
                        % (extends, cur["generation"] if cur else "none"))
        gen, kind = extends, "extension"
    elif repair is not None:
        if cur is None or cur["layout_sha256"] != repair:
            raise Raise("PL002", "the layout to repair is no longer the current one")
        gen, kind = highest + 1, "repair"
    else:
        gen, kind = highest + 1, "full"
    first = st.sequences.get((w["id"], sess["id"], gen), 1)
    st.sequences[(w["id"], sess["id"], gen)] = first + n
    rid = new_id()
    now = st.now()
    st.reservations[rid] = {"id": rid, "workspace_id": w["id"], "session_id": sess["id"], "user_id": ctx.uid,
                            "generation": gen, "first_sequence": first, "segment_count": n, "reserved_unix": now,
                            "kind": kind, "extends": extends, "repair_of": repair,
                            "base_layout_sha256": cur["layout_sha256"] if cur else None, "state": "open"}
    return {"reservation_id": rid, "generation": gen, "first_sequence": first, "segment_count": n,
            "reserved_unix": now, "cap_bytes": int(st.config["store_cap_bytes"]),
            "kind": "extension" if kind == "extension" else "full"}


@fn("korvel_store_release", ["p_workspace_id", "p_session_id", "p_reservation_id", "p_protocol"])
def store_release(ctx, a):
    check_protocol(ctx, a)
    w = workspace(ctx, a["p_workspace_id"])
    sid = as_uuid(a["p_session_id"], "p_session_id")
    r = ctx.st.reservations.get(as_uuid(a["p_reservation_id"], "p_reservation_id"))
    if r is None or r["state"] != "open" or r["workspace_id"] != w["id"] or r["session_id"] != sid \
            or r["user_id"] != ctx.uid:
        return {"released": False}
    r["state"] = "released"
    return {"released": True}


def reject(msg):
    raise Raise("PL003", msg, None, "Pin the transcript again and publish a new layout.")


@fn("korvel_store_commit", ["p_workspace_id", "p_session_id", "p_generation", "p_segments", "p_total_size",
                            "p_total_sha256", "p_if_absent", "p_protocol"])
def store_commit(ctx, a):
    st = ctx.st
    w, sess = publish_target(ctx, a, need_open_link=False)
    gen = as_int(a["p_generation"], "p_generation")
    total = as_int(a["p_total_size"], "p_total_size")
    total_sha = as_text(a["p_total_sha256"], "p_total_sha256")
    if_absent = as_bool(a["p_if_absent"], "p_if_absent")
    segs = a["p_segments"]
    if not isinstance(segs, list):
        raise Raise("22023", "p_segments must be an array")
    key = (w["id"], sess["id"])
    cur = st.layouts.get(key)
    res = [r for r in st.reservations.values() if r["state"] == "open" and r["workspace_id"] == w["id"]
           and r["session_id"] == sess["id"] and r["generation"] == gen and r["user_id"] == ctx.uid]
    if not res:
        raise Raise("PL002", "no open reservation of generation %d for this session" % gen)
    r = max(res, key=lambda r: r["reserved_unix"])
    if if_absent and cur is not None:
        r["state"] = "released"
        return {"layout_sha256": cur["layout_sha256"], "generation": cur["generation"],
                "committed_us": cur["committed_us"], "first_committed_unix": cur["first_committed_unix"],
                "superseded": True}
    if r["kind"] == "extension":
        if cur is None or cur["generation"] != gen or cur["layout_sha256"] != r["base_layout_sha256"]:
            raise Raise("PL002", "the layout this append extends is no longer the current one")
    elif cur is not None and (cur["generation"] >= gen or
                              (r["kind"] == "repair" and cur["layout_sha256"] != r["repair_of"])):
        raise Raise("PL002", "a newer layout (generation %d) was committed meanwhile" % cur["generation"])
    if not re.fullmatch(r"[0-9a-f]{64}", total_sha):
        reject("p_total_sha256 is not a SHA-256 hex digest")
    objects = st.buckets.get(w["store_bucket_id"], {})
    kept = {s["name"]: s for s in (cur["segments"] if cur else [])}
    seen, clean = set(), []
    for s in segs:
        if not isinstance(s, dict) or not isinstance(s.get("name"), str) or isinstance(s.get("size"), bool) \
                or not isinstance(s.get("size"), int) or s["size"] < 0 \
                or not isinstance(s.get("sha256"), str) or len(s["sha256"]) != 64:
            reject("a malformed segment in p_segments")
        if s["name"] in seen:
            reject("segment %s is listed twice" % s["name"])
        seen.add(s["name"])
        clean.append({"name": s["name"], "size": s["size"], "sha256": s["sha256"]})
    if r["kind"] == "extension":
        prefix = cur["segments"]
        if clean[:len(prefix)] != prefix:
            reject("the layout does not keep the committed segments as its prefix")
    for s in clean:
        if kept.get(s["name"]) == s:
            continue
        m = SEGMENT_KEY.match("sessions/" + s["name"])
        ok_name = m and m.group(1) == sess["id"] and int(m.group(2)) == gen and \
            r["first_sequence"] <= int(m.group(3)) < r["first_sequence"] + r["segment_count"]
        if not ok_name:
            reject("segment %s is not a name of this reservation" % s["name"])
        obj = objects.get("sessions/" + s["name"])
        if obj is None or len(obj.data) != s["size"]:
            reject("segment %s was not uploaded with the stated size (stored: %s, stated: %d)"
                   % (s["name"], len(obj.data) if obj else "nothing", s["size"]))
        cap = int(st.config["store_cap_bytes"])
        if cap and s["size"] > cap:
            reject("segment %s is larger than %d bytes" % (s["name"], cap))
    if sum(s["size"] for s in clean) != total:
        reject("p_total_size %d is not the sum of the segment sizes" % total)
    now = st.now()
    lay = {"generation": gen, "segments": clean, "total_size": total, "total_sha256": total_sha}
    lay["layout_sha256"] = layout_digest(lay)
    lay["committed_us"] = st.commit_stamp()
    lay["first_committed_unix"] = cur["first_committed_unix"] if (cur and r["kind"] == "extension") else now
    if cur:
        st.retained.setdefault(key, []).append(
            {k: cur[k] for k in ("generation", "segments", "total_size", "total_sha256")} | {"superseded_unix": now})
    st.layouts[key] = lay
    r["state"] = "committed"
    st.audit(ctx.uid, "store.commit", "session", sess["id"], w["id"], {"generation": gen, "total_size": total})
    return {"layout_sha256": lay["layout_sha256"], "generation": gen, "committed_us": lay["committed_us"],
            "first_committed_unix": lay["first_committed_unix"], "superseded": False}


@fn("korvel_channel_views", ["p_channel_id"])
def channel_views(ctx, a):
    st = ctx.st
    c = channel(ctx, a["p_channel_id"])
    latest = {}
    for l in st.tables["session_channel_links"]:
        if l["channel_id"] == c["id"]:
            prev = latest.get(l["session_id"])
            if prev is None or prev["unlinked_at"] is not None:
                latest[l["session_id"]] = l
    rows = []
    for sid in sorted(latest):
        l = latest[sid]
        key = (c["workspace_id"], sid)
        if l["unlinked_at"] is None:
            lay, following, pinned = st.layouts.get(key), True, None
        else:
            lay, following, pinned = l.get("pinned_layout"), False, l.get("pinned_unix")
        if not lay:
            continue
        sess = st.one("sessions", id=sid) or {}
        row = public_layout(lay)
        row.update({"session_id": sid, "following": following,
                    "pinned_unix": pinned if pinned is not None else lay["first_committed_unix"],
                    "left_at": l["unlinked_at"],
                    "retained": [dict(r) for r in live_retained(st, key)] if following else [],
                    "owner_user_id": sess.get("owner_user_id"), "client": sess.get("client"),
                    "vendor_session_id": sess.get("vendor_session_id")})
        rows.append(row)
    return rows


@fn("korvel_store_reclaimable", ["p_workspace_id", "p_session_id", "p_protocol"])
def store_reclaimable(ctx, a):
    st = ctx.st
    check_protocol(ctx, a)
    w = workspace(ctx, a["p_workspace_id"])
    sid = as_uuid(a["p_session_id"], "p_session_id")
    prefix = "sessions/%s." % sid
    keys = sorted(k for k in st.buckets.get(w["store_bucket_id"], {}) if k.startswith(prefix))
    held = protected_keys(st, w["id"])
    free = [k for k in keys if k not in held]
    current = {"sessions/" + s["name"] for s in st.layouts.get((w["id"], sid), {"segments": []})["segments"]}
    nxt = 0
    for r in live_retained(st, (w["id"], sid)):
        if any("sessions/" + s["name"] in keys and "sessions/" + s["name"] not in current for s in r["segments"]):
            due = r["superseded_unix"] + float(st.config["retain_s"])
            nxt = due if nxt == 0 else min(nxt, due)
    page = int(st.config["reclaim_page"])
    return {"keys": free[:page], "more": len(free) > page, "next_eligible_unix": nxt}


@fn("korvel_store_remaining", ["p_workspace_id"])
def store_remaining(ctx, a):
    w = workspace(ctx, a["p_workspace_id"], need_owner=True)
    if not w.get("deleting_at"):
        raise Raise("55000", "workspace deletion has not started")
    keys = sorted(ctx.st.buckets.get(w["store_bucket_id"], {}))
    page = int(ctx.st.config["remaining_page"])
    return {"bucket_id": w["store_bucket_id"], "keys": keys[:page], "more": len(keys) > page}


def report_link(c, l):
    """A link of the store report: an open link's view follows the newest
    layout; a closed one's is the layout pinned when it was left."""
    active = l["unlinked_at"] is None
    pinned = None if active else l.get("pinned_layout")
    return {"channel": c["name"], "channel_id": l["channel_id"], "linked_at": l["linked_at"],
            "unlinked_at": l["unlinked_at"], "active": active, "following": active,
            "view_generation": pinned["generation"] if pinned else None,
            "view_size": pinned["total_size"] if pinned else None}


@fn("korvel_store_report", ["p_workspace_id"])
def store_report(ctx, a):
    st = ctx.st
    w = workspace(ctx, a["p_workspace_id"])
    store = st.buckets.get(w["store_bucket_id"], {})
    chans = {c["id"]: c for c in st.tables["channels"] if c["workspace_id"] == w["id"]}
    legacy = [o for c in chans.values() for o in st.buckets.get(c["bucket_id"], {}).values()]
    by_session = {}
    for l in st.tables["session_channel_links"]:
        if l["channel_id"] in chans:
            by_session.setdefault(l["session_id"], []).append(l)
    sessions = []
    for sid in sorted(by_session):
        sess = st.one("sessions", id=sid) or {}
        lay = st.layouts.get((w["id"], sid))
        links = by_session[sid]
        deleting = [l["channel_id"] for l in links if chans[l["channel_id"]].get("deleting_at")]
        sessions.append({"session_id": sid, "client": sess.get("client"),
                         "vendor_session_id": sess.get("vendor_session_id"),
                         "owner_user_id": sess.get("owner_user_id"),
                         "generation": lay["generation"] if lay else None,
                         "total_size": lay["total_size"] if lay else 0,
                         "terminal_channel_id": deleting[0] if deleting and len(deleting) == len(links) else None,
                         "links": [report_link(chans[l["channel_id"]], l) for l in links]})
    return {"workspace_id": w["id"], "store_bucket_id": w["store_bucket_id"], "store_objects": len(store),
            "store_bytes": sum(len(o.data) for o in store.values()), "legacy_objects": len(legacy),
            "legacy_bytes": sum(len(o.data) for o in legacy), "sessions": sessions}
