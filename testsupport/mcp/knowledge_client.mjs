// The official MCP client against `quarn knowledge-mcp serve`: it spawns the server over
// stdio, pings it, lists its one tool and searches an allowed and a refused base.
// Usage: node knowledge_client.mjs <quarn binary> <session dir> <allowed id> <refused id> <query>
// Prints one JSON line with what it saw; exits 0, 1 on a failed step, 77 without the SDK.
let Client, StdioClientTransport;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
} catch {
  console.error("the MCP SDK is not installed (run scripts/setup)");
  process.exit(77);
}

const [binary, sessionDir, allowed, refused, query] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: binary,
  args: ["knowledge-mcp", "serve", "--knowledge-base", allowed, "--session-dir", sessionDir],
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "quarn-knowledge-test", version: "1.0.0" });
try {
  await client.connect(transport);
  const out = {
    protocolVersion: transport._protocolVersion ?? null,
    serverInfo: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
  };
  out.ping = await client.ping();
  out.tools = (await client.listTools()).tools;
  out.found = await client.callTool({
    name: "search_knowledge_base",
    arguments: { knowledgeBaseId: ` ${allowed} `, query, limit: 8 },
  });
  out.refused = await client.callTool({
    name: "search_knowledge_base",
    arguments: { knowledgeBaseId: refused, query },
  });
  console.log(JSON.stringify(out));
  await client.close();
  process.exit(0);
} catch (err) {
  console.error(`MCP client failed: ${err?.stack ?? err}`);
  process.exit(1);
}
