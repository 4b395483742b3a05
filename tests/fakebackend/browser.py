"""A stand-in web browser for the browser sign-in, and the lock on the
sign-in's fixed callback port, shared by the end-to-end tests and the demo."""

import contextlib
import fcntl
import os
import socket
import tempfile
import time
from pathlib import Path

SIGN_IN_PORT = 41414

SCRIPT = r'''#!/usr/bin/python3
"""Stand-in web browser: follows the URL (the authorize endpoint redirects
to the loopback callback) and records what it saw in $FAKE_BROWSER_LOG."""
import json, os, sys, urllib.error, urllib.request

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
seen = {"url": sys.argv[1], "argv": sys.argv[1:]}
first = os.environ.get("FAKE_BROWSER_FIRST")
if first:  # what a browser asks for on its own, such as the site icon
    try:
        seen["first_status"] = opener.open("http://127.0.0.1:41414" + first, timeout=30).status
    except urllib.error.HTTPError as e:
        seen["first_status"] = e.code
try:
    with opener.open(sys.argv[1], timeout=60) as answer:
        seen.update(status=answer.status, final_url=answer.url, page=answer.read().decode())
except urllib.error.HTTPError as e:
    seen.update(status=e.code, final_url=e.url, page=e.read().decode())
except Exception as e:
    seen.update(error=repr(e))
log = os.environ["FAKE_BROWSER_LOG"]
with open(log + ".tmp", "w") as f:
    json.dump(seen, f)
os.rename(log + ".tmp", log)
'''


def install(bindir: Path) -> Path:
    """Writes the stand-in browser as bindir/xdg-open (made if missing), the
    opener korvel runs when it is first on PATH and $BROWSER is unset."""
    bindir.mkdir(parents=True, exist_ok=True)
    script = bindir / "xdg-open"
    script.write_text(SCRIPT)
    script.chmod(0o755)
    return script


@contextlib.contextmanager
def sign_in_port(limit_s=120):
    """Holds the fixed callback port for the block: whoever signs in through
    the browser takes this lock, so sign-ins run one at a time, across runs."""
    with open(os.path.join(tempfile.gettempdir(), "korvel-e2e-port-%d.lock" % SIGN_IN_PORT), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        _wait_until_bindable(SIGN_IN_PORT, limit_s)
        yield SIGN_IN_PORT


def _wait_until_bindable(port, limit_s):
    """Busy loopback traffic can leave the port in use as some client's
    ephemeral port (in TIME-WAIT for up to a minute): wait that out."""
    deadline = time.monotonic() + limit_s
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)
        finally:
            s.close()
