"""A small HTTP client for tests of the stand-in (one connection per call)."""

import http.client
import json
from urllib.parse import urlsplit


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers      # lower-case name -> value
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Answer(%d, %r)" % (self.status, self.body[:200])


class Client:
    def __init__(self, url, anon_key=None, token=None):
        parts = urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.anon_key = anon_key
        self.token = token

    def request(self, method, path, body=None, headers=None, apikey=True, token=None, timeout=30):
        h = {}
        if apikey and self.anon_key:
            h["apikey"] = self.anon_key
        tok = token if token is not None else self.token
        if tok:
            h["Authorization"] = "Bearer " + tok
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        elif isinstance(body, str):
            body = body.encode()
        h.update(headers or {})
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=h)
            resp = conn.getresponse()
            data = resp.read()
            return Answer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, data)
        finally:
            conn.close()

    def rpc(self, name, **params):
        return self.request("POST", "/rest/v1/rpc/" + name, params)

    def select(self, table, query=""):
        return self.request("GET", "/rest/v1/%s%s" % (table, "?" + query if query else ""))

    def control(self, method, path, body=None):
        return self.request(method, "/__fake" + path, body, apikey=False, token="")

    def sign_in(self, email, password):
        a = self.request("POST", "/auth/v1/token?grant_type=password", {"email": email, "password": password}, token="")
        if a.status == 200:
            self.token = a.json()["access_token"]
        return a
