"""A running doorway replaces its own image when a newer build is installed
over its program (copied beside it and renamed into place, as installers
do): same pid, same pipes, same MCP session. Also the new image's refusals
of a handoff it cannot consume."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from doorway import BINARY, plant_joined_session, request
from doorway_processes import (IMAGE_KEYS, REGISTRATION_KEYS, Doorway, image_path, read_record, registration_path,
                               sha256_of, wait_for, wait_until_started_after)
from test_mcp_client import CLIENT, node_client

CONSUME_FAILED = "korvel: doorway refresh: the handoff could not be consumed after exec: "
UNSUPPORTED = ("not a Korvel with a handoff: the candidate's probe ended with status 3 and no accepted answer")
# A refresh copies, flushes and hashes the whole binary (a debug build is
# about 100 MB) and the probe hashes it again: a deadline for loaded machines.
REFRESH_DEADLINE = 60.0


@pytest.fixture
def state_home(korvel_env):
    return Path(korvel_env["KORVEL_HOME"])


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """<dir>/korvel for each doorway test, all copied at once, handed out
    once each doorway can tell its build (doorway_processes)."""
    root = tmp_path_factory.mktemp("installed")
    made = {}
    for name in ("sdk", "raw"):
        (root / name).mkdir()
        made[name] = root / name / "korvel"
        shutil.copyfile(BINARY, made[name])
        made[name].chmod(0o755)
    for program in made.values():
        wait_until_started_after(program)
    return made


def install(program: Path, data: bytes):
    """Copies the build beside the program, then renames it into place: the
    running file is never written to."""
    staged = program.with_name(".korvel.new")
    staged.write_bytes(data)
    staged.chmod(0o755)
    os.replace(staged, program)


def refresh_events(state_home):
    path = state_home / "log" / "doorway.jsonl"
    lines = [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []
    return [line for line in lines if line["event"] == "refresh"]


def states(state_home):
    return [e["state"] for e in refresh_events(state_home)]


def command_line(pid):
    return subprocess.run(["ps", "-o", "command=", "-p", str(pid)], capture_output=True, text=True).stdout.strip()


def test_a_new_build_takes_over_under_the_sdk_client(programs, korvel_env, state_home):
    node = node_client()
    plant_joined_session(state_home)
    program = programs["sdk"]
    old = sha256_of(program)
    driver = subprocess.Popen([node, str(CLIENT / "session.mjs"), str(program), str(state_home), "--label",
                               "claude-code"], cwd=str(CLIENT), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)

    def say(command):
        driver.stdin.write(command + "\n")
        driver.stdin.flush()
        return json.loads(driver.stdout.readline())

    try:
        pid = json.loads(driver.stdout.readline())["pid"]
        assert "isError" not in say("open")["open"]

        install(program, program.read_bytes() + b"\0")
        new = sha256_of(program)
        # The client stays idle: the doorway's idle upkeep notices the build.
        assert wait_for(lambda: states(state_home) == ["replacing", "resumed"], REFRESH_DEADLINE)
        events = refresh_events(state_home)
        assert [e["detail"] for e in events] == ["refresh 1 to build %s (version 0.9.4)" % new,
                                                 "refresh 1 complete, carried 0 bytes"]
        assert [e["pid"] for e in events] == [pid, pid]
        assert list(events[0]) == ["detail", "event", "pid", "state", "ts"]

        reg = read_record(registration_path(state_home, pid), REGISTRATION_KEYS)
        assert (reg["refresh_count"], reg["refreshed_from"], reg["build_id"]) == (1, old, new)
        assert (reg["label"], reg["executable"], reg["refresh"]) == ("claude-code", str(program), None)
        image = read_record(image_path(state_home, pid), IMAGE_KEYS)
        assert (image["state"], image["build_id"], image["previous_build"], image["refresh_count"],
                image["target_build"]) == ("running", new, old, 1, None)
        assert list((state_home / "lifecycle" / "staging").iterdir()) == []
        assert re.fullmatch(re.escape(str(program)) + r" mcp --label claude-code --resume-fd \d+", command_line(pid))

        # The same session goes on: no second initialize.
        opened = say("open")["open"]
        assert "isError" not in opened
        assert opened["structuredContent"]["current_session"]["session_id"] == "s1"
        assert say("ping") == {"ping": {}}
        ended = say("close")
        assert ended == {"exit": {"code": 0, "signal": None}, "stderr": ""}
        assert not registration_path(state_home, pid).exists()
    finally:
        driver.kill()
        driver.wait()


def test_carried_input_an_identical_build_and_a_refused_one(programs, korvel_env, state_home):
    program = programs["raw"]
    doorway = Doorway(program, korvel_env)
    try:
        doorway.initialize("Codex")  # labels the registration; no --label given
        original = program.read_bytes()

        # The same bytes under a new inode: adopted, nothing logged.
        install(program, original)
        doorway.ask("ping")
        doorway.ask("ping")
        assert refresh_events(state_home) == []
        assert read_record(registration_path(state_home, doorway.pid), REGISTRATION_KEYS)["refresh"] is None

        # Half a request buffered when the refresh happens travels with it.
        # It is buffered before the build is installed: an idle upkeep
        # between the install and the write would otherwise carry nothing.
        half = b'{"jsonrpc":"2.0","id":90,"method":"pi'
        doorway.proc.stdin.write(b'{"jsonrpc":"2.0","id":89,"method":"ping"}\n' + half)
        doorway.proc.stdin.flush()
        assert json.loads(doorway.proc.stdout.readline()) == {"id": 89, "jsonrpc": "2.0", "result": {}}
        install(program, original + b"\1")
        assert wait_for(lambda: "resumed" in states(state_home), REFRESH_DEADLINE)
        assert refresh_events(state_home)[-1]["detail"] == "refresh 1 complete, carried %d bytes" % len(half)
        doorway.proc.stdin.write(b'ng"}\n')
        doorway.proc.stdin.flush()
        assert doorway.proc.stdout.readline() == b'{"id":90,"jsonrpc":"2.0","result":{}}\n'
        assert re.fullmatch(re.escape(str(program)) + r" mcp --resume-fd \d+", command_line(doorway.pid))
        reg = read_record(registration_path(state_home, doorway.pid), REGISTRATION_KEYS)
        assert (reg["label"], reg["refresh_count"]) == ("codex", 1)

        # A program that is no build of ours: refused once, not tried again.
        install(program, b"#!/bin/sh\nexit 3\n")
        for _ in range(3):
            doorway.ask("ping")
        refused = [e for e in refresh_events(state_home) if e["state"] == "unsupported"]
        assert [e["detail"] for e in refused] == [UNSUPPORTED]
        reg = read_record(registration_path(state_home, doorway.pid), REGISTRATION_KEYS)
        assert (reg["refresh"]["state"], reg["refresh"]["reason"], reg["refresh"]["attempts"]) == (
            "unsupported", UNSUPPORTED, 1)
        assert list((state_home / "lifecycle" / "staging").iterdir()) == []
        assert doorway.close() == 0
    finally:
        doorway.stop()


def resume_with(korvel_env, document: bytes, stdin: bytes = b""):
    """korvel mcp --resume-fd N with document on descriptor N."""
    with tempfile.TemporaryFile() as handoff:
        handoff.write(document)
        handoff.flush()
        fd = handoff.fileno()
        return subprocess.run([str(BINARY), "mcp", "--resume-fd", str(fd)], input=stdin, env=korvel_env,
                              pass_fds=(fd,), capture_output=True, timeout=60)


def handoff(pending=b"", **changes):
    document = {"format": 1,
                "registration": {"pid": 77, "started": "Sat Dec 12 09:00:01 2026", "program": str(BINARY),
                                 "label": None, "label_explicit": False, "previous_build": "unknown",
                                 "refresh_count": 0, "binding": None},
                "connection": {"initialized": True, "protocol_version": "2025-06-18"},
                "image": {"build_id": "ab" * 32,
                          "source": {"dev": 1, "ino": 2, "size": 3, "ctime": 4, "ctime_nsec": 5}},
                "pending": base64.b64encode(pending).decode()}
    document.update(changes)
    return json.dumps(document).encode()


def test_a_new_image_that_cannot_consume_its_handoff_exits_70(korvel, korvel_env):
    r = korvel("mcp", "--resume-fd", "1", input="")
    assert (r.code, r.stdout) == (70, "")
    assert r.stderr == CONSUME_FAILED + "the resume descriptor is not a handoff\n"

    r = resume_with(korvel_env, handoff(format=2), request(1, "ping"))
    assert (r.returncode, r.stdout) == (70, b"")
    assert r.stderr.decode() == CONSUME_FAILED + "handoff format 2 is not the format this build accepts (1)\n"


def test_a_carried_request_is_answered_first(korvel_env):
    r = resume_with(korvel_env, handoff(request(1, "ping")), request(2, "ping"))
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode().splitlines() == ['{"id":1,"jsonrpc":"2.0","result":{}}',
                                              '{"id":2,"jsonrpc":"2.0","result":{}}']
