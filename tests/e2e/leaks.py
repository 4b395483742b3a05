"""Where secrets must never turn up: every file of a state home except its
credentials.json, every support bundle, and every output of korvel. The
secrets are the ones the stand-in handed out or was given during a test
(passwords, access and refresh tokens, invitation tokens, PKCE verifiers)
and its anonymous key."""

from pathlib import Path

# Files larger than this are read in pieces that overlap by the longest
# secret, so a big mirror file costs no more memory than a small one.
PIECE = 1 << 22


def state_homes(root, named=()):
    """The state homes under root: every ".korvel" directory and the given
    paths that exist under it (a test may name its state home otherwise)."""
    root = Path(root)
    found = {p for p in root.rglob(".korvel") if p.is_dir() and not p.is_symlink()}
    for p in named:
        p = Path(p)
        if p.is_dir() and not p.is_symlink() and (p == root or root in p.parents):
            found.add(p)
    # A state home inside another is walked with it.
    return sorted(p for p in found if not any(q in p.parents for q in found))


def found_in(data, secrets):
    """The secrets (bytes) that occur in data (bytes)."""
    return [s for s in secrets if s in data]


def file_hits(path, secrets):
    longest = max((len(s) for s in secrets), default=0)
    hits, tail = set(), b""
    with open(path, "rb") as f:
        while True:
            piece = f.read(PIECE)
            if not piece:
                break
            hits.update(found_in(tail + piece, secrets))
            tail = piece[-longest:] if longest else b""
    return hits


def leaks_in_state_home(home, secrets):
    """[(path, secret)] for each secret found in a file of the state home,
    its own credentials.json excepted. Links are not followed."""
    out = []
    for path in sorted(Path(home).rglob("*")):
        if path.is_symlink() or not path.is_file() or path == Path(home) / "credentials.json":
            continue
        out += [(path, s) for s in file_hits(path, secrets)]
    return out


def leaks_in_file(path, secrets):
    path = Path(path)
    if not path.is_file():
        return []
    return [(path, s) for s in file_hits(path, secrets)]


def leaks_in_text(label, text, secrets):
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text or b"")
    return [(label, s) for s in found_in(data, secrets)]


def describe(leaks, secrets):
    """One line a leak; secrets maps each secret (bytes) to its kind, and a
    secret is shown only by its kind and first characters."""
    return "\n".join("%s holds the %s %s…" % (where, secrets.get(secret, "secret"),
                                              secret[:6].decode(errors="replace"))
                     for where, secret in leaks)
