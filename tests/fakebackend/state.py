"""In-memory state of the stand-in, guarded by one lock."""

import base64
import copy
import hashlib
import hmac
import secrets
import threading
import time
import uuid
from datetime import datetime, timezone

DEFAULT_CONFIG = {
    "token_lifetime_s": 3600,       # access token lifetime
    "oauth_email": "oauth.user@example.com",
    "oauth_error": None,            # when set, authorize redirects with ?error=...
    "flow_lifetime_s": 300,         # PKCE code lifetime
    "clock_offset_s": 0.0,          # shifts the server's clock (token expiry tests)
    "invite_email_status": "sent",  # answer of the invite-email function
    "accept_base": "https://accept.invalid/accept",
    "invitation_lifetime_s": 7 * 86400,
    "max_object_bytes": 50 * 1024 * 1024,        # storage POST limit
    "max_part_bytes": 5 * 1024 * 1024 * 1024,    # S3 UploadPart limit
    "min_part_bytes": 5 * 1024 * 1024,           # S3 parts except the last
    "retain_s": 3600,               # how long superseded layouts stay retained
    "reclaim_page": 100,
    "remaining_page": 1000,
    "storage_real_status": False,   # storage REST errors with their real HTTP status
    "signature_skew_s": 900,
    "store_cap_bytes": 0,           # cap_bytes of reservations (0: no cap)
    "protocol_min": 2,              # lowest store protocol accepted
    "refresh_token_reuse_interval_s": 10,  # a spent refresh token is forgiven this long
}

TABLES = ("workspaces", "workspace_members", "channels", "sessions",
          "session_channel_links", "workspace_invitations", "korvel_audit")


def iso(t):
    dt = datetime.fromtimestamp(t, tz=timezone.utc)
    return dt.strftime("%Y-%m-%dT%H:%M:%S.") + "%06d+00:00" % dt.microsecond


def new_id():
    return str(uuid.uuid4())


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


def password_hash(password):
    """Salted SHA-256 of a password ("" for none: no password sign-in)."""
    if not password:
        return ""
    salt = secrets.token_hex(8)
    return salt + "$" + hashlib.sha256((salt + password).encode()).hexdigest()


def password_matches(stored, password):
    salt, _, digest = (stored or "").partition("$")
    want = hashlib.sha256((salt + password).encode()).hexdigest()
    return bool(digest) and hmac.compare_digest(digest, want)


class StoredObject:
    __slots__ = ("data", "etag", "content_type", "created", "owner")

    def __init__(self, data, etag, content_type, created, owner):
        self.data = data
        self.etag = etag          # without quotes
        self.content_type = content_type
        self.created = created
        self.owner = owner

    def describe(self):
        return {"size": len(self.data), "etag": self.etag, "content_type": self.content_type,
                "sha256": hashlib.sha256(self.data).hexdigest(), "owner": self.owner}


class State:
    def __init__(self, anon_key_secret=None):
        self.lock = threading.RLock()
        self.jwt_secret = anon_key_secret or secrets.token_hex(32)
        # (kind, value) of every password, token and verifier it was given
        # or handed out, in order and kept across resets, so that a test can
        # look for them in what korvel wrote.
        self.secrets = []
        self.reset()

    def reset(self):
        with self.lock:
            self.config = dict(DEFAULT_CONFIG)
            self.users = {}             # id -> {id, email, password_hash, created_at}
            self.auth_sessions = {}     # session id -> {user_id, revoked}
            self.refresh_tokens = {}    # token -> {session_id, user_id, used, spent_at}
            self.flows = {}             # auth code -> {challenge, method, email, created}
            self.tables = {name: [] for name in TABLES}
            self.buckets = {}           # bucket id -> {key: StoredObject}
            self.uploads = {}           # upload id -> {bucket, key, parts, owner, created}
            self.layouts = {}           # (workspace, session) -> current layout dict
            self.retained = {}          # (workspace, session) -> [layout + superseded_unix]
            self.sequences = {}         # (workspace, session, generation) -> next sequence
            self.reservations = {}      # reservation id -> record
            self.purged_channels = set()
            self.purged_workspaces = set()
            self.channel_deleters = {}  # channel id -> the user who started its deletion
            self.mails = []
            self.events = []
            self.event_ids = set()
            self.activations = []
            self.removals = []
            self.last_commit_us = 0
            self.expired_tokens = set()  # access tokens a fault rule expired early

    def keep_secret(self, kind, value):
        """Remembers a secret; empty and very short values say nothing."""
        if isinstance(value, str) and len(value) >= 6:
            self.secrets.append((kind, value))

    # -- clock and ids -------------------------------------------------

    def now(self):
        return time.time() + float(self.config.get("clock_offset_s") or 0)

    def commit_stamp(self):
        us = int(self.now() * 1_000_000)
        if us <= self.last_commit_us:
            us = self.last_commit_us + 1
        self.last_commit_us = us
        return us

    # -- users ---------------------------------------------------------

    def add_user(self, email, password, user_id=None):
        with self.lock:
            self.keep_secret("password", password)
            for u in self.users.values():
                if u["email"].lower() == email.lower():
                    u["password_hash"] = password_hash(password)
                    return u
            uid = user_id or new_id()
            u = {"id": uid, "email": email, "password_hash": password_hash(password), "created_at": iso(self.now())}
            self.users[uid] = u
            return u

    def user_by_email(self, email):
        for u in self.users.values():
            if u["email"].lower() == (email or "").lower():
                return u
        return None

    # -- tables ----------------------------------------------------------

    def insert(self, table, row):
        self.tables[table].append(row)
        return row

    def rows(self, table, **match):
        return [r for r in self.tables[table] if all(r.get(k) == v for k, v in match.items())]

    def one(self, table, **match):
        for r in self.tables[table]:
            if all(r.get(k) == v for k, v in match.items()):
                return r
        return None

    def audit(self, actor, action, target_kind, target_id, workspace_id, detail=None):
        self.insert("korvel_audit", {
            # strictly increasing times, so "order=at.desc" is never a tie
            "id": len(self.tables["korvel_audit"]) + 1, "at": iso(self.commit_stamp() / 1e6), "actor": actor,
            "action": action, "target_kind": target_kind, "target_id": target_id,
            "workspace_id": workspace_id, "detail": detail if detail is not None else {}})

    def member(self, workspace_id, user_id):
        return self.one("workspace_members", workspace_id=workspace_id, user_id=user_id)

    def member_workspaces(self, user_id):
        return {m["workspace_id"] for m in self.tables["workspace_members"] if m["user_id"] == user_id}

    # -- objects ---------------------------------------------------------

    def put_object(self, bucket, key, data, content_type="application/octet-stream", etag=None, owner=None):
        obj = StoredObject(bytes(data), etag or md5_hex(data), content_type, self.now(), owner)
        self.buckets.setdefault(bucket, {})[key] = obj
        return obj

    def get_object(self, bucket, key):
        return self.buckets.get(bucket, {}).get(key)

    def workspace_of_bucket(self, bucket):
        for w in self.tables["workspaces"]:
            if w["store_bucket_id"] == bucket:
                return w, None
        for c in self.tables["channels"]:
            if c["bucket_id"] == bucket:
                return self.one("workspaces", id=c["workspace_id"]), c
        return None, None

    # -- snapshots for the control API -------------------------------------

    def dump(self):
        with self.lock:
            return {
                "config": dict(self.config),
                "users": [{"id": u["id"], "email": u["email"]} for u in self.users.values()],
                "tables": copy.deepcopy(self.tables),
                "objects": {b: {k: o.describe() for k, o in objs.items()} for b, objs in self.buckets.items()},
                "uploads": {uid: {"bucket": u["bucket"], "key": u["key"],
                                  "parts": {str(n): {"size": len(p["data"]), "etag": p["etag"]}
                                            for n, p in u["parts"].items()}}
                            for uid, u in self.uploads.items()},
                "layouts": [dict(v, workspace_id=k[0], session_id=k[1]) for k, v in self.layouts.items()],
                "retained": [dict(workspace_id=k[0], session_id=k[1], layouts=v) for k, v in self.retained.items()],
                "reservations": list(self.reservations.values()),
                "purged_channels": sorted(self.purged_channels),
                "mails": list(self.mails),
                "events": list(self.events),
                "activations": list(self.activations),
                "removals": list(self.removals),
            }

    def seed(self, data):
        """Adds rows, objects, users and layouts given in the shape of dump()."""
        with self.lock:
            for u in data.get("users", []):
                self.add_user(u["email"], u.get("password", ""), u.get("id"))
            for table, rows in (data.get("tables") or {}).items():
                if table not in self.tables:
                    raise ValueError("unknown table " + table)
                self.tables[table].extend(copy.deepcopy(rows))
            for o in data.get("objects", []):
                raw = base64.b64decode(o["data_b64"]) if "data_b64" in o else o.get("data", "").encode()
                self.put_object(o["bucket"], o["key"], raw, o.get("content_type", "application/octet-stream"))
            for lay in data.get("layouts", []):
                lay = dict(lay)
                key = (lay.pop("workspace_id"), lay.pop("session_id"))
                self.layouts[key] = lay
            if "config" in data:
                self.config.update(data["config"])
