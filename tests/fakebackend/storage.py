"""The storage service's object API (/storage/v1/object/...)."""

import re
from email.utils import formatdate

from .state import iso, new_id
from .store import admitted, protected_keys

RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")


def storage_error(backend, status, code, error, message):
    """The storage error body. Client errors travel as HTTP 400 with the real
    status in statusCode, as the hosted service does, unless configured."""
    from .server import Reply
    http = status
    if status in (400, 401, 403, 404, 409) and not backend.state.config.get("storage_real_status"):
        http = 400
    return Reply.json(http, {"statusCode": str(status), "code": code, "error": error, "message": message})


def strip_etag(v):
    v = (v or "").strip()
    while v.startswith("W/"):
        v = v[2:]
    return v.strip('"')


def object_range(obj, req):
    """(status, first, last) for a GET, honouring Range and If-Range;
    status 416 when the range cannot be satisfied (answered as InvalidRange)."""
    size = len(obj.data)
    rng = req.header("Range")
    if not rng:
        return 200, 0, size - 1
    cond = req.header("If-Range")
    if cond is not None and strip_etag(cond) != obj.etag:
        return 200, 0, size - 1
    m = RANGE.match(rng.strip())
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return 200, 0, size - 1
    if m.group(1) == "":
        n = int(m.group(2))
        if n == 0:
            return 416, 0, 0
        return 206, max(0, size - n), size - 1
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else size - 1
    if first >= size or (m.group(2) and last < first):
        return 416, 0, 0
    return 206, first, min(last, size - 1)


def object_headers(obj):
    return [("ETag", '"%s"' % obj.etag), ("Last-Modified", formatdate(obj.created, usegmt=True)),
            ("Accept-Ranges", "bytes"), ("Content-Type", obj.content_type), ("Cache-Control", "no-cache")]


def serve(obj, req):
    from .server import Reply
    status, first, last = object_range(obj, req)
    size = len(obj.data)
    if status == 416:
        return None
    headers = object_headers(obj)
    if status == 206:
        headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, size)))
    return Reply(status, obj.data[first:last + 1] if size else b"", headers)


def may_read(st, bucket, user_id):
    w, _ = st.workspace_of_bucket(bucket)
    return w is not None and user_id and st.member(w["id"], user_id) is not None


def may_delete(st, bucket, key, obj, user_id, purge):
    """Owner of the object or of the workspace; keys still held by a layout
    only while their workspace or channel is being deleted."""
    w, ch = st.workspace_of_bucket(bucket)
    if w is None or not user_id:
        return False
    m = st.member(w["id"], user_id)
    if m is None or (obj.owner != user_id and m["role"] != "owner"):
        return False
    if ch is not None or w.get("deleting_at"):
        return True
    if key in protected_keys(st, w["id"]):
        if not purge:
            return False
        sid = key[len("sessions/"):].split(".g")[0]
        chans = {c["id"]: c for c in st.tables["channels"] if c["workspace_id"] == w["id"]}
        links = [l for l in st.tables["session_channel_links"] if l["session_id"] == sid and l["channel_id"] in chans]
        return bool(links) and all(chans[l["channel_id"]].get("deleting_at") for l in links)
    return True


def handle(backend, req):
    from .server import Reply
    st = backend.state
    rest = req.path[len("/storage/v1/object"):].lstrip("/")
    for prefix in ("authenticated/", "public/"):
        if rest.startswith(prefix) and req.method in ("GET", "HEAD"):
            rest = rest[len(prefix):]
    bucket, _, key = rest.partition("/")
    ident = backend.identity(req)
    if ident.error in ("expired", "malformed", "signature"):
        msg = "jwt expired" if ident.error == "expired" else "invalid signature"
        return storage_error(backend, 403, "InvalidJWT", "Unauthorized", msg)
    uid = ident.user_id
    with st.lock:
        if not bucket or bucket not in st.buckets:
            return storage_error(backend, 404, "NoSuchBucket", "Bucket not found", "Bucket not found")
        objs = st.buckets[bucket]
        if req.method in ("GET", "HEAD") and key:
            obj = objs.get(key)
            if obj is None or not may_read(st, bucket, uid):
                return storage_error(backend, 404, "NoSuchKey", "not_found", "Object not found")
            reply = serve(obj, req)
            if reply is None:
                # The hosted service refuses an unsatisfiable range as a client
                # error, not with 416.
                return storage_error(backend, 400, "InvalidRange", "InvalidRange", "invalid range provided")
            return reply
        if req.method in ("POST", "PUT") and key:
            if not uid:
                return storage_error(backend, 403, "AccessDenied", "Unauthorized",
                                     "new row violates row-level security policy")
            if len(req.body) > int(st.config["max_object_bytes"]):
                return storage_error(backend, 413, "EntityTooLarge", "Payload too large",
                                     "The object exceeded the maximum allowed size")
            w, ch = st.workspace_of_bucket(bucket)
            allowed = (ch is not None and st.member(w["id"], uid)) or \
                (ch is None and admitted(st, bucket, key, uid) is not None)
            if not allowed:
                return storage_error(backend, 403, "AccessDenied", "Unauthorized",
                                     "new row violates row-level security policy")
            upsert = (req.header("x-upsert") or "").lower() == "true"
            if key in objs and not (upsert and req.method in ("POST", "PUT")):
                return storage_error(backend, 409, "KeyAlreadyExists", "Duplicate", "The resource already exists")
            st.put_object(bucket, key, req.body, req.header("Content-Type") or "application/octet-stream",
                          owner=uid)
            return Reply.json(200, {"Key": bucket + "/" + key, "Id": new_id()})
        if req.method == "DELETE" and key:
            obj = objs.get(key)
            if obj is None or not may_read(st, bucket, uid):
                return storage_error(backend, 404, "NoSuchKey", "not_found", "Object not found")
            if not may_delete(st, bucket, key, obj, uid, purge=False):
                return storage_error(backend, 403, "AccessDenied", "Unauthorized",
                                     "the object is still held by a committed layout")
            del objs[key]
            return Reply.json(200, {"message": "Successfully deleted"})
        if req.method == "DELETE" and not key:
            try:
                body = req.json()
            except ValueError:
                body = None
            names = body.get("prefixes") if isinstance(body, dict) else None
            if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
                return storage_error(backend, 400, "InvalidRequest", "Bad Request",
                                     "body must have required property 'prefixes'")
            gone = []
            for name in names:
                obj = objs.get(name)
                if obj is None or not may_read(st, bucket, uid) or not may_delete(st, bucket, name, obj, uid, purge=True):
                    continue
                del objs[name]
                gone.append({"name": name, "bucket_id": bucket, "owner": obj.owner, "id": new_id(),
                             "created_at": iso(obj.created),
                             "metadata": {"size": len(obj.data), "eTag": '"%s"' % obj.etag,
                                          "mimetype": obj.content_type}})
            return Reply.json(200, gone)
    return storage_error(backend, 400, "InvalidRequest", "Bad Request", "Route %s:%s not found" % (req.method, req.path))
