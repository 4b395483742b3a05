// Drives `korvel mcp` with the MCP TypeScript SDK's own client and prints
// what it saw as one JSON object; tests/e2e/test_mcp_client.py judges it.
//
// usage: node client.mjs <korvel binary> <state home>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, stateHome] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: binary,
  args: ["mcp", "--label", "claude-code"],
  // The transport passes only a few variables of its own environment.
  env: { KORVEL_HOME: stateHome, HOME: stateHome, PATH: process.env.PATH ?? "/usr/bin:/bin" },
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));

const seen = {};
const client = new Client({ name: "korvel-e2e", version: "1.0.0" });
await client.connect(transport);
seen.server = client.getServerVersion();
seen.capabilities = client.getServerCapabilities();
seen.instructions = client.getInstructions();
seen.ping = await client.ping();
seen.tools = (await client.listTools()).tools;
// The client checks structuredContent against the listed outputSchema.
seen.open = await client.callTool({ name: "open", arguments: { client: "claude-code", session_id: "s1" } });
seen.anonymous = await client.callTool({ name: "open", arguments: {} });
try {
  await client.callTool({ name: "close", arguments: {} });
  seen.close = "answered";
} catch (error) {
  seen.close = { code: error.code, message: error.message };
}
const child = transport._process;
await client.close();
seen.exit = { code: child?.exitCode ?? null, signal: child?.signalCode ?? null };
seen.stderr = stderr;
process.stdout.write(JSON.stringify(seen) + "\n");
