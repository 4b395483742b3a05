"""`korvel uninstall <client>` and `korvel uninstall --all` against scratch
homes and a scratch system root whose stat, dscl, pkgutil, sudo and env are
stubs: only korvel's entries go, a purge only takes a real state home, and
the product removal keeps its evidence until nothing of the product is left."""

import json
import os
import shutil
import stat
import subprocess
import tomllib
from pathlib import Path

import pytest

from conftest import korvel_binary

BINARY = korvel_binary().resolve()
MANAGED_HEADER = "# Managed by the Korvel macOS package. Reinstall Korvel to update."
EVIDENCE = "var/db/com.orbelcast.korvel.uninstall.json"
RECEIPTS = ["com.orbelcast.korvel.claude-code.pkg", "com.orbelcast.korvel.codex.pkg", "com.orbelcast.korvel.pkg"]
NOBODY = 65534

# The stubs find the scratch system root from their own place in it and
# keep their settings and log under <root>/stub.
STUB_HEAD = '#!/bin/sh\nroot=$(cd "$(dirname "$0")/../.." && pwd)\nstub="$root/stub"\n'
STUBS = {
    "usr/bin/stat": '[ "$*" = "-f %Su /dev/console" ] && [ -f "$stub/console" ] && exec cat "$stub/console"\n'
                    'exit 1\n',
    "usr/bin/dscl": 'user=${3#/Users/}\n'
                    '[ "$1 $2 $4" = ". -read NFSHomeDirectory" ] && [ -f "$stub/homes/$user" ] || exit 56\n'
                    'printf "NFSHomeDirectory: %s\\n" "$(cat "$stub/homes/$user")"\n',
    "usr/sbin/pkgutil": 'receipt="$stub/receipts/$2"\n[ -f "$receipt" ] || exit 1\n'
                        'case "$1" in\n'
                        '  --files) exec cat "$receipt" ;;\n'
                        '  --forget)\n'
                        '    if [ -e "$root/var/db/com.orbelcast.korvel.uninstall.json" ]; then e=evidence; '
                        'else e=no-evidence; fi\n'
                        '    echo "forget $2 $e" >> "$stub/log"; rm "$receipt" ;;\n'
                        '  *) exit 1 ;;\n'
                        'esac\n',
    "usr/bin/sudo": 'printf "%s\\n" "$@" > "$stub/sudo.args"\necho sudo >> "$stub/log"\n'
                    '[ "$1 $2" = "-H -u" ] || exit 1\nshift 3\nexec /usr/bin/env -u KORVEL_HOME "$@"\n',
    "usr/bin/env": 'exec /usr/bin/env "$@"\n',
}


@pytest.fixture
def home(base):
    h = base / "home"
    h.mkdir()
    return h


@pytest.fixture
def sysroot(base):
    root = base / "sysroot"
    for rel, body in STUBS.items():
        tool = root / rel
        tool.parent.mkdir(parents=True, exist_ok=True)
        tool.write_text(STUB_HEAD + body)
        tool.chmod(0o755)
    (root / "stub" / "homes").mkdir(parents=True)
    (root / "stub" / "receipts").mkdir()
    for d in (root, *root.rglob("*")):
        if d.is_dir():
            d.chmod(0o755)
    return root


@pytest.fixture
def run(env, home):
    def go(*args, extra=None, as_nobody=False):
        e = dict(env, **(extra or {}))
        e = {k: v for k, v in e.items() if v is not None}
        cmd = [str(BINARY), *args]
        if as_nobody:
            cmd = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", *cmd]
        return subprocess.run(cmd, env=e, cwd=str(home), capture_output=True, text=True, timeout=120)
    return go


def put(path: Path, text: str):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def snapshot(top: Path):
    out = {}
    for p in sorted(top.rglob("*")):
        out[str(p.relative_to(top))] = (p.read_bytes() if p.is_file() and not p.is_symlink()
                                        else os.readlink(p) if p.is_symlink() else None)
    return out


FOREIGN_STOP = {"hooks": [{"command": "notify-send done", "type": "command"}]}
AUTHORIZE = {"hooks": [{"command": "/opt/korvel hook-authorize codex", "type": "command"}],
             "matcher": "Bash"}
OTHER_SERVER = {"command": "other-mcp", "env": {"API_KEY": "sk-other-secret"}}


def seed_claude(home: Path):
    settings = {"hooks": {"Stop": [FOREIGN_STOP], "PermissionRequest": [AUTHORIZE]}, "model": "opus",
                "env": {"ANTHROPIC_API_KEY": "sk-ant-fake"}}
    claude_json = {"mcpServers": {"other": {"type": "stdio", **OTHER_SERVER}}, "numStartups": 3}
    put(home / ".claude" / "settings.json", json.dumps(settings))
    put(home / ".claude.json", json.dumps(claude_json))
    return settings, claude_json


CONFIG = 'model = "o3"\n\n[mcp_servers.other]\ncommand = "other-mcp"\nenv = { API_KEY = "sk-other-secret" }\n'


def seed_codex(home: Path):
    hooks = {"hooks": {"Stop": [FOREIGN_STOP]}}
    put(home / ".codex" / "hooks.json", json.dumps(hooks))
    put(home / ".codex" / "config.toml", CONFIG)
    return hooks


def install(run, *clients):
    for client in clients:
        r = run("install", client)
        assert r.returncode == 0, r


def test_claude_code_goes_and_everything_else_stays(run, home):
    settings, claude_json = seed_claude(home)
    install(run, "claude-code")

    r = run("uninstall", "claude-code")
    assert r.returncode == 0, r
    state = home / ".korvel"
    assert r.stdout == (
        "removed Korvel hooks and the mirror permission in %s\n"
        "removed MCP server `korvel` in %s\n"
        "removed skill %s\n"
        "Local state stays (credentials, join records, logs, mirror under %s); "
        "`korvel uninstall claude-code --purge-local` removes it too.\n"
        % (home / ".claude" / "settings.json", home / ".claude.json", home / ".claude" / "skills" / "korvel", state))
    after = json.loads((home / ".claude" / "settings.json").read_text())
    # Only the mirror's element goes; the list the install made stays.
    assert after.pop("permissions") == {"additionalDirectories": []}
    assert after == settings
    assert json.loads((home / ".claude.json").read_text()) == claude_json
    assert not (home / ".claude" / "skills" / "korvel").exists()
    assert json.loads((state / "integration.json").read_text())["claude-code"]["state"] == "removed"

    again = run("uninstall", "claude-code")
    assert again.returncode == 0, again
    assert again.stdout.startswith("Nothing of Korvel's was installed for claude-code.\nLocal state stays (")


def test_codex_goes_with_the_sub_tables_and_not_through_a_link(run, home, base):
    hooks = seed_codex(home)
    install(run, "codex")
    config = home / ".codex" / "config.toml"
    config.write_text(config.read_text() + '\n[mcp_servers.korvel.env]\nTOKEN = "user-added"\n')
    outside = base / "outside"
    put(outside / "keep.txt", "not korvel's")
    skill = home / ".agents" / "skills" / "korvel"
    (skill / "linked").symlink_to(outside)

    r = run("uninstall", "codex")
    assert r.returncode == 0, r
    assert r.stdout.splitlines()[:3] == [
        "removed Korvel hooks in %s" % (home / ".codex" / "hooks.json"),
        "removed MCP server table [mcp_servers.korvel] in %s" % config,
        "removed skill %s" % skill,
    ]
    assert tomllib.loads(config.read_text()) == tomllib.loads(CONFIG)
    assert json.loads((home / ".codex" / "hooks.json").read_text()) == hooks
    assert not skill.exists()
    assert (outside / "keep.txt").read_text() == "not korvel's"


def test_config_that_cannot_be_taken_apart_is_refused(run, home):
    install(run, "codex")
    config = home / ".codex" / "config.toml"
    # A dotted key under the table's own header survives the line edit.
    text = config.read_text() + '\n[mcp_servers]\nkorvel.env = { A = "1" }\n'
    config.write_text(text)
    r = run("uninstall", "codex")
    assert r.returncode == 1, r
    assert "re-run `korvel uninstall codex`." in r.stderr
    assert config.read_text() == text


def test_a_codex_config_korvel_cannot_read_stops_the_uninstall(run, home):
    install(run, "codex")
    for p in (home, *home.rglob("*")):
        os.chown(p, NOBODY, NOBODY)
    config = home / ".codex" / "config.toml"
    text = config.read_text()
    assert "[mcp_servers.korvel]" in text
    config.chmod(0)
    integration = home / ".korvel" / "integration.json"
    recorded = integration.read_text()
    r = run("uninstall", "codex", as_nobody=True)
    assert r.returncode == 1, r
    assert r.stderr.startswith("korvel: %s: " % config), r
    assert "Nothing of Korvel's" not in r.stdout and "removed" not in r.stdout, r
    assert config.read_text() == text
    assert integration.read_text() == recorded


def populate_state(state: Path):
    put(state / "log" / "cli.jsonl", "{}\n")
    put(state / "sessions" / "claude-code-s1.json", "{}")
    put(state / "mirror" / "c1" / "channel.json", "{}")
    put(state / "config.json", "{}")


@pytest.mark.parametrize("where", ["home", "git", "unrecognised"])
def test_purge_refuses_what_is_not_a_state_home(run, home, base, where):
    install(run, "claude-code")
    target = {"home": home, "git": base / "repo", "unrecognised": base / "elsewhere"}[where]
    put(target / "work.txt", "precious")
    if where == "git":
        (target / ".git").mkdir()
    before_home, before_target = snapshot(home), snapshot(target)

    r = run("uninstall", "claude-code", "--purge-local", extra={"KORVEL_HOME": str(target)})
    assert r.returncode == 1, r
    reason = {"home": "the state home must not be the target user home or its ancestor",
              "git": "a repository is never a Korvel reset target",
              "unrecognised": "external state home has no recognized Korvel lifecycle, credentials or integration "
                              "record; refusing an unclassified directory"}[where]
    assert r.stderr == "korvel: refusing to purge %s: %s; nothing was removed.\n" % (target, reason)
    assert r.stdout == ""
    # Admission and the invocation record may add their files; nothing went.
    for top, before in ((home, before_home), (target, before_target)):
        after = snapshot(top)
        assert {k: after.get(k) for k in before} == before


def test_purge_of_the_default_state_home(run, home, env):
    install(run, "claude-code")
    state = home / ".korvel"
    populate_state(state)
    r = run("uninstall", "claude-code", "--purge-local", extra={"KORVEL_HOME": None})
    assert r.returncode == 0, r
    lines = r.stdout.splitlines()
    assert lines[-1] == ("removed local state %s (credentials, join records, logs, mirror; the lifecycle authority "
                         "and lock files stay)" % state)
    assert "Local state stays" not in r.stdout
    # sync.lock is the lock file the purge itself held.
    assert sorted(p.name for p in state.iterdir()) in (["lifecycle", "locks"], ["lifecycle", "locks", "sync.lock"])
    assert not (home / ".claude" / "skills" / "korvel").exists()


def stage_product(sysroot: Path, home: Path, base: Path, tool_is_link=False):
    """The console user with a home, an installed app and tool, the managed
    hooks and all three receipts."""
    (sysroot / "stub" / "console").write_text("alice\n")
    (sysroot / "stub" / "homes" / "alice").write_text(str(home))
    app = sysroot / "Applications" / "Korvel.app"
    put(app / "Contents" / "Info.plist", "<plist/>")
    outside = base / "app-link-target"
    put(outside / "data.txt", "someone else's")
    (app / "Contents" / "shared").symlink_to(outside)
    tool = sysroot / "usr" / "local" / "bin" / "korvel"
    tool.parent.mkdir(parents=True, exist_ok=True)
    if tool_is_link:
        tool.symlink_to(BINARY)
    else:
        shutil.copy2(BINARY, tool)
    put(sysroot / "etc" / "codex" / "requirements.toml", MANAGED_HEADER + "\n[hooks]\n")
    for rid in RECEIPTS:
        listed = "Applications/Korvel.app\nApplications/Korvel.app/Contents\nusr/local/bin/korvel\n" \
            if rid == RECEIPTS[-1] else "etc/codex/requirements.toml\n"
        (sysroot / "stub" / "receipts" / rid).write_text(listed)
    for d in (sysroot, *sysroot.rglob("*")):
        if d.is_dir() and not d.is_symlink():
            d.chmod(0o755)
    return app, tool, outside


def test_dry_run_as_an_ordinary_user(run, home, sysroot, base):
    app, tool, _ = stage_product(sysroot, home, base)
    before = snapshot(sysroot), snapshot(home)
    r = run("uninstall", "--all", "--dry-run", as_nobody=True)
    assert r.returncode == 0, r
    assert r.stdout == (
        "DRY RUN — nothing removed and nothing recorded. `korvel uninstall --all` would:\n\n"
        "target user: alice (the console user), home %s\n"
        "  as alice: record the removal once, remove Korvel's Claude Code and Codex integrations "
        "(%s stays; --purge-local removes it too)\n"
        "  remove the managed Codex hooks %s\n"
        "  record the removal evidence (%s, %s verified by the receipt), before any receipt is forgotten\n"
        "  remove %s\n"
        "  forget the package receipt com.orbelcast.korvel.claude-code.pkg\n"
        "  forget the package receipt com.orbelcast.korvel.codex.pkg\n"
        "  forget the package receipt com.orbelcast.korvel.pkg\n"
        "  remove %s\n"
        "  forget the removal evidence, last\n"
        "\nRun it as an administrator: `sudo korvel uninstall --all`.\n"
        % (home, home / ".korvel", sysroot / "etc/codex/requirements.toml", app, tool, app, tool))
    assert (snapshot(sysroot), snapshot(home)) == before

    real = run("uninstall", "--all", as_nobody=True)
    assert real.returncode == 1
    assert real.stderr.startswith("korvel: Product uninstall removes files under /usr/local/bin, /Applications and "
                                  "/etc/codex and needs an administrator")
    named = run("uninstall", "--all", "--user", "root")
    assert named.returncode == 1
    assert named.stderr == "korvel: 'root' is not a desktop user whose Korvel integrations can be removed.\n"
    assert (snapshot(sysroot), snapshot(home)) == before


def test_no_console_user_and_no_home(run, home, sysroot):
    r = run("uninstall", "--all", "--dry-run")
    assert r.returncode == 1
    assert r.stderr.startswith("korvel: No desktop user is logged in at the console.")
    r = run("uninstall", "--all", "--dry-run", "--user", "bob")
    assert r.stderr == "korvel: Cannot resolve the home directory of 'bob'; nothing was removed.\n"


def test_product_removal_as_root(run, home, sysroot, base, env):
    app, tool, outside = stage_product(sysroot, home, base)
    seed_claude(home)
    seed_codex(home)
    user_env = {"KORVEL_HOME": None}
    install(lambda *a: run(*a, extra=user_env), "claude-code", "codex")
    evidence = sysroot / EVIDENCE

    r = run("uninstall", "--all")
    assert r.returncode == 0, r
    args = (sysroot / "stub" / "sudo.args").read_text().splitlines()
    assert args == ["-H", "-u", "alice", str(sysroot / "usr/bin/env"), "HOME=%s" % home, "USER=alice",
                    "LOGNAME=alice", str(BINARY), "uninstall", "--all", "--as-target-user"]
    out = r.stdout.splitlines()
    assert out[0] == "target user: alice (the console user), home %s" % home
    managed = out.index("removed managed hooks %s" % (sysroot / "etc/codex/requirements.toml"))
    assert out.index("removed skill %s" % (home / ".agents" / "skills" / "korvel")) < managed
    assert out[managed + 1:] == [
        "recorded the removal evidence %s" % evidence,
        "removed %s" % app,
        *("forgot the package receipt %s" % rid for rid in RECEIPTS),
        "removed %s" % tool,
        "forgot the removal evidence %s" % evidence,
        "Korvel is removed. A Korvel doorway that is still running ends when its client restarts it: restart the "
        "Codex (ChatGPT) app and reopen Claude Code sessions. None was stopped.",
    ]
    assert (sysroot / "stub" / "log").read_text().splitlines() == [
        "sudo", *("forget %s evidence" % rid for rid in RECEIPTS)]
    assert not app.exists() and not tool.exists() and not evidence.exists()
    assert (outside / "data.txt").read_text() == "someone else's"
    assert not (sysroot / "etc/codex/requirements.toml").exists()
    assert json.loads((home / ".codex" / "hooks.json").read_text()) == {"hooks": {"Stop": [FOREIGN_STOP]}}

    again = run("uninstall", "--all")
    assert again.returncode == 0, again
    assert "Nothing of Korvel's was installed for claude-code or codex." in again.stdout
    assert again.stdout.endswith("None was stopped.\n")


def test_evidence_alone_finishes_an_interrupted_removal(run, home, sysroot, base):
    app, tool, _ = stage_product(sysroot, home, base)
    for rid in RECEIPTS:
        (sysroot / "stub" / "receipts" / rid).unlink()
    put(sysroot / EVIDENCE, json.dumps({"files": [str(app), str(tool)], "recorded_unix": 1.5}))
    r = run("uninstall", "--all")
    assert r.returncode == 0, r
    assert "recorded the removal evidence" not in r.stdout
    assert "forgot the removal evidence %s\n" % (sysroot / EVIDENCE) in r.stdout
    assert not app.exists() and not tool.exists() and not (sysroot / EVIDENCE).exists()


def test_a_linked_tool_stays_with_the_evidence(run, home, sysroot, base):
    app, tool, _ = stage_product(sysroot, home, base, tool_is_link=True)
    r = run("uninstall", "--all")
    assert r.returncode == 1
    assert r.stderr == (
        "korvel: Korvel is not fully removed: %s (it is a symbolic link, not the file the package installed) "
        "stays. A Korvel doorway that is still running ends when its client restarts it; none was stopped.\n" % tool)
    assert "note: %s stays: it is a symbolic link, not the file the package installed\n" % tool in r.stdout
    assert not app.exists() and tool.is_symlink() and BINARY.exists()
    assert json.loads((sysroot / EVIDENCE).read_text())["files"] == [str(app)]
    assert stat.S_IMODE((sysroot / EVIDENCE).stat().st_mode) == 0o644


def test_managed_hooks_an_ordinary_user_cannot_delete_are_a_note(run, home, sysroot):
    managed = sysroot / "etc" / "codex" / "requirements.toml"
    put(managed, MANAGED_HEADER + "\n")
    managed.parent.chmod(0o755)
    managed.chmod(0o644)
    put(home / ".agents" / "skills" / "korvel" / "SKILL.md", "skill")
    for p in (home, *home.rglob("*")):
        os.chown(p, NOBODY, NOBODY)
    r = run("uninstall", "codex", as_nobody=True)
    assert r.returncode == 0, r
    lines = r.stdout.splitlines()
    assert lines[0].startswith("note: the managed Codex hooks in %s stay (" % managed)
    assert lines[0].endswith("); remove that file as an administrator to finish (its first line is Korvel's marker).")
    assert lines[1] == "removed skill %s" % (home / ".agents" / "skills" / "korvel")
    assert managed.exists()
