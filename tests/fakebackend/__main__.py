"""Run the stand-in: python3 tests/fakebackend --port 0"""

import argparse
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakebackend.server import FakeBackend  # noqa: E402


def main():
    ap = argparse.ArgumentParser(prog="fakebackend")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--anon-key", default=None)
    ap.add_argument("--region", default="local")
    args = ap.parse_args()
    fb = FakeBackend(host=args.host, port=args.port, anon_key=args.anon_key, region=args.region)
    fb.start()
    print(json.dumps({"url": fb.url, "s3_url": fb.s3_url, "anon_key": fb.anon_key, "region": fb.region,
                      "access_key_id": "stub"}), flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait()
    fb.stop()


if __name__ == "__main__":
    main()
