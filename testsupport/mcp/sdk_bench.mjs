#!/usr/bin/env node
// The SDK's own client as the yardstick of the client benchmark: spawns the reference server
// over stdio, lists its tools, then makes `calls` echo tool calls one after another. Prints
// one JSON line: calls per second, p50 and p99 in microseconds, spawn to tools listed in ms.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const calls = Number(process.argv[2] ?? 1000);
const here = dirname(fileURLToPath(import.meta.url));
const server = join(here, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");

const spawned = process.hrtime.bigint();
const transport = new StdioClientTransport({ command: process.execPath, args: [server, "stdio"], stderr: "ignore" });
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(transport);
await client.listTools();
const listed = process.hrtime.bigint();

const latencies = [];
const start = process.hrtime.bigint();
for (let i = 0; i < calls; i++) {
  const t0 = process.hrtime.bigint();
  const result = await client.callTool({ name: "echo", arguments: { message: `m${i}` } });
  if (result.content?.[0]?.text !== `Echo: m${i}`) throw new Error("unexpected echo");
  latencies.push(Number(process.hrtime.bigint() - t0) / 1000);
}
const total = Number(process.hrtime.bigint() - start) / 1e9;
latencies.sort((a, b) => a - b);
const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
console.log(JSON.stringify({
  calls_per_s: calls / total,
  p50_us: pick(0.5),
  p99_us: pick(0.99),
  spawn_to_listed_ms: Number(listed - spawned) / 1e6,
}));
await client.close();
