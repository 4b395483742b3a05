"""The control API under /__fake/ for tests, demos and benchmarks (no apikey)."""

import json


def handle(backend, req):
    from .server import Reply
    from . import auth
    st = backend.state
    path = req.path[len("/__fake"):]
    try:
        body = req.json() if req.body.strip() else {}
    except ValueError:
        return Reply.json(400, {"error": "body is not JSON"})
    m = req.method
    try:
        if path == "/reset" and m == "POST":
            st.reset()
            backend.faults.clear()
            backend.clear_requests()
            return Reply.json(200, {"reset": True})
        if path == "/users" and m == "POST":
            if not isinstance(body.get("email"), str) or not isinstance(body.get("password"), str):
                return Reply.json(400, {"error": "email and password are required"})
            u = st.add_user(body["email"], body["password"], body.get("id"))
            if body.get("display_name"):
                u["display_name"] = body["display_name"]
            return Reply.json(200, {"id": u["id"], "email": u["email"]})
        if path == "/config":
            if m == "POST":
                with st.lock:
                    st.config.update(body)
            with st.lock:
                return Reply.json(200, dict(st.config))
        if path == "/faults":
            if m == "POST":
                rule = backend.faults.add(body)
                return Reply.json(200, {"id": rule.id})
            if m == "DELETE":
                if req.arg("id"):
                    backend.faults.remove(int(req.arg("id")))
                else:
                    backend.faults.clear()
                return Reply.json(200, {"cleared": True})
            return Reply.json(200, backend.faults.list())
        if path == "/faults/release" and m == "POST":
            if not backend.faults.release(int(body["id"])):
                return Reply.json(404, {"error": "no fault rule %s" % body["id"]})
            return Reply.json(200, {"released": True})
        if path == "/requests":
            if m == "DELETE":
                backend.clear_requests()
                return Reply.json(200, {"cleared": True})
            return Reply.json(200, backend.requests(int(req.arg("since", "0"))))
        if path == "/state":
            if m == "POST":
                st.seed(body)
            return Reply(200, json.dumps(st.dump(), default=str), None, "application/json")
        if path == "/tokens" and m == "POST":
            # A session for a user without the token endpoint; lifetime_s may be negative.
            grant = auth.issue_for_email(backend, body["email"], body.get("password"), body.get("lifetime_s"))
            return Reply.json(200, grant)
        if path == "/mails":
            with st.lock:
                return Reply.json(200, list(st.mails))
    except (ValueError, KeyError, TypeError) as e:
        return Reply.json(400, {"error": str(e)})
    return Reply.json(404, {"error": "no such control endpoint: %s %s" % (m, path)})
