"""The authentication service: token grants, user record, logout, authorize."""

import base64
import hashlib
import hmac
import secrets
from urllib.parse import urlencode

from . import tokens
from .state import iso, new_id, password_matches


def _reply(status, body, headers=None):
    from .server import Reply
    return Reply.json(status, body, headers)


def auth_error(backend, status, code, msg):
    if backend.state.config.get("auth_error_style") == "oauth":
        return _reply(status, {"error": code, "error_description": msg})
    return _reply(status, {"code": status, "error_code": code, "msg": msg})


def user_record(st, user):
    return {"id": user["id"], "aud": "authenticated", "role": "authenticated", "email": user["email"],
            "email_confirmed_at": user["created_at"], "phone": "",
            "app_metadata": {"provider": user.get("provider", "email"), "providers": [user.get("provider", "email")]},
            "user_metadata": {}, "identities": [], "created_at": user["created_at"],
            "updated_at": iso(st.now()), "is_anonymous": False}


def issue(backend, user, session_id=None, lifetime_s=None, refresh=None):
    """A new access token for the user, with a new refresh token or the given
    one; caller holds the lock."""
    st = backend.state
    now = st.now()
    if session_id is None:
        session_id = new_id()
        st.auth_sessions[session_id] = {"user_id": user["id"], "revoked": False, "created": now}
    life = int(st.config["token_lifetime_s"] if lifetime_s is None else lifetime_s)
    exp = int(now) + life
    claims = {"aud": "authenticated", "exp": exp, "iat": int(now), "iss": "fakebackend/auth/v1",
              "sub": user["id"], "email": user["email"], "role": "authenticated", "session_id": session_id,
              "aal": "aal1", "is_anonymous": False}
    access = tokens.sign(claims, st.jwt_secret)
    while access in st.expired_tokens:  # expired early by a fault rule: never handed out again
        claims["exp"] += 1
        access = tokens.sign(claims, st.jwt_secret)
    st.keep_secret("access token", access)
    st.keep_secret("access token signature", access.rsplit(".", 1)[1])
    if refresh is None:
        refresh = secrets.token_urlsafe(12)
        st.keep_secret("refresh token", refresh)
        st.refresh_tokens[refresh] = {"session_id": session_id, "user_id": user["id"], "used": False,
                                      "spent_at": None}
    return {"access_token": access, "token_type": "bearer", "expires_in": life, "expires_at": claims["exp"],
            "refresh_token": refresh, "user": user_record(st, user)}


def issue_for_email(backend, email, password=None, lifetime_s=None):
    st = backend.state
    with st.lock:
        user = st.user_by_email(email) or st.add_user(email, password or "")
        return issue(backend, user, lifetime_s=lifetime_s)


def _body(req):
    try:
        value = req.json()
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def grant(backend, req):
    st = backend.state
    kind = req.arg("grant_type")
    body = _body(req)
    if body is None:
        return auth_error(backend, 400, "bad_json", "Could not parse request body as JSON")
    with st.lock:
        if kind == "password":
            email, password = body.get("email"), body.get("password")
            st.keep_secret("password", password)
            if not isinstance(email, str) or not email or not isinstance(password, str):
                return auth_error(backend, 400, "validation_failed", "missing email or phone")
            user = st.user_by_email(email)
            if user is None or not password_matches(user.get("password_hash"), password):
                return auth_error(backend, 400, "invalid_credentials", "Invalid login credentials")
            return _reply(200, issue(backend, user))
        if kind == "refresh_token":
            token = body.get("refresh_token")
            rec = st.refresh_tokens.get(token) if isinstance(token, str) else None
            sess = st.auth_sessions.get(rec["session_id"]) if rec else None
            if rec is None or sess is None or sess["revoked"]:
                return auth_error(backend, 400, "refresh_token_not_found",
                                  "Invalid Refresh Token: Refresh Token Not Found")
            user = st.users.get(rec["user_id"])
            if rec["used"]:
                # A spent token is forgiven for a short while (a client that
                # lost the answer gets the family's current token); after that
                # its reuse looks like theft, and the whole family is revoked.
                if st.now() - rec["spent_at"] >= float(st.config["refresh_token_reuse_interval_s"]):
                    sess["revoked"] = True
                    return auth_error(backend, 400, "refresh_token_already_used",
                                      "Invalid Refresh Token: Already Used")
                current = [t for t, r in st.refresh_tokens.items()
                           if r["session_id"] == rec["session_id"] and not r["used"]]
                if current:
                    return _reply(200, issue(backend, user, session_id=rec["session_id"], refresh=current[-1]))
            rec["used"] = True
            rec["spent_at"] = st.now()
            return _reply(200, issue(backend, user, session_id=rec["session_id"]))
        if kind == "pkce":
            code, verifier = body.get("auth_code"), body.get("code_verifier")
            st.keep_secret("PKCE verifier", verifier)
            if not isinstance(code, str) or not code or not isinstance(verifier, str) or not verifier:
                return auth_error(backend, 400, "validation_failed",
                                  "invalid request: both auth code and code verifier should be non-empty")
            flow = st.flows.get(code)
            if flow is None:
                return auth_error(backend, 404, "flow_state_not_found",
                                  "invalid flow state, no valid flow state found")
            if st.now() - flow["created"] > float(st.config["flow_lifetime_s"]):
                del st.flows[code]
                return auth_error(backend, 422, "flow_state_expired",
                                  "invalid flow state, flow state has expired")
            if flow["method"] == "s256":
                digest = hashlib.sha256(verifier.encode()).digest()
                want = base64.urlsafe_b64encode(digest).rstrip(b"=").decode()
            else:
                want = verifier
            if not hmac.compare_digest(want, flow["challenge"]):
                return auth_error(backend, 400, "bad_code_verifier",
                                  "code challenge does not match previously saved code verifier")
            del st.flows[code]
            user = st.user_by_email(flow["email"])
            if user is None:
                user = st.add_user(flow["email"], "")
                user["provider"] = "google"
            return _reply(200, issue(backend, user))
    return auth_error(backend, 400, "unsupported_grant_type",
                      "unsupported_grant_type: grant_type must be one of password, refresh_token, pkce")


def bearer_user(backend, req):
    """(identity, error reply)."""
    ident = backend.identity(req)
    if ident.error in ("malformed", "signature", "expired", "unknown_user"):
        return ident, auth_error(backend, 401, "bad_jwt", "invalid JWT: unable to parse or verify signature, " + ident.message)
    if ident.error == "revoked":
        return ident, auth_error(backend, 403, "session_not_found", "Session from session_id claim in JWT does not exist")
    if ident.user is None:
        return ident, auth_error(backend, 401, "no_authorization", "This endpoint requires a valid Bearer token")
    return ident, None


def authorize(backend, req):
    from .server import Reply
    st = backend.state
    provider = req.arg("provider")
    if provider != "google":
        return auth_error(backend, 400, "validation_failed", "Unsupported provider: provider is not enabled")
    challenge = req.arg("code_challenge") or ""
    method = (req.arg("code_challenge_method") or "").lower()
    redirect = req.arg("redirect_to")
    if not redirect:
        return auth_error(backend, 400, "validation_failed", "redirect_to is required")
    if not challenge or method not in ("s256", "plain"):
        return auth_error(backend, 400, "validation_failed", "PKCE flow requires code_challenge and code_challenge_method")
    sep = "&" if "?" in redirect else "?"
    with st.lock:
        if st.config.get("oauth_error"):
            q = urlencode({"error": st.config["oauth_error"],
                           "error_description": st.config.get("oauth_error_description") or "Sign-in was cancelled"})
        else:
            code = new_id()
            st.flows[code] = {"challenge": challenge, "method": method, "email": st.config["oauth_email"],
                              "created": st.now()}
            q = urlencode({"code": code})
    return Reply(302, b"", [("Location", redirect + sep + q)])


def logout(backend, req):
    from .server import Reply
    st = backend.state
    ident, err = bearer_user(backend, req)
    if err:
        return err
    scope = req.arg("scope", "global")
    with st.lock:
        mine = ident.claims.get("session_id")
        for sid, sess in st.auth_sessions.items():
            if sess["user_id"] != ident.user_id:
                continue
            if scope == "local" and sid != mine:
                continue
            if scope == "others" and sid == mine:
                continue
            sess["revoked"] = True
    return Reply(204)


def handle(backend, req):
    path = req.path[len("/auth/v1"):]
    if path == "/token" and req.method == "POST":
        return grant(backend, req)
    if path == "/user" and req.method == "GET":
        ident, err = bearer_user(backend, req)
        return err or _reply(200, user_record(backend.state, ident.user))
    if path == "/logout" and req.method == "POST":
        return logout(backend, req)
    if path == "/authorize" and req.method == "GET":
        return authorize(backend, req)
    if path == "/health":
        return _reply(200, {"name": "GoTrue", "description": "local stand-in"})
    return auth_error(backend, 404, "not_found", "Not found")
