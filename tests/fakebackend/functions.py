"""The invite-email edge function: records the invitation mail, sends nothing."""

from .rpc import Ctx, Raise, accept_url, new_invitation, workspace, writable


def handle(backend, req):
    from .server import Reply
    name = req.path[len("/functions/v1/"):].strip("/")
    if name != "invite-email":
        return Reply.json(404, {"code": "NOT_FOUND", "message": "Requested function was not found"})
    if req.method != "POST":
        return Reply.json(405, {"error": "method not allowed"})
    ident = backend.identity(req)
    if ident.error not in (None, "revoked") or ident.user is None:
        bad = ident.error not in (None, "revoked")
        return Reply.json(401, {"code": 401, "message": "Invalid JWT" if bad else "Missing authorization header"})
    try:
        body = req.json()
    except ValueError:
        body = None
    if not isinstance(body, dict) or not isinstance(body.get("email"), str) or not isinstance(body.get("workspace_id"), str):
        return Reply.json(400, {"error": "bad_request", "message": "email and workspace_id are required"})
    email = body["email"].strip()
    if "@" not in email:
        return Reply.json(400, {"error": "invalid_email", "message": "not an e-mail address: " + email})
    st = backend.state
    with st.lock:
        ctx = Ctx(backend, ident)
        try:
            w = workspace(ctx, body["workspace_id"])
            writable(w)
        except Raise as e:
            return Reply.json(403, {"error": "forbidden", "message": str(e)})
        inv, token = new_invitation(ctx, w, email)
        status = st.config.get("invite_email_status") or "sent"
        url = accept_url(st, token)
        st.mails.append({"to": email, "workspace_id": w["id"], "workspace_name": w["name"],
                         "invitation_id": inv["id"], "accept_url": url, "status": status,
                         "from_user": ident.user["email"]})
    out = {"status": status, "invitation_id": inv["id"]}
    if status != "sent":
        out["accept_url"] = url
    return Reply.json(200, out)
