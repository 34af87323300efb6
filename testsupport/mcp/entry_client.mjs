// The official MCP client starting one mcp.json stdio entry as an agent would: the entry's
// command and arguments, then the tool list.
// Usage: node entry_client.mjs <command> <arguments as a JSON list>
// Prints one JSON line {"tools": [names]}; exits 0, 1 on a failed step, 77 without the SDK.
let Client, StdioClientTransport;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
} catch {
  console.error("the MCP SDK is not installed (run scripts/setup)");
  process.exit(77);
}

const [command, args] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command,
  args: JSON.parse(args),
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "quarn-entry-test", version: "1.0.0" });
try {
  await client.connect(transport);
  const tools = (await client.listTools()).tools.map((t) => t.name);
  console.log(JSON.stringify({ tools }));
  await client.close();
} catch (err) {
  console.error("mcp entry failed:", err);
  process.exit(1);
}
