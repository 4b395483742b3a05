"""Local stand-in for the hosted backend: auth, PostgREST tables and
functions, the invite-email function, storage and its S3 protocol.

    from fakebackend import FakeBackend
    with FakeBackend() as fb:
        fb.url, fb.anon_key
"""

from .server import FakeBackend

__all__ = ["FakeBackend"]
