// Keeps one MCP TypeScript SDK client connected to `korvel mcp` for as long
// as a test drives it: one command a line on standard input ("ping",
// "open", "close"), one JSON object a line on standard output. The first
// line out, once connected, names the server's pid.
//
// usage: node session.mjs <korvel binary> <state home> [mcp arguments...]
import readline from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, stateHome, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: binary,
  args: ["mcp", ...args],
  env: { KORVEL_HOME: stateHome, HOME: stateHome, PATH: process.env.PATH ?? "/usr/bin:/bin" },
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));
const say = (value) => process.stdout.write(JSON.stringify(value) + "\n");

const client = new Client({ name: "korvel-e2e", version: "1.0.0" });
await client.connect(transport);
const child = transport._process;
say({ pid: transport.pid ?? child?.pid ?? null });

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  try {
    if (line === "ping") {
      say({ ping: await client.ping() });
    } else if (line === "open") {
      // The client checks structuredContent against the listed outputSchema.
      say({ open: await client.callTool({ name: "open", arguments: { client: "claude-code", session_id: "s1" } }) });
    } else if (line === "close") {
      await client.close();
      say({ exit: { code: child?.exitCode ?? null, signal: child?.signalCode ?? null }, stderr });
      break;
    } else {
      say({ error: `unknown command ${line}` });
    }
  } catch (error) {
    say({ error: String(error) });
  }
}
process.exit(0);
