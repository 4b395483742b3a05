"""The activation report after qualifying commands, run through the built
korvel against the local backend, with a stand-in sw_vers on PATH."""

import json
import os
import stat

import pytest

ACTIVATION_PATH = "/rest/v1/rpc/korvel_record_activation"


@pytest.fixture
def sw_vers(tmp_path, korvel_env):
    """A stand-in sw_vers first on korvel's PATH; .prints(text) sets its output."""
    bindir = tmp_path / "sw-bin"
    bindir.mkdir()
    script = bindir / "sw_vers"
    korvel_env["PATH"] = str(bindir) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")

    class SwVers:
        @staticmethod
        def prints(text):
            script.write_text("#!/bin/sh\nprintf '%s\\n' " + json.dumps(text) + "\n")
            script.chmod(0o755)

    SwVers.prints("15.1")
    return SwVers


def login(korvel, user):
    r = korvel("login", "--email", user[0], env={"KORVEL_PASSWORD": user[1]})
    assert r.code == 0, r


def activations(backend):
    with backend.state.lock:
        return list(backend.state.activations)


def test_one_report_per_version_and_user(korvel, backend, user, home, sw_vers):
    login(korvel, user)
    for _ in range(2):
        assert korvel("whoami").code == 0
    sent = activations(backend)
    assert len(sent) == 1
    p = dict(sent[0])
    assert p.pop("_user_id") == user[2]
    assert list(p) == sorted(p)  # sent with its keys in byte order
    installation = json.loads((home / ".korvel" / "installation.json").read_text())
    assert p["installation_id"] == installation["installation_id"]
    assert (p["os"], p["arch"], p["korvel_version"], p["os_version"]) == ("macos", "x86_64", "0.9.4", "15.1")
    assert sorted(p["clients"]) == ["claude-code", "codex"]
    path = home / ".korvel" / "activation.json"
    assert json.loads(path.read_text()) == {"delivered": {"0.9.4": [user[2]]}}
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert len([r for r in backend.requests() if r["path"] == ACTIVATION_PATH]) == 1


def test_report_carries_the_inspected_integrations(korvel, backend, user, sw_vers):
    assert korvel("install", "claude-code").code == 0
    login(korvel, user)
    clients = activations(backend)[0]["clients"]
    assert clients["claude-code"]["state"] == "integrated"
    assert clients["claude-code"]["hook"] and clients["claude-code"]["mcp"]
    assert clients["codex"] == {"hook": False, "managed": False, "mcp": False, "skill": False,
                                "skill_current": False, "state": "absent", "sync_hook": False}


def test_no_version_key_for_an_odd_version(korvel, backend, user, sw_vers):
    sw_vers.prints("15.1b")
    login(korvel, user)
    assert "os_version" not in activations(backend)[0]


def test_failed_report_is_sent_again(korvel, backend, user, home, sw_vers):
    backend.add_fault(path="^" + ACTIVATION_PATH + "$", status=500, body={"message": "boom"})
    login(korvel, user)
    assert not (home / ".korvel" / "activation.json").exists()
    assert korvel("whoami").code == 0
    assert len(activations(backend)) == 1
    assert (home / ".korvel" / "activation.json").exists()


def test_signed_out_nothing_is_made(korvel, backend, home, sw_vers):
    assert korvel("whoami").code != 0
    assert korvel("logout").code == 0
    for name in ("activation.json", "installation.json"):
        assert not (home / ".korvel" / name).exists()
    assert activations(backend) == []


def test_commands_that_do_not_ask_for_it(korvel, backend, user, home, sw_vers):
    login(korvel, user)
    assert korvel("workspace", "create", "acme").code == 0
    assert len(activations(backend)) == 1
    (home / ".korvel" / "activation.json").unlink()
    # workspace use and logout never report, and a failing command neither.
    assert korvel("workspace", "use", "acme").code == 0
    assert korvel("workspace", "use", "nowhere").code != 0
    backend.add_fault(path="^/rest/v1/rpc/korvel_create_workspace$", status=500, body={"message": "boom"})
    assert korvel("workspace", "create", "beta").code != 0
    assert korvel("logout").code == 0
    assert len(activations(backend)) == 1
