"""AWS Signature Version 4 checking of S3 requests."""

import calendar
import hashlib
import hmac
import re
import time
from urllib.parse import quote, unquote

AUTH = re.compile(r"^AWS4-HMAC-SHA256\s+Credential=([^,\s]+)\s*,\s*SignedHeaders=([^,\s]+)\s*,\s*Signature=([0-9a-f]{64})\s*$")
UNSIGNED = "UNSIGNED-PAYLOAD"


class SigError(Exception):
    def __init__(self, status, code, message, extra=None):
        super().__init__(message)
        self.status, self.code, self.extra = status, code, extra or {}


def uri_encode(text, keep_slash=False):
    return quote(text, safe="-_.~" + ("/" if keep_slash else ""))


def canonical_uri(raw_path):
    return "/".join(uri_encode(unquote(p)) for p in raw_path.split("/"))


def canonical_query(query_string):
    pairs = []
    for piece in query_string.split("&") if query_string else []:
        if not piece:
            continue
        name, _, value = piece.partition("=")
        pairs.append((uri_encode(unquote(name)), uri_encode(unquote(value))))
    return "&".join("%s=%s" % p for p in sorted(pairs))


def header_value(values):
    return ",".join(re.sub(r"[ \t\r\n\f]+", " ", v).strip() for v in values)


def signing_key(secret, date, region, service="s3"):
    k = hmac.new(("AWS4" + secret).encode(), date.encode(), hashlib.sha256).digest()
    for part in (region, service, "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return k


def parse_amz_date(text):
    try:
        return calendar.timegm(time.strptime(text, "%Y%m%dT%H%M%SZ"))
    except (ValueError, TypeError):
        return None


def verify(method, raw_path, query_string, headers, body, secret, region, access_keys, now, skew):
    """Checks one request; headers is a list of (name, value). Returns the
    signed header map (lower-case name -> value) or raises SigError."""
    by_name = {}
    for k, v in headers:
        by_name.setdefault(k.lower(), []).append(v)
    authz = (by_name.get("authorization") or [""])[0]
    if not authz:
        raise SigError(403, "AccessDenied", "Missing Authorization header; requests must be signed")
    m = AUTH.match(authz)
    if not m:
        raise SigError(400, "AuthorizationHeaderMalformed", "The authorization header is malformed")
    cred, signed, signature = m.group(1).split("/"), m.group(2).split(";"), m.group(3)
    if len(cred) != 5 or cred[3] != "s3" or cred[4] != "aws4_request":
        raise SigError(400, "AuthorizationHeaderMalformed", "The credential scope is malformed: " + m.group(1))
    access_key, date, cred_region = cred[0], cred[1], cred[2]
    if access_key not in access_keys:
        raise SigError(403, "InvalidAccessKeyId", "The Access Key Id you provided does not exist in our records.")
    if signed != sorted(signed) or "host" not in signed:
        raise SigError(403, "SignatureDoesNotMatch", "SignedHeaders must be sorted and include host")
    amz_date = (by_name.get("x-amz-date") or [""])[0]
    when = parse_amz_date(amz_date)
    if when is None:
        raise SigError(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header")
    if abs(when - now) > skew:
        raise SigError(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.")
    if amz_date[:8] != date:
        raise SigError(403, "SignatureDoesNotMatch", "The credential date does not match x-amz-date")
    payload = (by_name.get("x-amz-content-sha256") or [None])[0]
    if payload is None:
        raise SigError(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256")
    lines = []
    for name in signed:
        if name not in by_name:
            raise SigError(403, "SignatureDoesNotMatch", "Signed header %s is missing from the request" % name)
        lines.append("%s:%s\n" % (name, header_value(by_name[name])))
    creq = "\n".join([method, canonical_uri(raw_path), canonical_query(query_string), "".join(lines),
                      ";".join(signed), payload])
    scope = "%s/%s/s3/aws4_request" % (date, cred_region)
    sts = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (amz_date, scope, hashlib.sha256(creq.encode()).hexdigest())
    # The service signs with its own region: a request scoped to another one cannot match.
    want = hmac.new(signing_key(secret, date, region), sts.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(want, signature):
        raise SigError(403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you provided. "
                       "Check your key and signing method.",
                       {"StringToSign": sts, "CanonicalRequest": creq} if cred_region == region else
                       {"Region": cred_region})
    if payload.startswith("STREAMING-"):
        # aws-chunked bodies would be stored with their framing: refuse them
        # rather than take them unchecked.
        raise SigError(501, "NotImplemented", "aws-chunked payloads (%s) are not supported" % payload)
    if payload != UNSIGNED:
        actual = hashlib.sha256(body).hexdigest()
        if payload != actual:
            raise SigError(400, "XAmzContentSHA256Mismatch",
                           "The provided 'x-amz-content-sha256' header does not match what was computed.",
                           {"ClientComputedContentSHA256": payload, "S3ComputedContentSHA256": actual})
    return {name: header_value(by_name[name]) for name in signed}
