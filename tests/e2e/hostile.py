"""A small hostile server on 127.0.0.1 for the cases the backend stand-in
cannot play: each connection's requests are read and handed to a script
that writes whatever it likes to the socket. Every connection ends by
itself: a script stops after its own bounded count of bytes or seconds."""

import socket
import threading


class Request:
    def __init__(self, line, headers, body):
        self.method, self.target = line.split(" ")[:2]
        self.headers = headers  # lower-case name -> value
        self.body = body


def read_request(conn):
    """The next request on the connection, or None when the client closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0") or 0)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return Request(lines[0], headers, body)


class HostileServer:
    """script(conn, request) answers one request; it returns True to keep
    the connection for another request. Every request seen is kept."""

    def __init__(self, script):
        self.script = script
        self.seen = []
        self.raw_heads = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self._sock.getsockname()[1]

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._connection, args=(conn,), daemon=True).start()

    def _connection(self, conn):
        conn.settimeout(30)
        try:
            while not self._stop.is_set():
                request = read_request(conn)
                if request is None:
                    return
                self.seen.append(request)
                if not self.script(conn, request):
                    return
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self._stop.set()
        self._sock.close()
        self._thread.join(timeout=5)


def answer(conn, status, body, headers=()):
    """A whole answer; the connection stays open for the next request."""
    if isinstance(body, str):
        body = body.encode()
    head = "HTTP/1.1 %d X\r\nContent-Length: %d\r\n" % (status, len(body))
    head += "".join("%s: %s\r\n" % h for h in headers)
    conn.sendall(head.encode() + b"\r\n" + body)
    return True


def endless_json(conn, limit_bytes=512 * 1024 * 1024, limit_s=60):
    """A chunked 200 that opens a JSON array and never closes it, until the
    client goes away or the bound is reached."""
    import time
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    row = b'{"id":"00000000-0000-0000-0000-000000000000","name":"made up"},' * 1000
    chunk = b"%x\r\n%s\r\n" % (len(row), row)
    conn.sendall(b"1\r\n[\r\n")
    sent, deadline = 0, time.monotonic() + limit_s
    while sent < limit_bytes and time.monotonic() < deadline:
        conn.sendall(chunk)
        sent += len(row)
    return False
