"""`korvel mcp` under a real MCP client: the official TypeScript SDK
(tests/e2e/mcp_client, pinned in its package-lock.json) connects, pings,
lists and calls the tool, and closes."""

import json
import shutil
import subprocess
from pathlib import Path

from conftest import skip_without
from doorway import BINARY, plant_joined_session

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
