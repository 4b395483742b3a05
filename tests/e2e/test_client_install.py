"""`korvel install` and `korvel install-managed-codex-hook` against scratch
homes and a scratch system root: korvel edits only its own entries, refuses
files it cannot understand, and writes the managed requirements only where
nobody but root can change them."""

import json
import os
import shlex
import shutil
import stat
import subprocess
import tomllib
from pathlib import Path

import pytest

from conftest import korvel_binary

BINARY = korvel_binary().resolve()
GOLDEN = Path(__file__).parent / "data" / "codex_config"
MANAGED_HEADER = "# Managed by the Korvel macOS package. Reinstall Korvel to update."
OTHERS_NOTE = "(other entries of this file are kept and not shown)"


@pytest.fixture
def env(tmp_path):
    home = tmp_path / "home"
    root = tmp_path / "sysroot"
    home.mkdir()
    root.mkdir()
    e = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
    e.update(HOME=str(home), KORVEL_HOME=str(home / ".korvel"), KORVEL_TEST_SYSTEM_ROOT=str(root))
    return e


@pytest.fixture
def home(env):
    return Path(env["HOME"])


@pytest.fixture
def sysroot(env):
    return Path(env["KORVEL_TEST_SYSTEM_ROOT"])


@pytest.fixture
def run(env, home):
    def go(*args, binary=BINARY, umask=None):
        return subprocess.run([str(binary), *args], env=env, cwd=str(home), capture_output=True, text=True,
                              timeout=60, preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    return go


def snapshot(top: Path):
    """Every file under top with its bytes, and every directory."""
    out = {}
    for p in sorted(top.rglob("*")):
        out[str(p.relative_to(top))] = p.read_bytes() if p.is_file() and not p.is_symlink() else None
    return out


def put(path: Path, text: str):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def hook_commands(document):
    return [item["command"] for groups in document.get("hooks", {}).values() for group in groups
            for item in group["hooks"]]


def test_claude_code_keeps_everything_that_is_not_korvels(run, home):
    settings = home / ".claude" / "settings.json"
    claude_json = home / ".claude.json"
    foreign = {"hooks": [{"command": "guard --strict", "type": "command"}], "matcher": "Bash"}
    put(settings, json.dumps({"zeta": [3, 1.5, None], "hooks": {"PreToolUse": [foreign]},
                              "env": {"ANTHROPIC_API_KEY": "sk-ant-fake-token"}, "alpha": {"b": 1, "a": True}}))
    put(claude_json, json.dumps({"mcpServers": {"other": {"type": "http", "url": "https://mcp.example",
                                                          "headers": {"Authorization": "Bearer other-secret"}}},
                                 "numStartups": 7}))
    before = snapshot(home)

    dry = run("install", "claude-code", "--dry-run")
    assert dry.returncode == 0, dry
    for secret in ("sk-ant-fake-token", "other-secret", "mcp.example", "guard --strict"):
        assert secret not in dry.stdout
    assert dry.stdout.count(OTHERS_NOTE) == 2
    assert snapshot(home) == before

    for _ in range(2):
        r = run("install", "claude-code")
        assert r.returncode == 0, r
    after = json.loads(settings.read_text())
    exe = str(BINARY)
    assert after["hooks"]["PreToolUse"][0] == foreign
    assert [g.get("matcher") for g in after["hooks"]["PreToolUse"]] == ["Bash", "Bash", "mcp__korvel__.*"]
    for event in ("Stop", "StopFailure", "SessionEnd"):
        assert after["hooks"][event] == [{"hooks": [{"command": exe + " hook-sync claude-code", "timeout": 10,
                                                     "type": "command"}]}]
    assert sum(" hook-" in c for c in hook_commands(after)) == 5
    assert after["permissions"] == {"additionalDirectories": [str(home / ".korvel" / "mirror")]}
    for key in ("zeta", "env", "alpha"):
        assert after[key] == json.loads(before[".claude/settings.json"])[key]
    assert list(after) == sorted(after)

    mcp = json.loads(claude_json.read_text())
    assert mcp["mcpServers"]["korvel"] == {"alwaysLoad": True, "args": ["mcp", "--label", "claude-code"],
                                           "command": exe, "type": "stdio"}
    assert mcp["mcpServers"]["other"] == json.loads(before[".claude.json"])["mcpServers"]["other"]
    assert mcp["numStartups"] == 7
    assert stat.S_IMODE(claude_json.stat().st_mode) == 0o644  # an existing file keeps its mode
    record = json.loads((home / ".korvel" / "integration.json").read_text())
    assert record["claude-code"]["state"] == "integrated"
    assert (home / ".korvel" / "mirror").is_dir()
    assert r.stdout.startswith("created %s\nwrote %s\nwrote %s\nwrote %s\nClaude Code setup:\n" % (
        home / ".korvel" / "mirror", settings, claude_json, home / ".claude" / "skills" / "korvel" / "SKILL.md"))


def test_codex_twice_edits_only_its_table(run, home):
    config = home / ".codex" / "config.toml"
    hooks = home / ".codex" / "hooks.json"
    other = '[mcp_servers.other]\ncommand = "other-mcp"\nenv = { API_KEY = "sk-other-secret" }\n'
    put(config, 'model = "o3"\n\n' + other)
    foreign = {"hooks": [{"command": "notify-send done", "type": "command"}]}
    put(hooks, json.dumps({"hooks": {"Stop": [foreign]}}))

    first = run("install", "codex")
    assert first.returncode == 0, first
    text = config.read_text()
    mtime = config.stat().st_mtime_ns
    second = run("install", "codex")
    assert second.returncode == 0, second
    assert "wrote %s\n" % config in first.stdout
    assert "wrote %s\n" % config not in second.stdout
    assert config.read_text() == text and config.stat().st_mtime_ns == mtime

    doc = tomllib.loads(text)
    assert doc["model"] == "o3"
    assert doc["mcp_servers"]["other"] == {"command": "other-mcp", "env": {"API_KEY": "sk-other-secret"}}
    assert doc["mcp_servers"]["korvel"] == {"command": str(BINARY), "args": ["mcp", "--label", "codex"]}
    assert stat.S_IMODE(config.stat().st_mode) == 0o644

    after = json.loads(hooks.read_text())
    assert after["hooks"]["Stop"][0] == foreign
    assert len(after["hooks"]["Stop"]) == 2
    assert sum(" hook-" in c for c in hook_commands(after)) == 4
    skill = (home / ".agents" / "skills" / "korvel" / "SKILL.md").read_text()
    assert "{{KORVEL_EXE}}" not in skill and str(BINARY) + " status" in skill


@pytest.mark.parametrize("name", sorted(p.name[:-len(".in.toml")] for p in GOLDEN.glob("*.in.toml")))
def test_codex_config_golden(run, home, name):
    config = home / ".codex" / "config.toml"
    config.parent.mkdir(parents=True)
    config.write_bytes((GOLDEN / (name + ".in.toml")).read_bytes())
    r = run("install", "codex")
    assert r.returncode == 0, r
    expected = (GOLDEN / (name + ".out.toml")).read_text().replace("{{EXE}}", json.dumps(str(BINARY)))
    assert config.read_bytes() == expected.encode()
    tomllib.loads(expected)


@pytest.mark.parametrize("client,path,text", [
    ("codex", ".codex/config.toml", '[mcp_servers."korvel"]\ncommand = "/elsewhere"\n'),
    ("codex", ".codex/config.toml", "model = [\n"),
    ("codex", ".codex/config.toml", 'mcp_servers = { korvel = { command = "x" } }\n'),
    ("claude-code", ".claude/settings.json", '{"hooks": []}'),
    ("claude-code", ".claude/settings.json", ""),
    ("claude-code", ".claude.json", '{"mcpServers": {"a": 1}, "n": 123456789012345678901234567890}'),
])
def test_a_file_korvel_cannot_understand_stops_everything(run, home, client, path, text):
    put(home / path, text)
    put(home / ".codex" / "hooks.json", "{}")
    before = snapshot(home)
    r = run("install", client)
    assert r.returncode == 1, r
    assert r.stdout == ""
    assert r.stderr.startswith("korvel: ") and " %s " % (home / path) in r.stderr
    assert r.stderr.endswith("re-run `korvel install`.\n")
    assert {k: v for k, v in snapshot(home).items() if not k.startswith(".korvel")} == before
    assert not (home / ".korvel" / "integration.json").exists()
    assert not (home / ".korvel" / "mirror").exists()


def test_hooks_call_an_executable_whose_path_has_a_space(tmp_path, run, home):
    tools = tmp_path / "my tools"
    tools.mkdir()
    exe = tools / "korvel"
    shutil.copy2(BINARY, exe)
    for client in ("claude-code", "codex"):
        r = run("install", client, binary=exe)
        assert r.returncode == 0, r
    commands = (hook_commands(json.loads((home / ".claude" / "settings.json").read_text())) +
                hook_commands(json.loads((home / ".codex" / "hooks.json").read_text())))
    assert len(commands) == 9
    for command in commands:
        words = shlex.split(command)
        assert words[0] == str(exe) and words[1] in ("hook-rewrite", "hook-sync") and len(words) == 3
    assert json.loads((home / ".claude.json").read_text())["mcpServers"]["korvel"]["command"] == str(exe)
    toml = tomllib.loads((home / ".codex" / "config.toml").read_text())
    assert toml["mcp_servers"]["korvel"]["command"] == str(exe)


def package_cli(sysroot: Path, target: Path):
    cli = sysroot / "usr" / "local" / "bin" / "korvel"
    cli.parent.mkdir(parents=True, exist_ok=True)
    cli.symlink_to(target)
    return cli


def test_managed_hook_from_the_package_cli(run, sysroot):
    cli = package_cli(sysroot, BINARY)
    r = run("install-managed-codex-hook", binary=cli, umask=0)
    requirements = sysroot / "etc" / "codex" / "requirements.toml"
    assert r.returncode == 0, r
    assert r.stdout == "wrote %s\n" % requirements
    text = requirements.read_text()
    lines = text.split("\n")
    assert len(lines) == 57 and lines[-1] == "" and lines[0] == MANAGED_HEADER and lines[-2] == "timeout = 3"
    assert stat.S_IMODE((sysroot / "etc" / "codex").stat().st_mode) == 0o755
    assert stat.S_IMODE(requirements.stat().st_mode) == 0o644
    doc = tomllib.loads(text)
    exe = str(BINARY)
    assert doc["features"] == {"hooks": True}
    assert doc["hooks"]["managed_dir"] == str(BINARY.parent)
    pre = doc["hooks"]["PreToolUse"]
    assert [g["matcher"] for g in pre] == ["^Bash$", "^mcp__korvel__"]
    assert all(g["hooks"] == [{"type": "command", "command": exe + " hook-rewrite codex"}] for g in pre)
    assert doc["hooks"]["PermissionRequest"] == [
        {"matcher": "^Bash$", "hooks": [{"type": "command", "command": exe + " hook-authorize codex"}]}]
    assert doc["hooks"]["Stop"] == [{"hooks": [{"type": "command", "command": exe + " hook-sync codex",
                                                "timeout": 30}]}]
    assert doc["hooks"]["SessionEnd"][0]["hooks"][0]["timeout"] == 3
    # a second run replaces korvel's own file
    assert run("install-managed-codex-hook", binary=cli).returncode == 0
    assert requirements.read_text() == text


def test_managed_hook_refusals_write_nothing(tmp_path, run, sysroot):
    etc_codex = sysroot / "etc" / "codex"
    requirements = etc_codex / "requirements.toml"

    r = run("install-managed-codex-hook")
    assert r.returncode == 1
    assert r.stderr == ("korvel: The package CLI is unavailable at %s/usr/local/bin/korvel: No such file or "
                        "directory (os error 2)\n" % sysroot)

    other = tmp_path / "other-korvel"
    other.write_text("#!/bin/sh\n")
    cli = package_cli(sysroot, other)
    r = run("install-managed-codex-hook")
    assert r.returncode == 1
    assert r.stderr == ("korvel: The managed Codex hook may only be installed by the signed macOS package's "
                        "/usr/local/bin/korvel binary.\n")
    assert not (sysroot / "etc").exists()
    cli.unlink()
    cli.symlink_to(BINARY)

    put(requirements, "[features]\nhooks = false\n")
    r = run("install-managed-codex-hook", binary=cli)
    assert r.returncode == 1
    assert r.stderr.startswith("korvel: %s already contains administrator-managed Codex requirements." % requirements)
    assert requirements.read_text() == "[features]\nhooks = false\n"

    requirements.unlink()
    etc_codex.chmod(0o777)
    r = run("install-managed-codex-hook", binary=cli)
    assert r.returncode == 1
    assert r.stderr == ("korvel: %s is not a directory of root's that only root can write into; korvel will not "
                        "write the managed Codex requirements there.\n" % etc_codex)
    assert list(etc_codex.iterdir()) == []

    etc_codex.rmdir()
    (tmp_path / "planted").mkdir()
    etc_codex.symlink_to(tmp_path / "planted")
    r = run("install-managed-codex-hook", binary=cli)
    assert r.returncode == 1 and "is not a directory of root's" in r.stderr
    assert list((tmp_path / "planted").iterdir()) == []
    etc_codex.unlink()

    writable = tmp_path / "opt" / "korvel"
    writable.parent.mkdir()
    shutil.copy2(BINARY, writable)
    writable.chmod(0o775)
    cli.unlink()
    cli.symlink_to(writable)
    r = run("install-managed-codex-hook", binary=cli)
    assert r.returncode == 1
    assert r.stderr == ("korvel: %s is not owned by root or can be changed by others; the managed Codex hook only "
                        "names an executable that only root can change.\n" % writable)
    assert not etc_codex.exists()


def test_managed_form_of_install_creates_no_hooks_json(run, home, sysroot):
    r = run("install", "codex", "--managed-hook")
    assert r.returncode == 0, r
    assert not (home / ".codex" / "hooks.json").exists()
    assert "Managed hooks:" in r.stdout
    assert (home / ".codex" / "config.toml").exists()
    refused = run("install", "claude-code", "--managed-hook")
    assert refused.returncode == 1
    assert refused.stderr == "korvel: --managed-hook is only valid for the Codex package integration.\n"



def test_install_sweeps_the_registry_and_notes_the_doorways_on_another_build(tmp_path, run, env, home):
    from doorway_processes import Doorway, copy_binary, image_path, ps_lstart, registration_path

    state_home = Path(env["KORVEL_HOME"])
    old = copy_binary(tmp_path / "old", extra=b"\0another build")
    refreshing = Doorway(old, env, "--label", "claude-code")
    waiting = Doorway(old, env, "--label", "claude-code")
    try:
        refreshing.ask("ping")
        waiting.ask("ping")
        # A build without image records cannot refresh itself.
        image_path(state_home, waiting.pid).unlink()
        gone = registration_path(state_home, 4000000)
        gone.write_text(registration_path(state_home, waiting.pid).read_text().replace(str(waiting.pid), "4000000"))

        proc = run("install", "claude-code")
        assert proc.returncode == 0, proc.stderr
        lines = proc.stdout.splitlines()
        assert not gone.exists()
        assert registration_path(state_home, refreshing.pid).exists()
        assert (f"note: 1 Korvel doorway(s) refresh themselves to this build at their next idle moment, no restart "
                f"needed (pid {refreshing.pid})") in lines
        keep = [i for i, line in enumerate(lines) if line.startswith("note: ") and "keep running what they were "
                "started from until their client restarts them:" in line]
        assert len(keep) == 1 and keep[0] > lines.index(next(l for l in lines if "refresh themselves" in l))
        assert (f"  claude-code, pid {waiting.pid}, started {ps_lstart(waiting.pid)} UTC: runs another build "
                f"({old}), one that cannot refresh itself; reopen the Claude Code session it serves (once: the "
                f"doorway that replaces it refreshes itself after later upgrades)") in lines[keep[0] + 1:]
    finally:
        refreshing.stop()
        waiting.stop()
