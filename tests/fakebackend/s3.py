"""The storage service's S3 protocol at /storage/v1/s3/{bucket}/{key}."""

import hashlib
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from . import sigv4
from .state import iso, md5_hex, new_id
from .storage import serve
from .store import admitted

NS = "http://s3.amazonaws.com/doc/2006-03-01/"
HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'


def x(text):
    return escape(str(text), {'"': "&quot;"})


def xml_reply(status, body, headers=None):
    from .server import Reply
    return Reply(status, HEAD + body, headers, "application/xml")


def s3_error(status, code, message, resource, extra=None, xmlns=False):
    """S3's error document. AWS writes <Error> without a namespace (and
    botocore only reads it so); xmlns=True gives the namespaced form."""
    more = "".join("<%s>%s</%s>" % (k, x(v), k) for k, v in (extra or {}).items())
    root = '<Error xmlns="%s">' % NS if xmlns else "<Error>"
    return xml_reply(status, '%s<Resource>%s</Resource><Code>%s</Code><Message>%s</Message>%s'
                             '<RequestId>%s</RequestId></Error>' % (root, x(resource), code, x(message), more, new_id()))


def iso_z(t):
    return iso(t)[:23] + "Z"


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def authenticate(backend, req, resource):
    """(identity, error reply)."""
    st = backend.state
    keys = {"stub"} | set(st.config.get("s3_access_keys") or [])
    # The client signs with the real clock: clock_offset_s (which ages tokens
    # and layouts) does not move the freshness check.
    try:
        signed = sigv4.verify(req.method, req.raw_path, req.query_string, list(req.headers.items()), req.body,
                              backend.anon_key, backend.region, keys, time.time(),
                              float(st.config["signature_skew_s"]))
    except sigv4.SigError as e:
        return None, s3_error(e.status, e.code, str(e), resource, e.extra)
    token = req.header("x-amz-security-token")
    if not token:
        return None, s3_error(403, "AccessDenied", "A session token (the user's access token) is required", resource)
    if "x-amz-security-token" not in signed:
        return None, s3_error(403, "AccessDenied", "x-amz-security-token must be signed", resource)
    ident = backend.token_identity(token)
    if ident.error == "expired":
        return None, s3_error(403, "ExpiredToken", "The provided token has expired. (jwt expired)", resource)
    if ident.error not in (None, "revoked") or ident.user is None:
        return None, s3_error(403, "InvalidToken", "The provided token is malformed or otherwise invalid.", resource)
    return ident, None


def handle(backend, req):
    from .server import Reply
    st = backend.state
    rest = req.path[len("/storage/v1/s3"):].lstrip("/")
    bucket, _, key = rest.partition("/")
    resource = rest
    ident, err = authenticate(backend, req, resource)
    if err:
        return err
    uid = ident.user_id
    q = dict(req.query)
    with st.lock:
        if not bucket:
            names = sorted(b for b in st.buckets if _member(st, b, uid))
            body = "".join("<Bucket><Name>%s</Name><CreationDate>%s</CreationDate></Bucket>" % (x(b), iso_z(0))
                           for b in names)
            return xml_reply(200, '<ListAllMyBucketsResult xmlns="%s"><Buckets>%s</Buckets></ListAllMyBucketsResult>'
                             % (NS, body))
        if bucket not in st.buckets:
            return s3_error(404, "NoSuchBucket", "The specified bucket does not exist", resource)
        if not _member(st, bucket, uid):
            return s3_error(403, "AccessDenied", "Access Denied", resource)
        objs = st.buckets[bucket]
        m = req.method
        if not key:
            if m == "GET" and q.get("list-type") == "2":
                return list_objects(st, bucket, objs, q)
            if m == "POST" and "delete" in q:
                return delete_objects(st, bucket, objs, req, uid)
            if m in ("HEAD", "GET"):
                return Reply(200, b"")
            return s3_error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.", resource)
        if m == "POST" and "uploads" in q:
            if not _writable(st, bucket, key, uid):
                return s3_error(403, "AccessDenied", "Access Denied: the key is outside an open reservation", resource)
            upload_id = new_id()
            st.uploads[upload_id] = {"bucket": bucket, "key": key, "parts": {}, "owner": uid, "created": st.now(),
                                     "content_type": req.header("Content-Type") or "application/octet-stream"}
            return xml_reply(200, '<InitiateMultipartUploadResult xmlns="%s"><Bucket>%s</Bucket><Key>%s</Key>'
                                  '<UploadId>%s</UploadId></InitiateMultipartUploadResult>' % (NS, x(bucket), x(key), upload_id))
        if "uploadId" in q:
            up = st.uploads.get(q["uploadId"])
            if up is None or up["bucket"] != bucket or up["key"] != key:
                return s3_error(404, "NoSuchUpload", "Upload not found", resource)
            if up["owner"] != uid:
                return s3_error(403, "AccessDenied", "Access Denied", resource)
            if m == "PUT":
                return upload_part(st, up, req, q, resource)
            if m == "GET":
                return list_parts(st, up, q, q["uploadId"], resource)
            if m == "POST":
                return complete(st, up, req, q["uploadId"], resource, uid)
            if m == "DELETE":
                del st.uploads[q["uploadId"]]
                return Reply(204)
            return s3_error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.", resource)
        if m in ("GET", "HEAD"):
            obj = objs.get(key)
            if obj is None:
                return s3_error(404, "NoSuchKey", "The specified key does not exist.", resource)
            reply = serve(obj, req)
            if reply is None:
                r = s3_error(416, "InvalidRange", "The requested range is not satisfiable", resource)
                r.set_header("Content-Range", "bytes */%d" % len(obj.data))
                return r
            return reply
        if m == "PUT":
            if len(req.body) > int(st.config["max_object_bytes"]):
                return s3_error(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size", resource)
            if not _writable(st, bucket, key, uid):
                return s3_error(403, "AccessDenied", "Access Denied: the key is outside an open reservation", resource)
            obj = st.put_object(bucket, key, req.body, req.header("Content-Type") or "application/octet-stream", owner=uid)
            return Reply(200, b"", [("ETag", '"%s"' % obj.etag)])
        if m == "DELETE":
            if key in objs and not _deletable(st, bucket, key, objs, uid):
                return s3_error(403, "AccessDenied", "Access Denied: the object is still held", resource)
            objs.pop(key, None)
            return Reply(204)
    return s3_error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.", resource)


def _member(st, bucket, uid):
    w, _ = st.workspace_of_bucket(bucket)
    return w is not None and st.member(w["id"], uid) is not None


def _writable(st, bucket, key, uid):
    w, ch = st.workspace_of_bucket(bucket)
    if ch is not None:
        return True
    return admitted(st, bucket, key, uid) is not None


def _deletable(st, bucket, key, objs, uid):
    from .storage import may_delete
    obj = objs.get(key)
    return obj is not None and may_delete(st, bucket, key, obj, uid, purge=False)


def upload_part(st, up, req, q, resource):
    from .server import Reply
    try:
        n = int(q.get("partNumber", ""))
    except ValueError:
        n = 0
    if not 1 <= n <= 10000:
        return s3_error(400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive", resource)
    if len(req.body) > int(st.config["max_part_bytes"]):
        return s3_error(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size", resource)
    etag = md5_hex(req.body)
    up["parts"][n] = {"data": req.body, "etag": etag, "modified": st.now()}
    return Reply(200, b"", [("ETag", '"%s"' % etag)])


def list_parts(st, up, q, upload_id, resource):
    try:
        max_parts = min(1000, int(q.get("max-parts", "1000")))
        marker = int(q.get("part-number-marker", "0") or 0)
    except ValueError:
        return s3_error(400, "InvalidArgument", "max-parts and part-number-marker must be integers", resource)
    nums = sorted(n for n in up["parts"] if n > marker)
    page, truncated = nums[:max_parts], len(nums) > max_parts
    parts = "".join("<Part><PartNumber>%d</PartNumber><LastModified>%s</LastModified><ETag>%s</ETag><Size>%d</Size></Part>"
                    % (n, iso_z(up["parts"][n]["modified"]), x('"%s"' % up["parts"][n]["etag"]), len(up["parts"][n]["data"]))
                    for n in page)
    nxt = "<NextPartNumberMarker>%d</NextPartNumberMarker>" % page[-1] if page else ""
    return xml_reply(200, '<ListPartsResult xmlns="%s"><Bucket>%s</Bucket><Key>%s</Key><UploadId>%s</UploadId>'
                          '<PartNumberMarker>%d</PartNumberMarker>%s<MaxParts>%d</MaxParts><IsTruncated>%s</IsTruncated>'
                          '%s<StorageClass>STANDARD</StorageClass></ListPartsResult>'
                     % (NS, x(up["bucket"]), x(up["key"]), upload_id, marker, nxt, max_parts,
                        "true" if truncated else "false", parts))


def complete(st, up, req, upload_id, resource, uid):
    try:
        root = ET.fromstring(req.body)
    except ET.ParseError:
        return s3_error(400, "MalformedXML", "The XML you provided was not well-formed", resource)
    listed = []
    for part in root:
        if local_name(part.tag) != "Part":
            continue
        fields = {local_name(c.tag): (c.text or "").strip() for c in part}
        try:
            listed.append((int(fields.get("PartNumber", "")), fields.get("ETag", "")))
        except ValueError:
            return s3_error(400, "MalformedXML", "The XML you provided was not well-formed", resource)
    if local_name(root.tag) != "CompleteMultipartUpload" or not listed:
        return s3_error(400, "MalformedXML", "The XML you provided was not well-formed", resource)
    nums = [n for n, _ in listed]
    if nums != sorted(set(nums)):
        return s3_error(400, "InvalidPartOrder", "The list of parts was not in ascending order. The parts list must "
                                                 "be specified in order by part number.", resource)
    for n, etag in listed:
        p = up["parts"].get(n)
        if p is None or etag.strip('"') != p["etag"]:
            return s3_error(400, "InvalidPart", "One or more of the specified parts could not be found. The part may "
                                                "not have been uploaded, or the specified entity tag may not have "
                                                "matched the part's entity tag.", resource)
    for n, _ in listed[:-1]:
        if len(up["parts"][n]["data"]) < int(st.config["min_part_bytes"]):
            return s3_error(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size.",
                            resource)
    if not _writable(st, up["bucket"], up["key"], uid):
        return s3_error(403, "AccessDenied", "Access Denied: the key is outside an open reservation", resource)
    data = b"".join(up["parts"][n]["data"] for n in nums)
    digest = hashlib.md5(b"".join(bytes.fromhex(up["parts"][n]["etag"]) for n in nums)).hexdigest()
    etag = "%s-%d" % (digest, len(nums))
    st.put_object(up["bucket"], up["key"], data, up["content_type"], etag=etag, owner=uid)
    del st.uploads[upload_id]
    return xml_reply(200, '<CompleteMultipartUploadResult xmlns="%s"><Location>%s</Location><Bucket>%s</Bucket>'
                          '<Key>%s</Key><ETag>%s</ETag></CompleteMultipartUploadResult>'
                     % (NS, x("/storage/v1/s3/%s/%s" % (up["bucket"], up["key"])), x(up["bucket"]), x(up["key"]),
                        x('"%s"' % etag)))


def list_objects(st, bucket, objs, q):
    prefix = q.get("prefix", "")
    try:
        max_keys = min(1000, int(q.get("max-keys", "1000")))
    except ValueError:
        max_keys = 1000
    after = q.get("continuation-token") or q.get("start-after") or ""
    names = sorted(k for k in objs if k.startswith(prefix) and k > after)
    page, truncated = names[:max_keys], len(names) > max_keys
    contents = "".join("<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>%s</ETag><Size>%d</Size>"
                       "<StorageClass>STANDARD</StorageClass></Contents>"
                       % (x(k), iso_z(objs[k].created), x('"%s"' % objs[k].etag), len(objs[k].data)) for k in page)
    token = "<NextContinuationToken>%s</NextContinuationToken>" % x(page[-1]) if truncated else ""
    return xml_reply(200, '<ListBucketResult xmlns="%s"><Name>%s</Name><Prefix>%s</Prefix><KeyCount>%d</KeyCount>'
                          '<MaxKeys>%d</MaxKeys><IsTruncated>%s</IsTruncated>%s%s</ListBucketResult>'
                     % (NS, x(bucket), x(prefix), len(page), max_keys, "true" if truncated else "false", contents, token))


def delete_objects(st, bucket, objs, req, uid):
    try:
        root = ET.fromstring(req.body)
    except ET.ParseError:
        return s3_error(400, "MalformedXML", "The XML you provided was not well-formed", bucket)
    quiet = any(local_name(c.tag) == "Quiet" and (c.text or "").strip() == "true" for c in root)
    out = []
    for obj in root:
        if local_name(obj.tag) != "Object":
            continue
        k = next(((c.text or "") for c in obj if local_name(c.tag) == "Key"), "")
        if k in objs and not _deletable(st, bucket, k, objs, uid):
            out.append("<Error><Key>%s</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>" % x(k))
            continue
        objs.pop(k, None)
        if not quiet:
            out.append("<Deleted><Key>%s</Key></Deleted>" % x(k))
    return xml_reply(200, '<DeleteResult xmlns="%s">%s</DeleteResult>' % (NS, "".join(out)))
