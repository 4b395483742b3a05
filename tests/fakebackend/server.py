"""HTTP front of the stand-in: parsing, routing, faults, request log."""

import fcntl
import json
import re
import socket
import struct
import termios
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, unquote

from . import auth, control, functions, rest, rpc, s3, storage, tokens
from .faults import Faults, corrupt_body, tainted
from .state import State

# Query parameters whose values never reach the request log.
SECRET_PARAMS = ("apikey", "token", "t", "access_token", "refresh_token", "x-amz-security-token",
                 "x-amz-signature", "x-amz-credential")

LOGGED_HEADERS = ("range", "if-range", "content-type", "content-length", "transfer-encoding",
                  "x-upsert", "x-amz-content-sha256", "x-amz-date", "expect", "accept", "user-agent")


def event_count(path, body):
    """The number of events in a korvel_record_events body, else None."""
    if path != "/rest/v1/rpc/korvel_record_events":
        return None
    try:
        events = json.loads(body).get("p_events")
    except (ValueError, AttributeError):
        return None
    return len(events) if isinstance(events, list) else None


def prefix_count(method, path, body):
    """The number of names in a DELETE by prefixes, else None."""
    if method != "DELETE" or not re.fullmatch(r"/storage/v1/object/[^/]+", path):
        return None
    try:
        names = json.loads(body).get("prefixes")
    except (ValueError, AttributeError):
        return None
    return len(names) if isinstance(names, list) else None


def loggable_query(query):
    """The query string with the values of secret parameters blanked out."""
    out = []
    for pair in query.split("&") if query else []:
        name, eq, _ = pair.partition("=")
        out.append(name + eq + "redacted" if eq and unquote(name).lower() in SECRET_PARAMS else pair)
    return "&".join(out)


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        raw_path, _, self.query_string = target.partition("?")
        self.raw_path = raw_path
        self.path = unquote(raw_path)
        self.query = parse_qsl(self.query_string, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.identity = None

    def header(self, name):
        return self.headers.get(name)

    def arg(self, name, default=None):
        for k, v in self.query:
            if k == name:
                return v
        return default

    def json(self):
        """The body as JSON; ValueError when it is not."""
        if not self.body.strip():
            raise ValueError("empty body")
        return json.loads(self.body.decode("utf-8"))


def json_bytes(value):
    """The value as compact JSON. A string that carries lone surrogates
    (U+DC80-U+DCFF, as Python decodes stray bytes with "surrogateescape")
    goes out as those raw bytes: how a test serves text that is not UTF-8."""
    text = json.dumps(value, separators=(",", ":"))
    if "\\udc" not in text:
        return text.encode()
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8", "surrogateescape")


class Reply:
    def __init__(self, status, body=b"", headers=None, content_type=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.headers = list(headers or [])
        if content_type:
            self.headers.append(("Content-Type", content_type))

    @classmethod
    def json(cls, status, value, headers=None):
        return cls(status, json_bytes(value), headers, "application/json; charset=utf-8")

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def set_header(self, name, value):
        self.headers = [(k, v) for k, v in self.headers if k.lower() != name.lower()]
        if value is not None:
            self.headers.append((name, value))


class Identity:
    """Who a request speaks for: role "anon" or "authenticated"."""

    def __init__(self, role="anon", user=None, claims=None, error=None, message=""):
        self.role = role
        self.user = user
        self.claims = claims
        self.error = error      # None, "malformed", "signature", "expired", "revoked", "unknown_user"
        self.message = message

    @property
    def user_id(self):
        return self.user["id"] if self.user else None


class Backend:
    """Routing and the shared services of one stand-in instance."""

    def __init__(self, anon_key=None, region="local"):
        self.state = State()
        self.region = region
        self.anon_key = anon_key or tokens.sign({"role": "anon", "iss": "fakebackend", "iat": 0,
                                                 "exp": 4102444800}, self.state.jwt_secret)
        self.faults = Faults()
        self.log_lock = threading.Lock()
        self.log = []
        self.seq = 0
        self.stopping = threading.Event()

    # -- identity ------------------------------------------------------------

    def token_identity(self, token):
        st = self.state
        if token == self.anon_key:
            return Identity()
        with st.lock:
            expired = token in st.expired_tokens
        try:
            claims = tokens.verify(token, st.jwt_secret, st.now())
            if expired:
                raise tokens.TokenError("expired", "JWT expired")
        except tokens.TokenError as e:
            return Identity(error=e.kind, message=str(e))
        if claims.get("role") != "authenticated":
            return Identity(claims=claims)
        with st.lock:
            user = st.users.get(claims.get("sub"))
            sess = st.auth_sessions.get(claims.get("session_id"))
        if user is None:
            return Identity(error="unknown_user", message="User from sub claim in JWT does not exist")
        ident = Identity("authenticated", user, claims)
        if sess is None or sess.get("revoked"):
            ident.error = "revoked"
            ident.message = "Session from session_id claim in JWT does not exist"
        return ident

    def identity(self, req):
        if req.identity is None:
            authz = req.header("Authorization") or ""
            if authz[:7].lower() == "bearer ":
                req.identity = self.token_identity(authz[7:].strip())
            else:
                req.identity = Identity()
        return req.identity

    # -- routing ------------------------------------------------------------

    def route(self, req):
        p = req.path
        if p.startswith("/__fake/"):
            return control.handle(self, req)
        if p.startswith("/storage/v1/s3/") or p == "/storage/v1/s3":
            return s3.handle(self, req)
        if p == "/auth/v1/authorize":
            # The browser opens this page: the gateway lets it through without a key.
            return auth.handle(self, req)
        key = req.header("apikey") or req.arg("apikey")
        if not key:
            return Reply.json(401, {"message": "No API key found in request",
                                    "hint": "No `apikey` request header or url param was found."})
        if key != self.anon_key:
            return Reply.json(401, {"message": "Invalid API key",
                                    "hint": "Double check your Supabase `anon` or `service_role` API key."})
        if p.startswith("/auth/v1/"):
            return auth.handle(self, req)
        if p.startswith("/rest/v1/rpc/"):
            return rpc.handle(self, req)
        if p.startswith("/rest/v1/"):
            return rest.handle(self, req)
        if p.startswith("/functions/v1/"):
            return functions.handle(self, req)
        if p.startswith("/storage/v1/object/") or p.startswith("/storage/v1/object"):
            return storage.handle(self, req)
        return Reply.json(404, {"message": "no Route matched with those values"})

    def record(self, entry):
        with self.log_lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.append(entry)

    def requests(self, since=0):
        with self.log_lock:
            return [dict(e) for e in self.log if e["seq"] > since]

    def clear_requests(self):
        with self.log_lock:
            self.log = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply goes out as its head and then its body: with Nagle's algorithm
    # the body would wait for the peer's delayed acknowledgement of the head
    # (some 40 ms on Linux loopback) in every exchange.
    disable_nagle_algorithm = True
    timeout = 120
    server_version = "fakebackend"
    sys_version = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = do_GET

    # -- body reading -----------------------------------------------------------

    def read_body(self, limit=None):
        """The request body; with limit, at most that many bytes."""
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            out = bytearray()
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    break
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                want = size if limit is None else min(size, limit - len(out))
                out += self.rfile.read(want)
                if limit is not None and len(out) >= limit:
                    return bytes(out)
                self.rfile.read(size - want)
                self.rfile.readline(3)
            return bytes(out)
        length = int(self.headers.get("Content-Length") or 0)
        if limit is not None:
            length = min(length, limit)
        return self.rfile.read(length) if length > 0 else b""

    def read_body_stalled(self, first, seconds):
        """Reads `first` bytes of the body, stops reading for a while (with a
        small receive buffer, so the sender's queue fills), then the rest."""
        length = int(self.headers.get("Content-Length") or 0)
        head = self.rfile.read(min(first, length)) if first else b""
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        except OSError:
            pass
        self.pause(seconds)
        return head + (self.rfile.read(length - len(head)) if length > len(head) else b"")

    def wait_taken(self, limit):
        """Waits at most limit seconds until the peer has taken every byte
        sent, so a reset that follows loses none of them (Linux only;
        elsewhere a short pause)."""
        try:
            self.wfile.flush()
        except OSError:
            return
        deadline = time.time() + limit
        while time.time() < deadline:
            try:
                raw = fcntl.ioctl(self.connection.fileno(), termios.TIOCOUTQ, b"\0\0\0\0")
            except (OSError, AttributeError):
                self.pause(min(0.2, limit))
                return
            if struct.unpack("i", raw)[0] == 0:
                return
            self.pause(0.01)

    def reset_connection(self):
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        for f in (self.wfile, self.rfile):
            try:
                f.close()
            except OSError:
                pass
        try:
            self.connection.close()
        except OSError:
            pass
        self.close_connection = True

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (OSError, ValueError):  # the connection was dropped, by a fault or the peer
            self.close_connection = True

    def finish(self):
        try:
            super().finish()
        except (OSError, ValueError):  # the connection was dropped on purpose
            pass

    def pause(self, seconds):
        self.server.backend.stopping.wait(seconds)

    # -- one exchange -------------------------------------------------------

    def dispatch(self):
        backend = self.server.backend
        method = self.command
        raw_path, _, query = self.path.partition("?")
        rule = None
        if not raw_path.startswith("/__fake/"):
            rule = backend.faults.take(method, unquote(raw_path), query, self.token_email())
        spec = rule.spec if rule else {}
        entry = {"time": time.time(), "method": method, "path": unquote(raw_path), "query": loggable_query(query),
                 "headers": {h: self.headers.get(h) for h in LOGGED_HEADERS if self.headers.get(h) is not None},
                 "apikey": bool(self.headers.get("apikey")),
                 "bearer": (self.headers.get("Authorization") or "").lower().startswith("bearer "),
                 "sigv4": (self.headers.get("Authorization") or "").startswith("AWS4-HMAC-SHA256"),
                 "fault": rule.id if rule else None}
        if spec.get("delay_s"):
            self.pause(float(spec["delay_s"]))
        if spec.get("expire_token"):
            self.expire_token()
        if spec.get("early") and "status" in spec:
            # Answer on the head alone, then swallow the body the client may
            # still be sending, so that it is not reset.
            entry.update(status=int(spec["status"]), outcome="early")
            backend.record(entry)
            self.write_reply(method, self.fault_reply(spec), spec)
            try:
                self.read_body()
            except (OSError, ValueError):
                pass
            self.close_connection = True
            return
        if spec.get("reset") == "request":
            self.read_body(int(spec.get("after_bytes", 0)))
            entry.update(status=None, outcome="reset")
            backend.record(entry)
            self.reset_connection()
            return
        if spec.get("stall_request_s") and "chunked" not in (self.headers.get("Transfer-Encoding") or "").lower():
            body = self.read_body_stalled(int(spec.get("after_bytes", 0)), float(spec["stall_request_s"]))
        else:
            body = self.read_body()
        entry["body_bytes"] = len(body)
        events = event_count(unquote(raw_path), body)
        if events is not None:
            entry["p_events"] = events
        prefixes = prefix_count(method, unquote(raw_path), body)
        if prefixes is not None:
            entry["prefix_count"] = prefixes
        if spec.get("silent_s"):
            self.pause(float(spec["silent_s"]))
        if spec.get("hold"):
            backend.faults.hold(rule)
        if spec.get("close") and spec["close"] != "handled":
            entry.update(status=None, outcome="closed")
            backend.record(entry)
            self.close_connection = True
            return
        req = Request(method, self.path, self.headers, body)
        if "status" in spec:
            reply = self.fault_reply(spec)
        else:
            try:
                reply = backend.route(req)
            except Exception as e:  # a bug in the stand-in: say so loudly
                traceback.print_exc()
                reply = Reply.json(500, {"message": "fakebackend internal error: %r" % e})
        if "etag" in spec and spec.get("status") is None:
            reply.set_header("ETag", spec["etag"])
        if "corrupt" in spec:
            reply.body = corrupt_body(reply.body, spec["corrupt"])
        if "taint" in spec and "json" in (reply.header("Content-Type") or "") and reply.body:
            value = json.loads(reply.body.decode("utf-8", "surrogateescape"))
            reply.body = json_bytes(tainted(value, spec["taint"], bool(spec.get("taint_ids"))))
        entry["status"] = reply.status
        if req.identity is not None and req.identity.user:
            entry["user"] = req.identity.user["email"]
        if spec.get("close") == "handled":
            entry.update(outcome="closed")
            backend.record(entry)
            self.close_connection = True
            return
        if not raw_path.startswith("/__fake/"):
            backend.record(entry)
        self.write_reply(method, reply, spec)

    def access_token(self):
        """The access token the request carries: bearer or S3 session token."""
        authz = self.headers.get("Authorization") or ""
        return authz[7:].strip() if authz[:7].lower() == "bearer " else self.headers.get("x-amz-security-token")

    def token_email(self):
        token = self.access_token()
        return tokens.unverified_claims(token).get("email") if token else None

    def expire_token(self):
        """Marks the request's access token as expired from now on."""
        token = self.access_token()
        if token:
            st = self.server.backend.state
            with st.lock:
                st.expired_tokens.add(token)

    def fault_reply(self, spec):
        body = spec.get("body", "")
        if isinstance(body, str):
            reply = Reply(int(spec["status"]), body)
        else:
            reply = Reply.json(int(spec["status"]), body)
        for k, v in (spec.get("headers") or {}).items():
            # A list sends one line a value, in order.
            reply.set_header(k, None)
            reply.headers += [(k, str(x)) for x in (v if isinstance(v, list) else [v])]
        return reply

    def write_reply(self, method, reply, spec):
        self.send_response_only(reply.status)
        has_len = False
        for k, v in reply.headers:
            if k.lower() == "content-length":
                has_len = True
            self.send_header(k, v)
        if not has_len:
            self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Date", self.date_time_string())
        if "truncate" in spec:
            self.send_header("Connection", "close")
        self.end_headers()
        body = b"" if method == "HEAD" else reply.body
        if spec.get("reset") == "response":
            n = int(spec.get("after_bytes", 0))
            self.wfile.write(body[:n])
            if spec.get("drain_s"):
                self.wait_taken(float(spec["drain_s"]))
            self.reset_connection()
            return
        if "stall_s" in spec:
            n = int(spec.get("after_bytes", 0))
            self.wfile.write(body[:n])
            self.wfile.flush()
            self.pause(float(spec["stall_s"]))
            body = body[n:]
        if "truncate" in spec:
            self.wfile.write(body[:int(spec["truncate"])])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)
        self.wfile.flush()


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


class FakeBackend:
    """One stand-in on a loopback port, served from a background thread."""

    def __init__(self, host="127.0.0.1", port=0, anon_key=None, region="local"):
        self.backend = Backend(anon_key, region)
        self.host = host
        self.port = port
        self.httpd = None
        self.thread = None

    # plain attributes for fixtures
    @property
    def url(self):
        return "http://%s:%d" % (self.host, self.port)

    @property
    def anon_key(self):
        return self.backend.anon_key

    @property
    def region(self):
        return self.backend.region

    @property
    def state(self):
        return self.backend.state

    @property
    def s3_url(self):
        return self.url + "/storage/v1/s3"

    def start(self):
        self.httpd = _Server((self.host, self.port), Handler)
        self.httpd.backend = self.backend
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="fakebackend", daemon=True)
        self.thread.start()
        return self

    def stop(self):
        if self.httpd:
            self.backend.stopping.set()
            self.backend.faults.release()
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- the same controls as /__fake/, for in-process tests -------------------------

    def reset(self):
        self.backend.state.reset()
        self.backend.faults.clear()
        self.backend.clear_requests()

    def add_user(self, email, password="secret-pass"):
        return self.backend.state.add_user(email, password)["id"]

    def configure(self, **settings):
        with self.backend.state.lock:
            self.backend.state.config.update(settings)

    def add_fault(self, **rule):
        return self.backend.faults.add(rule).id

    def clear_faults(self):
        self.backend.faults.clear()

    def remove_fault(self, rule_id):
        self.backend.faults.remove(rule_id)

    def faults(self):
        return self.backend.faults.list()

    def release_fault(self, rule_id):
        return self.backend.faults.release(rule_id)

    def requests(self, since=0):
        return self.backend.requests(since)

    def clear_requests(self):
        self.backend.clear_requests()

    def sign_in(self, email, password=None, lifetime_s=None):
        """A token grant for a user (made when missing), as the auth service answers it."""
        return auth.issue_for_email(self.backend, email, password, lifetime_s)

    def dump(self):
        return self.backend.state.dump()
