"""`korvel mcp` under a real MCP client: the official TypeScript SDK
(tests/e2e/mcp_client, pinned in its package-lock.json) connects, pings,
lists and calls the tool, and closes."""

import json
import shutil
import subprocess
from pathlib import Path

from conftest import skip_without
from doorway import BINARY, doorway_log, plant_joined_session, served_maps, widen_channel

CLIENT = Path(__file__).resolve().parent / "mcp_client"


def node_client():
    """The node binary, or a skip (a failure under CI) when the client is not installed."""
    node = shutil.which("node")
    if node and (CLIENT / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        return node
    skip_without("the MCP client is not installed: run scripts/setup.sh (node and `npm ci` in %s)" % CLIENT)


def test_sdk_client_round_trip(korvel_env, tmp_path):
    node = node_client()
    state_home = Path(korvel_env["KORVEL_HOME"])
    plant_joined_session(state_home)
    proc = subprocess.run([node, str(CLIENT / "client.mjs"), str(BINARY), str(state_home)], cwd=str(CLIENT),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout)

    assert seen["server"] == {"name": "korvel", "title": "Korvel", "version": "0.9.4"}
    assert seen["capabilities"] == {"tools": {"listChanged": False}}
    assert seen["instructions"].startswith("Korvel holds cross-session collaboration")
    assert seen["ping"] == {}
    assert [t["name"] for t in seen["tools"]] == ["open"]

    opened = seen["open"]
    assert "isError" not in opened
    assert json.loads(opened["content"][0]["text"]) == opened["structuredContent"]
    assert opened["structuredContent"]["current_session"] == {"client": "claude-code", "session_id": "s1",
                                                              "started_at": None}
    assert seen["anonymous"]["isError"] is True
    assert seen["anonymous"]["content"][0]["text"].startswith("Korvel could not identify this session")
    assert seen["close"]["code"] == -32602 and "Unknown tool: close" in seen["close"]["message"]
    assert seen["exit"] == {"code": 0, "signal": None}
    assert seen["stderr"] == ""
    logged = (state_home / "log" / "doorway.jsonl").read_text().splitlines()
    assert [json.loads(line)["outcome"] for line in logged] == ["map"]


def test_a_map_too_large_for_one_answer_line_is_refused_and_the_connection_stays(korvel_env):
    node = node_client()
    state_home = Path(korvel_env["KORVEL_HOME"])
    plant_joined_session(state_home)
    widen_channel(state_home, sessions=3000, title_bytes=2000)  # an answer of about 16 MiB
    driver = subprocess.Popen([node, str(CLIENT / "session.mjs"), str(BINARY), str(state_home)], cwd=str(CLIENT),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def say(command):
        driver.stdin.write(command + "\n")
        driver.stdin.flush()
        return json.loads(driver.stdout.readline())

    try:
        assert "pid" in json.loads(driver.stdout.readline())
        opened = say("open")["open"]
        assert opened["isError"] is True and "structuredContent" not in opened
        (item,) = opened["content"]
        assert item["type"] == "text"
        assert item["text"].startswith("This session's Korvel map is too large to send here: it would take ")
        assert "Run `korvel open` in a Bash call to print it" in item["text"]
        assert say("ping") == {"ping": {}}
        assert say("close") == {"exit": {"code": 0, "signal": None}, "stderr": ""}
    finally:
        driver.kill()
        driver.wait()
    # Nothing was served, so nothing is logged or recorded as served.
    assert doorway_log(state_home) == [] and served_maps(state_home) == []
