"""`korvel mcp` through the binary: raw JSON-RPC lines in, answer lines
out, compared whole."""

import fcntl
import hashlib
import json
import os
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import needed_module
from doorway import (BINARY, IDENTITY, call_open, compact, doorway_log, plant_joined_session, request, run_mcp,
                     served_maps)

SCHEMA = json.loads((Path(__file__).resolve().parents[1] / "unit" / "facts" / "data" /
                     "navigation_map.schema.json").read_text())
VERSIONS = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"]
REFUSAL = ("Korvel could not identify this session: the Korvel PreToolUse hook did not inject this call's host "
           "session identity (client + session_id). This happens when the Korvel integration is not installed for "
           "this client or the hook was not loaded (restart the client after `korvel install`). Korvel never "
           "guesses a session.")
PARSE_ERROR = '{"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"}'


@pytest.fixture
def state_home(korvel_env):
    return Path(korvel_env["KORVEL_HOME"])


def answers(korvel_env, data, *args):
    code, lines, err = run_mcp(korvel_env, data, *args)
    assert (code, err) == (0, "")
    for line in lines:
        assert line == compact(json.loads(line))
    return [json.loads(line) for line in lines]


def result(korvel_env, data):
    (answer,) = answers(korvel_env, data)
    return answer["result"]


@pytest.mark.parametrize("asked,negotiated", [
    *[({"protocolVersion": v}, v) for v in VERSIONS],
    ({"protocolVersion": "1.0"}, "2025-11-25"),
    ({"protocolVersion": 7}, "2025-11-25"),
    ({}, "2025-11-25"),
    (None, "2025-11-25"),
])
def test_initialize_negotiates_and_lists_the_tool(korvel_env, asked, negotiated):
    init, listed = answers(korvel_env, request(1, "initialize", asked) + request(2, "tools/list", {"cursor": "x"}))
    assert init["id"] == 1
    got = init["result"]
    assert list(got) == ["capabilities", "instructions", "protocolVersion", "serverInfo"]
    assert got["protocolVersion"] == negotiated
    assert got["capabilities"] == {"tools": {"listChanged": False}}
    assert got["serverInfo"] == {"name": "korvel", "title": "Korvel", "version": "0.9.4"}
    assert len(got["instructions"].encode()) == 1069 and got["instructions"].count("\u2014") == 2

    (tool,) = listed["result"]["tools"]
    assert list(listed["result"]) == ["tools"]
    assert tool["name"] == "open" and tool["title"] == "Open Korvel"
    assert len(tool["description"]) == 618
    assert tool["inputSchema"] == {"type": "object"}
    assert tool["outputSchema"] == SCHEMA
    assert tool["annotations"] == {"destructiveHint": False, "idempotentHint": True, "openWorldHint": False,
                                   "readOnlyHint": True, "title": "Open Korvel"}


def test_open_serves_the_map_and_logs_it(korvel_env, state_home):
    plant_joined_session(state_home)
    got = result(korvel_env, call_open(1, {**IDENTITY, "extra": [1]}))
    assert list(got) == ["content", "structuredContent"]
    (item,) = got["content"]
    assert list(item) == ["text", "type"] and item["type"] == "text"
    served = got["structuredContent"]
    assert json.loads(item["text"]) == served
    assert item["text"] == json.dumps(served, sort_keys=True, indent=2, ensure_ascii=False)
    assert served["current_session"]["session_id"] == "s1"
    (channel,) = served["joined_channels"]
    assert [s["id"] for s in channel["sessions"]] == ["p3", "p2", "p1"]
    jsonschema = needed_module("jsonschema", "python3-jsonschema")
    jsonschema.Draft202012Validator(SCHEMA).validate(served)

    (line,) = doorway_log(state_home)
    record = json.loads(line)
    assert list(record) == ["client", "event", "outcome", "session_id", "surface", "ts"]
    assert {k: v for k, v in record.items() if k != "ts"} == {
        "client": "claude-code", "event": "open", "outcome": "map", "session_id": "s1", "surface": "mcp"}
    assert isinstance(record["ts"], float) and record["ts"] > 0

    (summary,) = served_maps(state_home)
    assert (summary["surface"], summary["channels"], summary["sessions"]) == ("mcp", 1, 3)
    assert summary["channel_id"] == channel["id"]


NO_JOINS = ("This session (codex %s) has not joined any Korvel channel on this machine. Join one with `korvel join "
            "<channel>` first.")


@pytest.mark.parametrize("arguments,text", [
    (None, REFUSAL),
    ("null", REFUSAL),
    ({}, REFUSAL),
    ({"client": "Codex", "session_id": "s1"}, REFUSAL),
    ({"client": "claude_code", "session_id": "s1"}, REFUSAL),
    ({"client": "codex", "session_id": "a" * 129}, REFUSAL),
    ({"client": "codex", "session_id": 7}, REFUSAL),
    ({"client": "codex", "session_id": "a b"}, REFUSAL),
    ({"client": "codex", "session_id": "a/b"}, REFUSAL),
    ({"client": "codex", "session_id": "caf\u00e9"}, REFUSAL),
    ({"client": "codex", "session_id": "a" * 128}, NO_JOINS % ("a" * 128)),
    ({"client": "codex", "session_id": "s1"}, NO_JOINS % "s1"),
])
def test_open_refusals_and_missing_joins(korvel_env, state_home, arguments, text):
    plant_joined_session(state_home)
    data = call_open(1, None if arguments == "null" else arguments)
    if arguments == "null":
        data = data.replace(b'"name": "open"', b'"name": "open", "arguments": null')
    got = result(korvel_env, data)
    assert got == {"content": [{"text": text, "type": "text"}], "isError": True}
    logged = [json.loads(line) for line in doorway_log(state_home)]
    if text == REFUSAL:
        assert logged == []
    else:
        assert [(r["outcome"], r["session_id"]) for r in logged] == [("no_joins", arguments["session_id"])]
    assert not (state_home / "metrics" / "maps").exists()


def without_generated_at(answer):
    """The answer with the map's generation time left out, text and structure alike."""
    got = answer["result"]
    if "structuredContent" in got:
        got["structuredContent"].pop("generated_at")
        text = json.loads(got["content"][0]["text"])
        text.pop("generated_at")
        got["content"][0]["text"] = text
    return answer


def test_open_during_a_local_reset_answers_alike_and_writes_nothing(korvel_env, state_home):
    plant_joined_session(state_home)
    data = call_open(1, IDENTITY) + call_open(2, {"client": "codex", "session_id": "s9"})
    before = answers(korvel_env, data)
    assert len(doorway_log(state_home)) == 2
    assert len(served_maps(state_home)) == 1
    (state_home / "lifecycle").mkdir(exist_ok=True)
    (state_home / "lifecycle" / "reset.json").write_text("{}")
    files = {p: p.read_bytes() for p in state_home.rglob("*") if p.is_file()}
    during = answers(korvel_env, data)
    assert [without_generated_at(a) for a in during] == [without_generated_at(a) for a in before]
    assert {p: p.read_bytes() for p in state_home.rglob("*") if p.is_file()} == files


def test_open_without_an_id_still_serves_and_logs(korvel_env, state_home):
    plant_joined_session(state_home)
    data = json.dumps({"method": "tools/call", "params": {"name": "open", "arguments": IDENTITY}}) + "\n"
    assert answers(korvel_env, data.encode()) == []
    assert len(doorway_log(state_home)) == 1


@pytest.mark.parametrize("data,expected", [
    (b'{"id":null,"method":"ping"}\n', ['{"id":null,"jsonrpc":"2.0","result":{}}']),
    (b'{"method":"ping"}\n{"method":"nope"}\n', []),
    (b'{"jsonrpc":"2.0","id":7,"method":"notifications/initialized"}\n', []),
    (b'{"id":8,"method":"notifications/cancelled","params":{}}\n', []),
    (b'[1,2]\n42\n[{"id":1,"method":"ping"}]\n"x"\n', []),
    (b'{\n', [PARSE_ERROR]),
    (b'{"id":1,"method":"ping"} x\n', [PARSE_ERROR]),
    # A NUL byte does not end a message early: the line is not one JSON value.
    (b'{"jsonrpc":"2.0","id":2,"method":"ping"}\0{"jsonrpc":"2.0","id":99,"method":"ping"}\n', [PARSE_ERROR]),
    (b'{"id":1,"method":"ping"}\0\n{"id":2,"method":"ping"}\n',
     [PARSE_ERROR, '{"id":2,"jsonrpc":"2.0","result":{}}']),
    (b'{"id":1,"method":"tools/call","params":{"name":"close"}}\n',
     ['{"error":{"code":-32602,"message":"Unknown tool: close"},"id":1,"jsonrpc":"2.0"}']),
    (b'{"id":1,"method":"tools/call"}\n',
     ['{"error":{"code":-32602,"message":"Unknown tool: "},"id":1,"jsonrpc":"2.0"}']),
    (b'{"id":1,"method":7}\n', ['{"error":{"code":-32601,"message":"Method not found: "},"id":1,"jsonrpc":"2.0"}']),
    (b'{"id":1}\n', ['{"error":{"code":-32601,"message":"Method not found: "},"id":1,"jsonrpc":"2.0"}']),
    (b'{"id":"a","method":"resources/list"}\n',
     ['{"error":{"code":-32601,"message":"Method not found: resources/list"},"id":"a","jsonrpc":"2.0"}']),
    (b'{"id":{"b":[1,2.5]},"method":"ping"}\n{"id":[true],"method":"ping"}\n',
     ['{"id":{"b":[1,2.5]},"jsonrpc":"2.0","result":{}}', '{"id":[true],"jsonrpc":"2.0","result":{}}']),
    (b'{"id":1,"id":2,"method":"ping"}\n', ['{"id":2,"jsonrpc":"2.0","result":{}}']),
    (b'\r\n \t \n\n\r', []),
    ('\u00a0{"id":1,"method":"ping"}\u2003\r\n'.encode(), ['{"id":1,"jsonrpc":"2.0","result":{}}']),
    (b'{"id":1,"method":"ping"}\n{"id":2,"method":"ping"}\n',
     ['{"id":1,"jsonrpc":"2.0","result":{}}', '{"id":2,"jsonrpc":"2.0","result":{}}']),
    (b'{"id":1,"method":"ping"}', ['{"id":1,"jsonrpc":"2.0","result":{}}']),
    (b'{"id":"\xc3\xa9","method":"ping"}\n', ['{"id":"\u00e9","jsonrpc":"2.0","result":{}}']),
])
def test_line_edge_cases(korvel_env, data, expected):
    code, lines, err = run_mcp(korvel_env, data)
    assert (code, lines, err) == (0, expected, "")


def test_a_line_that_is_not_utf8_ends_the_doorway(korvel_env):
    code, lines, err = run_mcp(korvel_env, b'{"id":1,"method":"ping"}\n{"id":"\xff"}\n{"id":2,"method":"ping"}\n')
    assert code == 1
    assert lines == ['{"id":1,"jsonrpc":"2.0","result":{}}']
    assert err == "korvel: stream did not contain valid UTF-8\n"


def blocking(fd):
    return not fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK


@pytest.mark.parametrize("last,code", [(b"", 0), (b'"\xfe"\n', 1)])
def test_input_is_blocking_again_when_the_doorway_ends(korvel_env, last, code):
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([str(BINARY), "mcp"], stdin=read_end, stdout=subprocess.PIPE, env=korvel_env)
    try:
        os.write(write_end, request(1, "ping"))
        assert proc.stdout.readline() == b'{"id":1,"jsonrpc":"2.0","result":{}}\n'
        assert not blocking(read_end)  # the doorway's mode, on the description the pipe shares
        os.write(write_end, last)
        os.close(write_end)
        write_end = None
        assert proc.wait(timeout=60) == code
        assert blocking(read_end)
    finally:
        if write_end is not None:
            os.close(write_end)
        os.close(read_end)
        proc.kill()
        proc.wait()


def peak_rss_kib(pid):
    """The process's own peak resident set (VmHWM). Not wait4's figure: that
    also counts the test process's pages from before the exec."""
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def test_an_oversized_line_gets_one_parse_error_and_serving_goes_on(korvel_env):
    proc = subprocess.Popen([str(BINARY), "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=korvel_env)
    peak = []

    def feed():
        chunk = b"x" * (1 << 20)
        for _ in range(200):
            proc.stdin.write(chunk)
        proc.stdin.write(b"\n" + request(2, "ping"))
        proc.stdin.flush()
        peak.append(peak_rss_kib(proc.pid))  # the line is in; the input still open
        proc.stdin.close()

    writer = threading.Thread(target=feed)
    writer.start()
    out = proc.stdout.read()
    writer.join()
    assert proc.wait() == 0
    assert out.decode().splitlines() == [PARSE_ERROR, '{"id":2,"jsonrpc":"2.0","result":{}}']
    print("peak RSS with a 200 MiB line: %.1f MiB" % (peak[0] / 1024))
    assert peak[0] < 100 * 1024  # KiB: the 64 MiB line cap, not the 200 MiB line


def test_handoff_probe_reports_this_builds_surface(korvel, korvel_env):
    (listed,) = answers(korvel_env, request(1, "tools/list"))
    tool = listed["result"]["tools"][0]
    surface = {"capabilities": {"tools": {"listChanged": False}},
               "tool": {k: tool[k] for k in ("name", "inputSchema", "outputSchema", "annotations")}}
    expected = hashlib.sha256(compact(surface).encode()).hexdigest()
    assert compact(surface).startswith('{"capabilities":{"tools":{"listChanged":false}},"tool":{"annotations":'
                                       '{"destructiveHint":false,')

    # the identity options are not looked at: an incomplete set is fine
    r = korvel("mcp", "--handoff-probe", "--label", "x", "--session-id", "S", input="{}")
    assert (r.code, r.stderr) == (0, "")
    assert r.stdout.endswith("\n") and r.stdout.count("\n") == 1
    answer = json.loads(r.stdout)
    assert list(answer) == ["handoff", "resume_ok", "build_id", "version", "protocols", "surface"]
    assert answer["surface"] == expected
    assert answer["resume_ok"] is False  # {} is no handoff
    assert answer["build_id"] == hashlib.sha256(BINARY.read_bytes()).hexdigest()
    assert answer["protocols"] == VERSIONS


def test_handoff_probe_accepts_a_valid_handoff(korvel):
    handoff = {"format": 1,
               "registration": {"pid": 77, "started": "Sat Dec 12 09:00:01 2026", "program": "/opt/korvel",
                                "label": None, "label_explicit": False, "previous_build": "unknown",
                                "refresh_count": 0, "binding": None},
               "connection": {"initialized": False},
               "image": {"build_id": "ab" * 32,
                         "source": {"dev": 1, "ino": 2, "size": 3, "ctime": 4, "ctime_nsec": 5}},
               "pending": "cGluZwo="}
    r = korvel("mcp", "--handoff-probe", input=json.dumps(handoff))
    assert (r.code, r.stderr) == (0, "")
    assert json.loads(r.stdout)["resume_ok"] is True
    handoff["pending"] = "cGluZwo"
    assert json.loads(korvel("mcp", "--handoff-probe", input=json.dumps(handoff)).stdout)["resume_ok"] is False

