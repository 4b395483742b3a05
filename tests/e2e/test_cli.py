"""Command-line behaviour of the korvel binary: help, version, refusals,
admission and the invocation record."""

import json
import os
import subprocess
from pathlib import Path

import pytest

BINARY = os.environ.get("KORVEL_BINARY", "build/korvel")

VISIBLE = [
    "reset-local", "login", "logout", "whoami", "workspace", "channel", "invite", "accept", "join",
    "leave", "session", "sync", "status", "open", "install", "uninstall", "mirror", "audit", "mcp",
    "engagement", "doctor",
]
HIDDEN = ["hook-rewrite", "hook-authorize", "hook-sync", "install-managed-codex-hook"]
RESET_REFUSAL = "local reset is in progress; admission remains closed until the operator reopens it"


@pytest.fixture
def run(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
    env["HOME"] = str(home)
    env["KORVEL_TEST_SYSTEM_ROOT"] = str(home)  # never the real /etc or /usr/local

    def go(*args, stdin=subprocess.DEVNULL):
        return subprocess.run([BINARY, *args], env=env, stdin=stdin, capture_output=True, timeout=60)

    return go


def cli_log(home: Path):
    path = home / ".korvel" / "log" / "cli.jsonl"
    if not path.exists():
        return []
    return [line for line in path.read_text().splitlines() if line]


def test_version(run, korvel_version):
    for flag in ("--version", "-V"):
        r = run(flag)
        assert r.returncode == 0
        assert r.stdout == ("korvel %s\n" % korvel_version).encode()


def test_root_help_lists_visible_commands_and_ends_with_quick_start(run):
    r = run("--help")
    assert r.returncode == 0
    out = r.stdout.decode()
    listed = [line.split()[0] for line in out.split("Commands:\n")[1].split("\n\n")[0].splitlines()]
    assert listed == VISIBLE + ["help"]
    for hidden in HIDDEN + ["--client <", "--session-id", "--session-file"]:
        assert hidden not in out
    assert "\n\nQUICK START:\n" in out
    assert out.endswith("Point at a local Supabase stack with KORVEL_SUPABASE_URL / KORVEL_ANON_KEY.\n")
    assert run("-h").stdout == r.stdout


@pytest.mark.parametrize("args", [[], ["workspace"], ["channel"], ["session"], ["mirror"]])
def test_bare_command_or_group_prints_help_on_stderr(run, args):
    r = run(*args)
    assert r.returncode == 2
    assert r.stdout == b""
    assert b"Usage: korvel" in r.stderr
    assert b"error:" not in r.stderr


@pytest.mark.parametrize(
    "args",
    [
        ["--client", "other", "status"],
        ["--client", "codex"],
        ["status", "--session-i", "x"],
        ["status", "--json", "--json"],
        ["--client", "codex", "status", "--client", "codex"],
        ["uninstall"],
        ["uninstall", "codex", "--all"],
        ["uninstall", "codex", "--dry-run"],
        ["install", "--client", "codex"],
        ["sync", "--delay", "1.5"],
        ["audit", "--limit", "18446744073709551616"],
        ["mcp", "--resume-fd", "2147483648"],
        ["workspace", "use"],
        ["workspace", "use", "x", "--none"],
        ["workspace", "create", "x", "-w", "y"],
        ["channel", "delete", "c", "--dry-run"],
        ["nosuch"],
    ],
)
def test_bad_command_lines_exit_2_without_record(run, home, args):
    r = run(*args)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.startswith(b"error: ")
    assert cli_log(home) == []


def test_non_utf8_text_value_is_refused(run):
    r = run("status", "--session-id", b"\xff".decode("utf-8", "surrogateescape"))
    assert r.returncode == 2


def test_hidden_commands_parse_and_have_help(run):
    r = run("hook-sync", "--help")
    assert r.returncode == 0
    assert r.stdout.startswith(b"Hook plumbing: read one lifecycle event")
    assert b"--min-interval-secs" not in r.stdout
    assert run("hook-sync", "claude-code").returncode != 2
    # A hook's help prints whatever global options stand before it.
    r = run("--client", "codex", "hook-rewrite", "--help")
    assert r.returncode == 0
    assert r.stdout.startswith(b"Hook plumbing: rewrite one PreToolUse event")


@pytest.mark.parametrize("args, says", [
    (["install"], "Which client to set up [possible values: claude-code, codex]\n"),
    (["accept"], "so hyphen values are allowed.\n"),
    (["session", "unlink"], "exists for more than one client. [possible values: claude-code, codex]\n"),
    (["uninstall"], "Remove the product: both integrations"),
    (["workspace", "storage"], "What the workspace store holds"),
    (["engagement"], "Show engagement counts:"),
    (["doctor"], "Read-only diagnostics for a support conversation: version"),
    (["hook-sync"], "Hook plumbing: read one lifecycle event"),
])
def test_help_describes_the_command_not_the_code(run, args, says):
    r = run(*args, "--help")
    assert r.returncode == 0
    out = r.stdout.decode()
    assert says in out, out
    for note in ("Field id", "(step", "Step 1", "step-9", "on purpose", "Named `"):
        assert note not in out, out


def test_incomplete_identity_fails_in_dispatch(run):
    r = run("--session-id", "S", "status")
    assert r.returncode == 1
    assert r.stderr.startswith(b"korvel: Incomplete session identity: --client, --session-id and --session-file")


def test_reset_marker_refuses_admission_without_record(run, home):
    lifecycle = home / ".korvel" / "lifecycle"
    lifecycle.mkdir(parents=True)
    (lifecycle / "reset.json").write_text("{}")
    r = run("whoami")
    assert r.returncode == 1
    assert r.stderr == ("korvel: " + RESET_REFUSAL + "\n").encode()
    # exempt commands run without admission and are not recorded either
    run("status")
    assert cli_log(home) == []


def test_admitted_command_is_recorded_in_key_order(run, home, korvel_version):
    r = run("whoami")
    lines = cli_log(home)
    assert len(lines) == 1
    record = json.loads(lines[0])
    assert list(record) == sorted(record)
    assert list(record) == ["command", "duration_ms", "exit_code", "identity", "os", "outcome", "ts", "version"]
    assert record["command"] == "whoami"
    assert record["exit_code"] == r.returncode
    assert record["identity"] is False
    assert record["os"] == "macos"
    assert record["version"] == korvel_version


@pytest.mark.parametrize(
    "args",
    [
        ["install-managed-codex-hook"],
        ["sync", "--dry-run"],
        ["install", "claude-code", "--dry-run"],
        ["workspace", "delete", "--confirm", "x", "--dry-run"],
        ["channel", "delete", "c", "--confirm", "c", "--dry-run"],
        ["uninstall", "--all", "--as-target-user", "--purge-local"],
    ],
)
def test_unrecorded_forms(run, home, args):
    run(*args)
    assert cli_log(home) == []


def test_background_sync_without_claim_exits_quietly(run, home):
    r = run("sync", "--background", "--delay", "5")
    assert r.returncode == 0
    assert r.stdout == b"" and r.stderr == b""
    assert cli_log(home) == []


def test_background_sync_with_claim_is_recorded_under_its_lifecycle(run, home):
    run("whoami")  # mints the home's lifecycle id
    lifecycle = json.loads((home / ".korvel" / "lifecycle" / "id.json").read_text())["id"]
    identity = ["--client", "codex", "--session-id", "s1", "--session-file", "/nonexistent"]
    r = run("sync", "--background", "--lifecycle", lifecycle, "--claimed-at", "1", *identity)
    lines = cli_log(home)
    assert len(lines) == 2
    record = json.loads(lines[1])
    assert record["command"] == "sync background"
    assert record["identity"] is True
    assert record["exit_code"] == r.returncode
    # a claim from another lifecycle is not recorded
    run("sync", "--background", "--lifecycle", "0" * 32, "--claimed-at", "1", *identity)
    assert len(cli_log(home)) == 2
