"""placeholder"""

def handle(backend, req):
    from .server import Reply
    return Reply.json(501, {"message": "not yet"})
