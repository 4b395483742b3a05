"""HS256 JWTs: the anonymous key and users' access tokens."""

import base64
import hashlib
import hmac
import json


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    pad = "=" * (-len(text) % 4)
    return base64.urlsafe_b64decode(text + pad)


def sign(claims, secret):
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    body = b64url(json.dumps(claims, separators=(",", ":"), sort_keys=True).encode())
    mac = hmac.new(secret.encode(), (head + "." + body).encode(), hashlib.sha256).digest()
    return head + "." + body + "." + b64url(mac)


class TokenError(Exception):
    """kind is "malformed", "signature" or "expired"."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind


def unverified_claims(token):
    """The claims of a token as it reads, checked for nothing; {} when it
    does not read."""
    try:
        claims = json.loads(b64url_decode(token.split(".")[1]))
    except Exception:
        return {}
    return claims if isinstance(claims, dict) else {}


def verify(token, secret, now):
    parts = token.split(".")
    if len(parts) != 3:
        raise TokenError("malformed", "JWSError (CompactDecodeError Invalid number of parts: Expected 3 parts; got %d)" % len(parts))
    try:
        claims = json.loads(b64url_decode(parts[1]))
        mac = b64url_decode(parts[2])
    except Exception:
        raise TokenError("malformed", "JWSError (CompactDecodeError Invalid encoding)")
    want = hmac.new(secret.encode(), (parts[0] + "." + parts[1]).encode(), hashlib.sha256).digest()
    if not hmac.compare_digest(mac, want):
        raise TokenError("signature", "JWSError JWSInvalidSignature")
    if not isinstance(claims, dict):
        raise TokenError("malformed", "JWT claims are not an object")
    exp = claims.get("exp")
    if isinstance(exp, (int, float)) and now >= exp:
        raise TokenError("expired", "JWT expired")
    return claims
