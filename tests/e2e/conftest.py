"""Fixtures of the end-to-end tests: the local backend stand-in, a fresh
home per test and a runner for the built korvel binary."""

import importlib
import os
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))

# The binary under test, made absolute once, before any test module reads
# it: a relative KORVEL_BINARY names a file from the directory pytest was
# started in, while each test runs korvel from a directory of its own.
# Unset, it is the tree's build/korvel.
os.environ["KORVEL_BINARY"] = os.path.abspath(os.environ.get("KORVEL_BINARY") or REPO / "build" / "korvel")

from fakebackend import FakeBackend  # noqa: E402
from fakebackend.client import Client  # noqa: E402
from fakebackend import browser as browser_stand_in  # noqa: E402
from fakebackend.processes import end_processes_under  # noqa: E402
import leaks  # noqa: E402
from members import create_workspace, member  # noqa: E402


def tools_required():
    """Whether every tool and system facility the tests use must be there
    (KORVEL_CI=1): a test that would skip for want of one fails instead."""
    return bool(os.environ.get("KORVEL_CI"))


def skip_without(why):
    """Skips the test (or the module, at its top) for want of what why
    names; fails it under KORVEL_CI=1."""
    if tools_required():
        pytest.fail("%s (KORVEL_CI=1: what the tests need must be installed)" % why, pytrace=False)
    pytest.skip(why, allow_module_level=True)


def needed_module(name, package):
    """The Python module, or skip_without naming the Debian package that
    brings it."""
    try:
        return importlib.import_module(name)
    except ImportError:
        skip_without("the Python module %s is not installed (%s)" % (name, package))


# Each test's time limit, setup and teardown included: a test that hangs
# (a readline or wait on a process that never answers) fails by name
# instead of holding the run until CI's own limit. The slowest test takes
# about a minute on two loaded cores.
TEST_TIME_LIMIT_S = 300


def require_time_limits(config):
    """That pytest-timeout is loaded, or a warning (a failure under
    KORVEL_CI=1) that the tests run without their time limits."""
    if config.pluginmanager.hasplugin("timeout"):
        return True
    why = "pytest-timeout is not installed (python3-pytest-timeout): the tests run without time limits"
    if tools_required():
        raise pytest.UsageError(why + " (KORVEL_CI=1: what the tests need must be installed)")
    config.issue_config_time_warning(pytest.PytestConfigWarning(why), stacklevel=2)
    return False


def add_time_limits(config, items, seconds):
    """Gives each test without a timeout mark of its own one of seconds."""
    if not config.pluginmanager.hasplugin("timeout"):
        return
    for item in items:
        if item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(seconds))


def pytest_configure(config):
    config.addinivalue_line("markers", "planted_secrets: the test writes secrets into a state home itself, "
                                       "so only outputs and bundles are searched for them")
    require_time_limits(config)


def pytest_collection_modifyitems(config, items):
    add_time_limits(config, items, TEST_TIME_LIMIT_S)


@pytest.fixture(autouse=True)
def no_secret_leaves_its_place(request):
    """After the test (and after ending its processes): no secret the
    stand-in was given or handed out during it, nor its anonymous key, is in
    a file of a state home under the test's directory other than
    credentials.json, in a support bundle korvel wrote, or in an output of
    the `korvel` runner."""
    names = request.fixturenames
    server = request.getfixturevalue("backend_server") if "backend" in names else None
    root = request.getfixturevalue("tmp_path") if "tmp_path" in names else None
    start = len(server.state.secrets) if server else 0
    request.node.korvel_runs = []
    yield
    if server is None or root is None:
        return
    end_processes_under(root)  # nothing writes while the tree is searched
    runs = request.node.korvel_runs
    secrets = {value.encode(): kind for kind, value in server.state.secrets[start:]}
    secrets[server.anon_key.encode()] = "anon key"
    # A password too short to be told from other text says nothing.
    secrets.update((run.password.encode(), "password") for run in runs if len(run.password or "") >= 6)
    found = []
    if not request.node.get_closest_marker("planted_secrets"):
        for home in leaks.state_homes(root, [run.state_home for run in runs]):
            found += leaks.leaks_in_state_home(home, secrets)
    for run in runs:
        for bundle in run.bundles:
            found += leaks.leaks_in_file(bundle, secrets)
        found += leaks.leaks_in_text("the output of `korvel %s`" % " ".join(run.args), run.stdout + run.stderr,
                                     secrets)
    if found:
        pytest.fail("secrets out of place:\n" + leaks.describe(found, secrets), pytrace=False)


@pytest.fixture(autouse=True)
def no_process_outlives_its_test(request):
    """Ends what korvel left running under the test's directory, so that no
    child holds a port or a lock, or reaches the stand-in, in a later test."""
    root = request.getfixturevalue("tmp_path") if "tmp_path" in request.fixturenames else None
    yield
    if root is not None:
        end_processes_under(root)


@pytest.fixture(scope="session")
def backend_server():
    fb = FakeBackend().start()
    yield fb
    fb.stop()


@pytest.fixture
def backend(backend_server):
    """The stand-in, emptied before each test."""
    backend_server.reset()
    return backend_server


@pytest.fixture
def client(backend):
    return Client(backend.url, backend.anon_key)


@pytest.fixture
def user(backend):
    """A signed-up user: (email, password, id)."""
    email, password = "ada@example.com", "correct horse"
    return email, password, backend.add_user(email, password)


@pytest.fixture
def pub(backend, client, user):
    """A signed-in client whose user owns workspace "acme", has joined one
    session to its #general channel and holds an open reservation of two
    segment names (keys)."""
    client.sign_in(user[0], user[1])
    ws = client.rpc("korvel_create_workspace", p_name="acme").json()[0]
    bucket = client.select("workspaces", "select=store_bucket_id").json()[0]["store_bucket_id"]
    j = client.rpc("korvel_join_channel", p_channel_id=ws["general_channel_id"], p_client="claude-code",
                   p_transcript_path="/t/s.jsonl", p_vendor_session_id="vs-1").json()[0]
    res = client.rpc("korvel_store_reserve", p_workspace_id=ws["workspace_id"], p_session_id=j["session_id"],
                     p_segments=2, p_extends=None, p_protocol=2).json()
    keys = ["sessions/%s.g%08d.s%08d" % (j["session_id"], res["generation"], res["first_sequence"] + i)
            for i in range(2)]
    return SimpleNamespace(ws=ws["workspace_id"], channel=ws["general_channel_id"], bucket=bucket,
                           session=j["session_id"], res=res, keys=keys, token=client.token)


@pytest.fixture
def home(tmp_path):
    """A fresh HOME with its own state home."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def base():
    """A scratch directory for tests that run korvel as uid 65534: outside
    pytest's 0700 tmp_path, so the unprivileged runs can reach it."""
    top = Path(tempfile.mkdtemp(prefix="korvel-e2e-"))
    top.chmod(0o755)
    yield top
    shutil.rmtree(top)


@pytest.fixture
def sysroot(base):
    """An empty test system root under base."""
    root = base / "sysroot"
    root.mkdir()
    return root


@pytest.fixture
def env(home, sysroot):
    """The environment of a run without a backend: HOME, its state home and
    the test system root, no other KORVEL_ setting."""
    e = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
    e.update(HOME=str(home), KORVEL_HOME=str(home / ".korvel"), KORVEL_TEST_SYSTEM_ROOT=str(sysroot))
    return e


@pytest.fixture
def korvel_env(backend, home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
    env.update({
        "HOME": str(home),
        "KORVEL_HOME": str(home / ".korvel"),
        "KORVEL_SUPABASE_URL": backend.url,
        "KORVEL_ANON_KEY": backend.anon_key,
        "KORVEL_SUPABASE_REGION": backend.region,
        "KORVEL_STORAGE_S3_URL": backend.s3_url,
        "KORVEL_STORAGE_ACCESS_KEY_ID": "stub",
        "KORVEL_ACCEPT_BASE": backend.url + "/accept",
    })
    return env


@pytest.fixture
def signed_in(backend, korvel_env, user):
    """Stores a sign-in for the user in the state home, as `korvel login`
    leaves it; returns the token grant."""
    grant = backend.sign_in(user[0])
    home = Path(korvel_env["KORVEL_HOME"])
    home.mkdir(mode=0o700, parents=True, exist_ok=True)
    creds = {"access_token": grant["access_token"], "refresh_token": grant["refresh_token"],
             "expires_at": float(grant["expires_at"]), "user_id": grant["user"]["id"], "email": user[0]}
    path = home / "credentials.json"
    path.write_text(json.dumps(creds, indent=2))
    path.chmod(0o600)
    return grant


@pytest.fixture
def acme(backend, korvel_env, home):
    """ann owns workspace "acme" with #general and runs korvel inside her
    session s1 (transcript home/s1.jsonl) on this machine, signed out:
    .ann, .ws, .state (the state home), .transcript, .mirror (#general's)."""
    ann = member(backend, "ann@example.com")
    ws = create_workspace(ann, "acme")
    state = Path(korvel_env["KORVEL_HOME"])
    transcript = home / "s1.jsonl"
    transcript.write_text('{"type":"user","message":{"role":"user","content":"hi"}}\n')
    backend.clear_requests()
    return SimpleNamespace(ann=ann, ws=ws, state=state, transcript=transcript, mirror=state / "mirror" / ws.general)


class Run:
    def __init__(self, proc):
        self.code = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def __repr__(self):
        return "Run(code=%d, stdout=%r, stderr=%r)" % (self.code, self.stdout, self.stderr)


def korvel_binary():
    """The binary under test: $KORVEL_BINARY, else build/korvel."""
    return Path(os.environ["KORVEL_BINARY"])


@pytest.fixture
def binary():
    """The built binary's path, for tests that start it themselves."""
    path = korvel_binary()
    if not path.exists():
        skip_without("korvel binary not built: %s" % path)
    return path


@pytest.fixture(scope="session")
def korvel_version():
    """The version the binary was built with, read from its build tree's
    generated settings."""
    header = korvel_binary().parent / "generated" / "build_settings.hpp"
    found = re.search(r'kVersion = "([^"]+)"', header.read_text())
    assert found, "no kVersion in %s" % header
    return found.group(1)


def bundle_paths(args, cwd):
    """The support bundles a command line asks for."""
    named = [value for option, value in zip(args, args[1:]) if option == "--bundle"]
    named += [a.split("=", 1)[1] for a in args if a.startswith("--bundle=")]
    return [Path(cwd) / value for value in named]


@pytest.fixture
def korvel(korvel_env, home, request):
    """korvel(*args, input=None, env=None, timeout=120) -> Run(code, stdout, stderr)."""
    binary = korvel_binary()
    if not binary.exists():
        skip_without("korvel binary not built: %s" % binary)

    def run(*args, input=None, env=None, timeout=120):
        e = dict(korvel_env)
        e.update(env or {})
        args = [str(a) for a in args]
        proc = subprocess.run([str(binary), *args], input=input, env=e, cwd=str(home),
                              capture_output=True, text=True, timeout=timeout)
        # What no_secret_leaves_its_place looks through.
        request.node.__dict__.setdefault("korvel_runs", []).append(SimpleNamespace(
            args=args, stdout=proc.stdout, stderr=proc.stderr, state_home=e.get("KORVEL_HOME"),
            password=e.get("KORVEL_PASSWORD"), bundles=bundle_paths(args, home)))
        return Run(proc)

    return run


@pytest.fixture
def sign_in_port():
    """Holds the browser sign-in's fixed port 41414 for this test: tests that
    use it run one at a time, across test runs too."""
    with browser_stand_in.sign_in_port() as port:
        yield port


@pytest.fixture
def browser(tmp_path, korvel_env, sign_in_port):
    """A stand-in browser installed as `xdg-open` on korvel's PATH ($BROWSER
    cleared). browser.log() waits for and returns what it saw; browser.script
    is its path, for use as $BROWSER."""
    bindir = tmp_path / "browser-bin"
    script = browser_stand_in.install(bindir)
    log = tmp_path / "browser.json"
    korvel_env.pop("BROWSER", None)
    korvel_env["PATH"] = "%s:%s" % (bindir, korvel_env.get("PATH", "/usr/bin:/bin"))
    korvel_env["FAKE_BROWSER_LOG"] = str(log)

    def read_log(timeout=30):
        import time
        deadline = time.time() + timeout
        while not log.exists():
            if time.time() > deadline:
                return None
            time.sleep(0.05)
        return json.loads(log.read_text())

    return SimpleNamespace(script=script, log=read_log, path=log)


@pytest.fixture
def person(korvel, korvel_env, backend, tmp_path):
    """person(name) -> a runner like `korvel` with a home of its own for the
    user <name>@example.com, signed up with a password and signed in."""
    def make(name, sign_in=True):
        h = tmp_path / ("home-" + name)
        h.mkdir()
        env = {"HOME": str(h), "KORVEL_HOME": str(h / ".korvel")}
        email, password = name + "@example.com", "pw of " + name

        def run(*args, env=None, own=env, **kw):
            return korvel(*args, env={**own, **(env or {})}, **kw)

        run.email, run.home = email, h
        run.full_env = lambda: {**korvel_env, **env}
        run.user_id = backend.add_user(email, password)
        if sign_in:
            r = korvel("login", "--email", email, env={**env, "KORVEL_PASSWORD": password})
            assert r.code == 0, r
        return run

    return make
