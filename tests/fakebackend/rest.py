"""PostgREST table selects with row-level visibility."""

import re

COLUMNS = {
    "workspaces": ("id", "name", "created_by", "created_at", "frozen_at", "deleting_at", "store_bucket_id"),
    "workspace_members": ("workspace_id", "user_id", "role", "joined_at"),
    "channels": ("id", "workspace_id", "name", "bucket_id", "intent", "created_by", "created_at",
                 "archived_at", "deleting_at"),
    "sessions": ("id", "owner_user_id", "client", "vendor_session_id", "transcript_path", "created_at",
                 "updated_at"),
    "session_channel_links": ("id", "session_id", "channel_id", "linked_by", "linked_at", "unlinked_at"),
    "workspace_invitations": ("id", "workspace_id", "invited_email", "created_by", "created_at", "expires_at",
                              "redeemed_at", "redeemed_by", "revoked_at"),
    "korvel_audit": ("id", "at", "actor", "action", "target_kind", "target_id", "workspace_id", "detail"),
}

# (from, to) -> (kind, local column, remote column); "one" embeds an object, "many" an array.
RELATIONS = {
    ("sessions", "session_channel_links"): ("many", "id", "session_id"),
    ("session_channel_links", "sessions"): ("one", "session_id", "id"),
    ("session_channel_links", "channels"): ("one", "channel_id", "id"),
    ("channels", "session_channel_links"): ("many", "id", "channel_id"),
    ("channels", "workspaces"): ("one", "workspace_id", "id"),
    ("workspaces", "channels"): ("many", "id", "workspace_id"),
    ("workspaces", "workspace_members"): ("many", "id", "workspace_id"),
    ("workspace_members", "workspaces"): ("one", "workspace_id", "id"),
    ("workspace_invitations", "workspaces"): ("one", "workspace_id", "id"),
    ("korvel_audit", "workspaces"): ("one", "workspace_id", "id"),
}

RESERVED = ("select", "order", "limit", "offset", "apikey", "columns", "on_conflict")


class QueryError(Exception):
    def __init__(self, status, code, message, details=None, hint=None):
        super().__init__(message)
        self.status, self.code, self.details, self.hint = status, code, details, hint


def pg_error(status, code, message, details=None, hint=None, headers=None):
    from .server import Reply
    return Reply.json(status, {"code": code, "details": details, "hint": hint, "message": message}, headers)


def query_error_reply(e):
    return pg_error(e.status, e.code, str(e), e.details, e.hint)


def identity_error(backend, req):
    """The PostgREST refusal of a bad bearer token, or None."""
    ident = backend.identity(req)
    if ident.error == "expired":
        return pg_error(401, "PGRST303", "JWT expired", headers=[
            ("WWW-Authenticate", 'Bearer error="invalid_token", error_description="JWT expired"')])
    if ident.error in ("malformed", "signature"):
        return pg_error(401, "PGRST301", ident.message or "JWT cannot be decoded", headers=[
            ("WWW-Authenticate", 'Bearer error="invalid_token", error_description="%s"' % (ident.message or "JWT cannot be decoded"))])
    return None


def visible(st, table, user_id):
    """The rows of a table that the user may see (row-level security)."""
    if not user_id:
        return []
    ws = st.member_workspaces(user_id)
    rows = st.tables[table]
    if table in ("workspaces",):
        return [r for r in rows if r["id"] in ws]
    if table in ("workspace_members", "channels", "workspace_invitations"):
        return [r for r in rows if r["workspace_id"] in ws]
    if table == "korvel_audit":
        return [r for r in rows if r.get("workspace_id") in ws or r.get("actor") == user_id]
    chan_ws = {c["id"]: c["workspace_id"] for c in st.tables["channels"]}
    if table == "session_channel_links":
        return [r for r in rows if chan_ws.get(r["channel_id"]) in ws]
    if table == "sessions":
        linked = {l["session_id"] for l in st.tables["session_channel_links"] if chan_ws.get(l["channel_id"]) in ws}
        return [r for r in rows if r["owner_user_id"] == user_id or r["id"] in linked]
    return []


def parse_select(text):
    """select=a,b,rel(c,d) -> list of column names and (name, children) embeds."""
    items, i = [], 0

    def parse_list(end):
        nonlocal i
        out = []
        while i < len(text):
            m = re.match(r"\s*([A-Za-z_*][A-Za-z0-9_]*(?::[A-Za-z_][A-Za-z0-9_]*)?(?:!\w+)?)(::\w+)?\s*", text[i:])
            if not m:
                raise QueryError(400, "PGRST100", '"failed to parse select parameter (%s)"' % text,
                                 'unexpected "%s" expecting field name (* or [a..z0..9_$])' % text[i:i + 1])
            name = m.group(1).split("!")[0]
            i += m.end()
            if i < len(text) and text[i] == "(":
                i += 1
                children = parse_list(")")
                out.append((name, children))
            else:
                out.append(name)
            if i < len(text) and text[i] == ",":
                i += 1
                continue
            if i < len(text) and text[i] == end:
                i += 1
                return out
            if i >= len(text) and end is None:
                return out
            raise QueryError(400, "PGRST100", '"failed to parse select parameter (%s)"' % text, None)
        if end is not None:
            raise QueryError(400, "PGRST100", '"failed to parse select parameter (%s)"' % text, None)
        return out

    items = parse_list(None)
    return items


def text_of(v):
    if v is None:
        return None
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v)


def _cmp_value(row_v, arg):
    """Orders a row value against a filter text the way the column type would."""
    if isinstance(row_v, bool):
        return row_v, arg.lower() in ("true", "t", "1")
    if isinstance(row_v, (int, float)):
        try:
            return row_v, float(arg)
        except ValueError:
            return str(row_v), arg
    return text_of(row_v), arg


def _like(pattern, value, ci):
    rx = "^" + "".join(".*" if ch in "*%" else "." if ch == "_" else re.escape(ch) for ch in pattern) + "$"
    return re.match(rx, value or "", re.I if ci else 0) is not None


def make_filter(table, column, expr):
    if column not in COLUMNS[table]:
        raise QueryError(400, "42703", "column %s.%s does not exist" % (table, column))
    negate = False
    if expr.startswith("not."):
        negate, expr = True, expr[4:]
    op, _, arg = expr.partition(".")
    if op == "in":
        if not (arg.startswith("(") and arg.endswith(")")):
            raise QueryError(400, "PGRST100", '"failed to parse filter (%s)"' % expr, None)
        vals = [v.strip().strip('"') for v in arg[1:-1].split(",")] if arg[1:-1] else []
        test = lambda r: text_of(r.get(column)) in vals
    elif op == "is":
        want = {"null": None, "true": True, "false": False}.get(arg.lower(), "bad")
        if want == "bad":
            raise QueryError(400, "PGRST100", '"failed to parse filter (%s)"' % expr, None)
        test = lambda r: r.get(column) is want if want is None else r.get(column) == want
    elif op in ("eq", "neq", "gt", "gte", "lt", "lte"):
        def test(r, op=op):
            v = r.get(column)
            if v is None:
                return False
            a, b = _cmp_value(v, arg)
            return {"eq": a == b, "neq": a != b, "gt": a > b, "gte": a >= b, "lt": a < b, "lte": a <= b}[op]
    elif op in ("like", "ilike"):
        test = lambda r, ci=(op == "ilike"): r.get(column) is not None and _like(arg, text_of(r.get(column)), ci)
    else:
        raise QueryError(400, "PGRST100", '"failed to parse filter (%s)"' % expr, None)
    return (lambda r: not test(r)) if negate else test


def sort_rows(table, rows, order):
    for term in reversed([t for t in order.split(",") if t]):
        bits = term.split(".")
        col = bits[0]
        if col not in COLUMNS[table]:
            raise QueryError(400, "42703", "column %s.%s does not exist" % (table, col))
        desc = "desc" in bits[1:]
        nulls_first = "nullsfirst" in bits[1:] or (desc and "nullslast" not in bits[1:])
        present = [r for r in rows if r.get(col) is not None]
        absent = [r for r in rows if r.get(col) is None]
        present.sort(key=lambda r: (_sort_key(r.get(col))), reverse=desc)
        rows = absent + present if nulls_first else present + absent
    return rows


def _sort_key(v):
    if isinstance(v, bool):
        return (0, int(v), "")
    if isinstance(v, (int, float)):
        return (1, v, "")
    return (2, 0, str(v))


def _embed(item):
    """(alias, relation name, children) of an embedding."""
    name, children = item
    alias, _, rel_name = name.partition(":") if ":" in name else (name, "", name)
    return alias, rel_name, children


def _column(item):
    """(alias, column) of a plain select item."""
    alias, _, col = item.partition(":") if ":" in item else (item, "", item)
    return alias, col


def check_select(table, items):
    """Refuses unknown columns and relationships before any row is read, as
    PostgREST does whether or not a row is visible."""
    for item in items:
        if isinstance(item, tuple):
            _, rel_name, children = _embed(item)
            if (table, rel_name) not in RELATIONS:
                raise QueryError(400, "PGRST200",
                                 "Could not find a relationship between '%s' and '%s' in the schema cache" % (table, rel_name),
                                 None, None)
            check_select(rel_name, children)
        elif item != "*":
            col = _column(item)[1]
            if col not in COLUMNS[table]:
                raise QueryError(400, "42703", "column %s.%s does not exist" % (table, col))


def project(st, table, row, items, user_id):
    """The row as the (checked) select items shape it."""
    out = {}
    for item in items:
        if isinstance(item, tuple):
            alias, rel_name, children = _embed(item)
            kind, local, remote = RELATIONS[(table, rel_name)]
            cands = [r for r in visible(st, rel_name, user_id) if r.get(remote) == row.get(local)]
            if kind == "one":
                out[alias] = project(st, rel_name, cands[0], children, user_id) if cands else None
            else:
                out[alias] = [project(st, rel_name, c, children, user_id) for c in cands]
        elif item == "*":
            for c in COLUMNS[table]:
                out[c] = row.get(c)
        else:
            alias, col = _column(item)
            out[alias] = row.get(col)
    return out


def select(st, table, query, user_id):
    items = parse_select(dict(query).get("select", "*") or "*")
    check_select(table, items)
    filters = [make_filter(table, k, v) for k, v in query if k not in RESERVED]
    rows = [r for r in visible(st, table, user_id) if all(f(r) for f in filters)]
    q = dict(query)
    if q.get("order"):
        rows = sort_rows(table, rows, q["order"])
    try:
        offset = int(q.get("offset", 0))
        limit = int(q["limit"]) if "limit" in q else None
    except ValueError:
        raise QueryError(400, "PGRST100", '"failed to parse limit or offset"', None)
    rows = rows[offset:offset + limit if limit is not None else None]
    return [project(st, table, r, items, user_id) for r in rows]


def handle(backend, req):
    from .server import Reply
    table = req.path[len("/rest/v1/"):].strip("/")
    err = identity_error(backend, req)
    if err:
        return err
    if table not in COLUMNS:
        return pg_error(404, "PGRST205", "Could not find the table 'public.%s' in the schema cache" % table)
    ident = backend.identity(req)
    if req.method not in ("GET", "HEAD"):
        if ident.user is None:
            return pg_error(401, "42501", "permission denied for table %s" % table)
        return pg_error(403, "42501", "permission denied for table %s" % table)
    st = backend.state
    try:
        with st.lock:
            rows = select(st, table, req.query, ident.user_id)
    except QueryError as e:
        return query_error_reply(e)
    rng = "0-%d/*" % (len(rows) - 1) if rows else "*/*"
    return Reply.json(200, rows, [("Content-Range", rng)])
