"""The stand-in's S3 protocol, checked with botocore's own client and signer."""

import hashlib
import json
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import botocore.session
import pytest
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

from fakebackend import sigv4
from fakebackend.client import Client
from fakebackend.processes import tied_to_starter

SIGV4_DATA = Path(__file__).resolve().parent / "data" / "sigv4"
VECTORS = SIGV4_DATA / "botocore-s3-session-token.json"


def s3_client(backend, token, secret=None, region=None):
    sess = botocore.session.get_session()
    return sess.create_client(
        "s3", endpoint_url=backend.s3_url, region_name=region or backend.region,
        aws_access_key_id="stub", aws_secret_access_key=secret or backend.anon_key, aws_session_token=token,
        config=Config(signature_version="s3v4", s3={"addressing_style": "path"}, retries={"max_attempts": 0}))


def error_code(excinfo):
    e = excinfo.value
    return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]


def test_botocore_multipart_round_trip(backend, pub):
    backend.configure(min_part_bytes=4)
    s3 = s3_client(backend, pub.token)
    key = pub.keys[0]
    up = s3.create_multipart_upload(Bucket=pub.bucket, Key=key, ContentType="application/jsonl")["UploadId"]
    parts = [b"first part ", b"second part ", b"end"]
    etags = [s3.upload_part(Bucket=pub.bucket, Key=key, UploadId=up, PartNumber=i + 1, Body=p)["ETag"]
             for i, p in enumerate(parts)]
    assert etags == ['"%s"' % hashlib.md5(p).hexdigest() for p in parts]
    page = s3.list_parts(Bucket=pub.bucket, Key=key, UploadId=up, MaxParts=2)
    assert [p["PartNumber"] for p in page["Parts"]] == [1, 2] and page["IsTruncated"]
    rest = s3.list_parts(Bucket=pub.bucket, Key=key, UploadId=up, MaxParts=2,
                         PartNumberMarker=page["NextPartNumberMarker"])
    assert [(p["PartNumber"], p["Size"]) for p in rest["Parts"]] == [(3, 3)] and not rest["IsTruncated"]
    done = s3.complete_multipart_upload(Bucket=pub.bucket, Key=key, UploadId=up, MultipartUpload={
        "Parts": [{"PartNumber": i + 1, "ETag": e} for i, e in enumerate(etags)]})
    want = hashlib.md5(b"".join(hashlib.md5(p).digest() for p in parts)).hexdigest() + "-3"
    assert done["ETag"] == '"%s"' % want
    obj = s3.get_object(Bucket=pub.bucket, Key=key, Range="bytes=6-")
    assert obj["Body"].read() == b"".join(parts)[6:] and obj["ContentRange"].endswith("/%d" % sum(map(len, parts)))
    listing = s3.list_objects_v2(Bucket=pub.bucket, Prefix="sessions/")
    assert [o["Key"] for o in listing["Contents"]] == [key]
    # abort, then the upload is gone
    up2 = s3.create_multipart_upload(Bucket=pub.bucket, Key=pub.keys[1])["UploadId"]
    s3.abort_multipart_upload(Bucket=pub.bucket, Key=pub.keys[1], UploadId=up2)
    with pytest.raises(ClientError) as ei:
        s3.list_parts(Bucket=pub.bucket, Key=pub.keys[1], UploadId=up2)
    assert error_code(ei) == (404, "NoSuchUpload")
    # the open reservation holds the key; once released, the uploader may delete it
    with pytest.raises(ClientError) as ei:
        s3.delete_object(Bucket=pub.bucket, Key=key)
    assert error_code(ei) == (403, "AccessDenied")
    Client(backend.url, backend.anon_key, pub.token).rpc(
        "korvel_store_release", p_workspace_id=pub.ws, p_session_id=pub.session,
        p_reservation_id=pub.res["reservation_id"], p_protocol=2)
    s3.delete_object(Bucket=pub.bucket, Key=key)
    assert s3.list_objects_v2(Bucket=pub.bucket, Prefix="sessions/")["KeyCount"] == 0


def test_complete_checks_parts(backend, pub):
    backend.configure(min_part_bytes=4)
    s3 = s3_client(backend, pub.token)
    key = pub.keys[0]
    up = s3.create_multipart_upload(Bucket=pub.bucket, Key=key)["UploadId"]
    e1 = s3.upload_part(Bucket=pub.bucket, Key=key, UploadId=up, PartNumber=1, Body=b"aaaa")["ETag"]
    e2 = s3.upload_part(Bucket=pub.bucket, Key=key, UploadId=up, PartNumber=2, Body=b"bb")["ETag"]
    cases = [
        ([{"PartNumber": 1, "ETag": '"%s"' % ("0" * 32)}, {"PartNumber": 2, "ETag": e2}], "InvalidPart"),
        ([{"PartNumber": 2, "ETag": e2}, {"PartNumber": 1, "ETag": e1}], "InvalidPartOrder"),
        ([{"PartNumber": 2, "ETag": e2}, {"PartNumber": 3, "ETag": e1}], "InvalidPart"),
    ]
    for parts, code in cases:
        with pytest.raises(ClientError) as ei:
            s3.complete_multipart_upload(Bucket=pub.bucket, Key=key, UploadId=up, MultipartUpload={"Parts": parts})
        assert error_code(ei) == (400, code)
    backend.configure(min_part_bytes=5)
    with pytest.raises(ClientError) as ei:
        s3.complete_multipart_upload(Bucket=pub.bucket, Key=key, UploadId=up, MultipartUpload={
            "Parts": [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 2, "ETag": e2}]})
    assert error_code(ei) == (400, "EntityTooSmall")
    backend.configure(max_part_bytes=3)
    with pytest.raises(ClientError) as ei:
        s3.upload_part(Bucket=pub.bucket, Key=key, UploadId=up, PartNumber=3, Body=b"toolong")
    assert error_code(ei) == (400, "EntityTooLarge")


@pytest.mark.parametrize("case, status, code", [
    ("wrong secret", 403, "SignatureDoesNotMatch"),
    ("wrong region", 403, "SignatureDoesNotMatch"),
    ("expired token", 403, "ExpiredToken"),
    ("forged token", 403, "InvalidToken"),
    ("outside reservation", 403, "AccessDenied"),
    ("skewed clock", 403, "RequestTimeTooSkewed"),
])
def test_refusals(backend, pub, case, status, code):
    token = pub.token
    if case == "expired token":
        token = backend.sign_in("ada@example.com", lifetime_s=-10)["access_token"]
    if case == "skewed clock":
        backend.configure(signature_skew_s=-1)
    if case == "forged token":
        token = token[:-4] + ("AAAA" if not token.endswith("AAAA") else "BBBB")
    s3 = s3_client(backend, token, secret="not-the-key" if case == "wrong secret" else None,
                   region="us-west-1" if case == "wrong region" else None)
    key = pub.keys[0] if case != "outside reservation" else "sessions/%s.g%08d.s%08d" % (pub.session, 99, 1)
    with pytest.raises(ClientError) as ei:
        s3.create_multipart_upload(Bucket=pub.bucket, Key=key)
    assert error_code(ei) == (status, code)


class StreamingAuth(S3SigV4Auth):
    def payload(self, request):
        return "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"


def test_server_clock_offset_keeps_signatures_fresh(backend, pub):
    backend.configure(clock_offset_s=7200)
    token = backend.sign_in("ada@example.com")["access_token"]
    assert s3_client(backend, token).create_multipart_upload(Bucket=pub.bucket, Key=pub.keys[0])["UploadId"]


def signed_request(backend, token, method, path, body, signer=S3SigV4Auth):
    """A request signed by botocore's signer (which hashes the body itself)."""
    url = backend.url + path
    req = AWSRequest(method=method, url=url, data=body)
    creds = Credentials("stub", backend.anon_key, token)
    signer(creds, "s3", backend.region).add_auth(req)
    return req


def send(backend, req, body):
    c = Client(backend.url)
    path = req.url[len(backend.url):]
    return c.request(req.method, path, body, headers={k: v for k, v in req.headers.items()}, apikey=False, token="")


def test_payload_hash_mismatch_and_tampering(backend, pub):
    backend.configure(min_part_bytes=1)
    s3 = s3_client(backend, pub.token)
    up = s3.create_multipart_upload(Bucket=pub.bucket, Key=pub.keys[0])["UploadId"]
    path = "/storage/v1/s3/%s/%s?partNumber=1&uploadId=%s" % (pub.bucket, pub.keys[0], up)
    req = signed_request(backend, pub.token, "PUT", path, b"hello")
    a = send(backend, req, b"hellO")
    assert a.status == 400 and b"<Code>XAmzContentSHA256Mismatch</Code>" in a.body
    req = signed_request(backend, pub.token, "PUT", path, b"hello")
    ok = send(backend, req, b"hello")
    assert ok.status == 200 and ok.headers["etag"] == '"%s"' % hashlib.md5(b"hello").hexdigest()
    tampered = req.headers["Authorization"][:-1] + ("0" if req.headers["Authorization"][-1] != "0" else "1")
    req.headers.replace_header("Authorization", tampered)
    bad = send(backend, req, b"hello")
    assert bad.status == 403 and b"<Code>SignatureDoesNotMatch</Code>" in bad.body
    assert bad.body.startswith(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Error><Resource>')
    # aws-chunked payloads are refused, not stored with their framing
    req = signed_request(backend, pub.token, "PUT", path, b"hello", StreamingAuth)
    a = send(backend, req, b"hello")
    assert a.status == 501 and b"<Code>NotImplemented</Code>" in a.body


def test_no_signature_is_refused(backend, pub, client):
    a = client.request("POST", "/storage/v1/s3/%s/%s?uploads" % (pub.bucket, pub.keys[0]), b"", token="")
    assert a.status == 403 and b"<Code>AccessDenied</Code>" in a.body
    a = client.request("POST", "/storage/v1/s3/%s/%s?uploads" % (pub.bucket, pub.keys[0]), b"")
    assert a.status == 400 and b"<Code>AuthorizationHeaderMalformed</Code>" in a.body


def test_verifier_accepts_independent_vectors():
    data = json.loads(VECTORS.read_text())
    creds = data["credentials"]
    for case in data["cases"]:
        url = case["url"]
        rest = url.split("://", 1)[1]
        host, _, target = rest.partition("/")
        raw_path, _, query = ("/" + target).partition("?")
        headers = [("Host", host)] + list(case["request_headers"].items())
        body = case["body"].encode()
        when = sigv4.parse_amz_date(case["request_headers"]["x-amz-date"])
        signed = sigv4.verify(case["method"], raw_path, query, headers, body, creds["secret_access_key"],
                              case["region"], {creds["access_key_id"]}, when, 900)
        assert signed["host"] == host, case["name"]
        with pytest.raises(sigv4.SigError):
            sigv4.verify(case["method"], raw_path, query, headers, body, creds["secret_access_key"] + "x",
                         case["region"], {creds["access_key_id"]}, when, 900)


DOC_EXAMPLES = SIGV4_DATA / "s3-doc-examples.json"
DOC_BODIES = {"put-object": b"Welcome to Amazon S3."}


def test_verifier_accepts_s3_documentation_examples():
    data = json.loads(DOC_EXAMPLES.read_text())
    creds, when = data["credentials"], sigv4.parse_amz_date(data["x_amz_date"])
    checked = 0
    for case in data["cases"]:
        if case["payload_hash"].startswith(("STREAMING", "UNSIGNED")):
            continue  # the presigned and chunked examples: forms not served here
        scope = "%s/%s/%s/s3/aws4_request" % (creds["access_key_id"], data["x_amz_date"][:8], data["region"])
        authz = "AWS4-HMAC-SHA256 Credential=%s, SignedHeaders=%s, Signature=%s" % (
            scope, case["signed_headers"], case["expected_signature"])
        headers = list(case["headers"].items()) + [("Authorization", authz)]
        body = DOC_BODIES.get(case["name"], b"")
        signed = sigv4.verify(case["method"], case["canonical_uri"], case["canonical_query"], headers, body,
                              creds["secret_access_key"], data["region"], {creds["access_key_id"]}, when, 900)
        assert ";".join(sorted(signed)) == case["signed_headers"], case["name"]
        checked += 1
    assert checked == 4


def test_standalone_runner_serves_botocore(tmp_path):
    """The acceptance run: the standalone stand-in, driven by botocore's S3 client."""
    root = Path(__file__).resolve().parents[2]
    proc = subprocess.Popen([sys.executable, str(root / "tests" / "fakebackend"), "--port", "0"],
                            stdout=subprocess.PIPE, text=True, preexec_fn=tied_to_starter())
    try:
        line = json.loads(proc.stdout.readline())
        assert line["url"].startswith("http://127.0.0.1:") and line["anon_key"]
        fb = SimpleNamespace(url=line["url"], anon_key=line["anon_key"], region="local",
                             s3_url=line["url"] + "/storage/v1/s3")
        c = Client(fb.url, fb.anon_key)
        c.control("POST", "/users", {"email": "s@x.io", "password": "p"})
        c.control("POST", "/config", {"min_part_bytes": 1})
        c.sign_in("s@x.io", "p")
        ws = c.rpc("korvel_create_workspace", p_name="w").json()[0]
        bucket = "store-" + ws["workspace_id"]
        sid = c.rpc("korvel_join_channel", p_channel_id=ws["general_channel_id"], p_client="codex",
                    p_vendor_session_id="v").json()[0]["session_id"]
        res = c.rpc("korvel_store_reserve", p_workspace_id=ws["workspace_id"], p_session_id=sid, p_segments=2,
                    p_extends=None, p_protocol=2).json()
        key = "sessions/%s.g%08d.s%08d" % (sid, res["generation"], res["first_sequence"])
        s3 = s3_client(fb, c.token)
        up = s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
        e1 = s3.upload_part(Bucket=bucket, Key=key, UploadId=up, PartNumber=1, Body=b"ab")["ETag"]
        assert [p["ETag"] for p in s3.list_parts(Bucket=bucket, Key=key, UploadId=up)["Parts"]] == [e1]
        done = s3.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=up,
                                            MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e1}]})
        assert done["ETag"].endswith('-1"')
        up2 = s3.create_multipart_upload(Bucket=bucket, Key=key[:-1] + "2")["UploadId"]
        s3.abort_multipart_upload(Bucket=bucket, Key=key[:-1] + "2", UploadId=up2)
        with pytest.raises(ClientError) as ei:
            s3_client(fb, c.token, secret="wrong").create_multipart_upload(Bucket=bucket, Key=key)
        assert error_code(ei) == (403, "SignatureDoesNotMatch")
    finally:
        proc.terminate()
        proc.wait(10)
