"""Injected faults: rules matched against requests, applied to replies.

A rule (POST /__fake/faults) has a match part and an effect:
  method    HTTP method, any when absent
  path      regular expression searched in the request path (and query
            when "with_query" is true); any when absent
  count     how many matching requests it applies to (default 1, 0 = always)
  skip      matching requests to let through before it applies (default 0)
  user      the e-mail of the user whose access token the request carries
            (bearer or S3 session token); any request when absent
effects, combinable:
  status, headers, body   answer this instead of the real reply
                          (body: text, or any JSON value; header values
                          go out as given, a Content-Length in place of
                          the body's own, and a list as one line a value)
  delay_s                 wait before handling the request
  reset                   "request": drop the connection after reading
                          `after_bytes` of the request body;
                          "response": send the head and `after_bytes` of
                          the body, then drop the connection (RST);
                          with `drain_s`, first wait up to that long
                          until the client has taken those bytes
  stall_s                 send the head and `after_bytes` of the body,
                          pause, then send the rest
  stall_request_s         read `after_bytes` of the request body, stop
                          reading for this long, then go on
  early                   with status: answer right after the request
                          head, then read and drop the body
  silent_s                read the whole request, then send nothing for
                          this long before going on
  hold                    read the whole request, then answer nothing
                          until the test releases the rule (POST
                          /__fake/faults/release {"id"}; removing or
                          clearing the rule, a reset and the stand-in's
                          stop release it too), at most `hold_s` seconds
                          (default 120); later matches pass unheld
  close                   read the request, then close the connection
                          without any answer; "handled": the service
                          handles the request first, and its answer is
                          never sent
  truncate                send only this many body bytes (Content-Length
                          stays the full size), then close
  corrupt                 flip the bytes at these body offsets (an int or
                          a list; default the middle byte), length kept
  etag                    replace the ETag header of the reply
  expire_token            the access token the request carries (bearer
                          or S3 session token) expires just before it is
                          checked: this and every later use of it are
                          answered as expired, as when its lifetime ran
                          out in the middle of a transfer
  taint                   append this text to every string value (at
                          any depth; object keys stay) of a JSON reply:
                          with `taint_ids` true to the values that are
                          UUIDs only, else to every other value, so that
                          the ids still name what they named
"""

import itertools
import re
import threading

_ids = itertools.count(1)

EFFECTS = ("status", "headers", "body", "delay_s", "reset", "stall_s", "stall_request_s", "close", "truncate",
           "corrupt", "etag", "early", "silent_s", "hold", "expire_token", "taint")
HOLD_S = 120.0


class FaultRule:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ValueError("a fault rule is a JSON object")
        self.id = next(_ids)
        self.spec = dict(spec)
        self.method = spec.get("method")
        try:
            self.pattern = re.compile(spec["path"]) if spec.get("path") else None
        except re.error as e:
            raise ValueError("bad path pattern: %s" % e)
        self.with_query = bool(spec.get("with_query"))
        self.user = spec.get("user")
        self.count = int(spec.get("count", 1))
        self.skip = int(spec.get("skip", 0))
        self.hits = 0
        self.seen = 0
        self.held = 0                       # requests waiting for the release now
        self.released = threading.Event()
        if not any(k in spec for k in EFFECTS):
            raise ValueError("a fault rule needs an effect: " + ", ".join(EFFECTS))
        if spec.get("reset") not in (None, "request", "response"):
            raise ValueError('reset is "request" or "response"')

    def matches(self, method, path, query, user):
        if self.method and self.method.upper() != method:
            return False
        if self.user and self.user != user:
            return False
        if self.pattern:
            target = path + ("?" + query if self.with_query and query else "")
            if not self.pattern.search(target):
                return False
        return True

    def describe(self):
        return dict(self.spec, id=self.id, hits=self.hits, held=self.held)


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []

    def add(self, spec):
        rule = FaultRule(spec)
        with self.lock:
            self.rules.append(rule)
        return rule

    def clear(self):
        with self.lock:
            gone, self.rules = self.rules, []
        for rule in gone:
            rule.released.set()

    def remove(self, rule_id):
        with self.lock:
            gone = [r for r in self.rules if r.id == rule_id]
            self.rules = [r for r in self.rules if r.id != rule_id]
        for rule in gone:
            rule.released.set()

    def release(self, rule_id=None):
        """Lets the requests the rule holds (every rule's when None) go on;
        False when there is no such rule."""
        with self.lock:
            rules = [r for r in self.rules if rule_id is None or r.id == rule_id]
        for rule in rules:
            rule.released.set()
        return bool(rules)

    def hold(self, rule):
        """Waits until the rule is released, or hold_s has passed."""
        with self.lock:
            rule.held += 1
        try:
            rule.released.wait(float(rule.spec.get("hold_s", HOLD_S)))
        finally:
            with self.lock:
                rule.held -= 1

    def list(self):
        with self.lock:
            return [r.describe() for r in self.rules]

    def take(self, method, path, query, user=None):
        """The first live rule that matches, counted as used."""
        with self.lock:
            for rule in self.rules:
                if rule.count and rule.hits >= rule.count:
                    continue
                if not rule.matches(method, path, query, user):
                    continue
                rule.seen += 1
                if rule.seen <= rule.skip:
                    continue
                rule.hits += 1
                return rule
        return None


def corrupt_body(body, where):
    if not body:
        return body
    data = bytearray(body)
    offsets = where if isinstance(where, list) else ([where] if isinstance(where, int) and not isinstance(where, bool) else [len(data) // 2])
    for off in offsets:
        if 0 <= off < len(data):
            data[off] ^= 0xFF
    return bytes(data)


UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", re.IGNORECASE)


def tainted(value, text, ids):
    """The JSON value with text appended to each string the rule picks."""
    if isinstance(value, list):
        return [tainted(v, text, ids) for v in value]
    if isinstance(value, dict):
        return {k: tainted(v, text, ids) for k, v in value.items()}
    if isinstance(value, str) and bool(UUID.fullmatch(value)) == ids:
        return value + text
    return value
