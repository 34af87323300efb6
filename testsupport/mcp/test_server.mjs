#!/usr/bin/env node
// An MCP server over stdio for the client's tests, built on the SDK's low-level Server: odd
// tool names, failing tools and listings, paging, images, a child that dies mid-call, and
// raw requests to the client. Arguments choose the behaviour:
//   --tools=basic|endless      endless: every tools/list page names a next cursor
//   --resources=paged|none|fail
//   --prompts=basic|none|fail
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  CallToolRequestSchema,
  GetPromptRequestSchema,
  ListPromptsRequestSchema,
  ListResourcesRequestSchema,
  ListToolsRequestSchema,
  ReadResourceRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const options = { tools: "basic", resources: "paged", prompts: "basic" };
for (const arg of process.argv.slice(2)) {
  const match = /^--(\w+)=(.*)$/.exec(arg);
  if (match) options[match[1]] = match[2];
}

// A valid 1x1 PNG.
const PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

const capabilities = { tools: {} };
if (options.resources !== "none") capabilities.resources = {};
if (options.prompts !== "none") capabilities.prompts = {};
const server = new Server({ name: "quarn-test-server", version: "1.0.0" }, { capabilities });
const transport = new StdioServerTransport();

const text = (value) => ({ content: [{ type: "text", text: value }] });

const tools = [
  { name: "echo", description: "Echoes its message", inputSchema: { type: "object", properties: { message: { type: "string" } } } },
  { name: "boom", inputSchema: { type: "object" } },
  { name: "a-b", inputSchema: { type: "object" } },
  { name: "a_b", inputSchema: { type: "object" } },
  { name: "x".repeat(70), inputSchema: { type: "object" } },
  { name: "images", inputSchema: { type: "object", properties: { count: { type: "number" } } } },
  { name: "raw_request", inputSchema: { type: "object" } },
  { name: "sample", inputSchema: { type: "object" } },
  { name: "client_capabilities", inputSchema: { type: "object" } },
  { name: "exit", inputSchema: { type: "object" } },
  { name: "huge_line", inputSchema: { type: "object" } },
];

server.setRequestHandler(ListToolsRequestSchema, async (request) => {
  if (options.tools === "endless") {
    const page = Number(request.params?.cursor ?? 0);
    return { tools: [{ name: `t${page}`, inputSchema: { type: "object" } }], nextCursor: String(page + 1) };
  }
  return { tools };
});

// Raw requests to the client with string ids, answered outside the SDK's own bookkeeping.
const rawWaiters = new Map();
let rawCount = 0;
function sendRaw(method, params) {
  const id = `raw-${++rawCount}`;
  return new Promise((resolve) => {
    rawWaiters.set(id, resolve);
    const message = { jsonrpc: "2.0", id, method };
    if (params !== undefined) message.params = params;
    transport.send(message);
  });
}

server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const args = request.params.arguments ?? {};
  switch (request.params.name) {
    case "echo":
      return text(`Echo: ${args.message}`);
    case "boom":
      return { content: [{ type: "text", text: "boom" }], isError: true };
    case "images": {
      const content = [];
      for (let i = 0; i < (args.count ?? 1); i++) content.push({ type: "image", data: PNG, mimeType: "image/png" });
      return { content };
    }
    case "raw_request": {
      // Sends `count` requests and answers with the first `expect` replies, in arrival order.
      const count = args.count ?? 1;
      const expect = args.expect ?? count;
      const replies = [];
      await new Promise((resolve) => {
        for (let i = 0; i < count; i++) {
          sendRaw(args.method, args.params).then((reply) => {
            replies.push(reply);
            if (replies.length === expect) resolve();
          });
        }
      });
      return text(JSON.stringify(expect === 1 ? replies[0] : replies));
    }
    case "sample": {
      const result = await server.createMessage({
        messages: [{ role: "user", content: { type: "text", text: "hi" } }],
        maxTokens: 16,
      });
      return text(JSON.stringify(result));
    }
    case "client_capabilities":
      return text(JSON.stringify(server.getClientCapabilities() ?? {}));
    case "exit":
      process.exit(3);
    case "huge_line":
      process.stdout.write(`{"jsonrpc":"2.0","method":"notifications/message","params":{"x":"${"a".repeat(17 << 20)}"}}\n`);
      return new Promise(() => {});
    default:
      return { content: [{ type: "text", text: `called ${request.params.name}` }] };
  }
});

if (options.resources !== "none") {
  server.setRequestHandler(ListResourcesRequestSchema, async (request) => {
    if (options.resources === "fail") throw new Error("resources are broken");
    const start = Number(request.params?.cursor ?? 0);
    const resources = [];
    for (let i = start; i < Math.min(start + 10, 25); i++) {
      resources.push({ uri: `test://doc/${i}`, name: `doc ${i}`, mimeType: "text/plain" });
    }
    const next = start + 10 < 25 ? String(start + 10) : undefined;
    return next ? { resources, nextCursor: next } : { resources };
  });
  server.setRequestHandler(ReadResourceRequestSchema, async (request) => ({
    contents: [
      { uri: request.params.uri, text: `contents of ${request.params.uri}` },
      { uri: request.params.uri, blob: Buffer.from("%PDF").toString("base64"), mimeType: "application/pdf" },
    ],
  }));
}

if (options.prompts !== "none") {
  server.setRequestHandler(ListPromptsRequestSchema, async () => {
    if (options.prompts === "fail") throw new Error("prompts are broken");
    return { prompts: [{ name: "greet" }] };
  });
  server.setRequestHandler(GetPromptRequestSchema, async (request) => ({
    description: " ",
    messages: [
      { role: "user", content: { type: "text", text: request.params.arguments?.who ?? "hi" } },
      { role: "assistant", content: { type: "text", text: "ok" } },
    ],
  }));
}

await server.connect(transport);
const sdkOnMessage = transport.onmessage;
transport.onmessage = (message, extra) => {
  if (typeof message.id === "string" && rawWaiters.has(message.id) && !("method" in message)) {
    const resolve = rawWaiters.get(message.id);
    rawWaiters.delete(message.id);
    resolve(message);
    return;
  }
  sdkOnMessage(message, extra);
};
