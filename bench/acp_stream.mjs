// The editor server's streaming beside print mode on the same stream: a loopback provider
// sends N text deltas (20000 by default); print mode (`quarn -P --json`) is timed from the
// spawn to its first byte and to its exit, the editor server from the prompt request to the
// first agent_message_chunk and to the last one. Runs each side `runs` times and prints the
// medians and the ratio as one JSON line.
//   node bench/acp_stream.mjs <quarn binary> [deltas] [runs]
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { rmSync } from "node:fs";
import { benchHome } from "./home.mjs";

const [binary, deltasArg, runsArg] = process.argv.slice(2);
const deltas = Number(deltasArg ?? 20000);
const runs = Number(runsArg ?? 3);

function frame(obj) {
  return "data: " + JSON.stringify(obj) + "\n\n";
}
const body = (() => {
  const parts = [];
  for (let i = 0; i < deltas; i++) {
    parts.push(frame({ choices: [{ index: 0, delta: { content: "w" + (i % 10) + " " } }] }));
  }
  parts.push(frame({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] }));
  parts.push(
    frame({ choices: [], usage: { prompt_tokens: 12, completion_tokens: deltas, total_tokens: 12 + deltas } }),
  );
  parts.push("data: [DONE]\n\n");
  return parts.join("");
})();

const server = createServer((req, res) => {
  req.resume();
  req.on("end", () => {
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.end(body);
  });
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const url = `http://127.0.0.1:${server.address().port}/v1`;

const home = benchHome("acp-stream-", {
  loop: { baseUrl: url, models: [{ id: "m1", contextWindow: 64000 }] },
  settings: { retry: { enabled: false } },
});
const { root, work } = home;
const env = { ...home.env, NO_PROXY: "127.0.0.1" };

function printRun() {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    let first = 0n;
    const child = spawn(binary, ["-P", "--json", "say", "it"], { cwd: work, env, stdio: ["ignore", "pipe", "ignore"] });
    child.stdout.on("data", () => {
      if (first === 0n) first = process.hrtime.bigint();
    });
    child.on("error", reject);
    child.on("exit", () => {
      const end = process.hrtime.bigint();
      resolve({ first: Number(first - start) / 1e6, total: Number(end - start) / 1e6 });
    });
  });
}

function acpRun() {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ["acp"], { cwd: work, env, stdio: ["pipe", "pipe", "ignore"] });
    let buf = "";
    let sessionId = "";
    let sent = 0n;
    let first = 0n;
    let last = 0n;
    let chunks = 0;
    const send = (obj) => child.stdin.write(JSON.stringify(obj) + "\n");
    child.stdout.on("data", (d) => {
      buf += d.toString();
      let nl;
      while ((nl = buf.indexOf("\n")) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        const msg = JSON.parse(line);
        if (msg.error) {
          reject(new Error(JSON.stringify(msg.error)));
          child.kill();
          return;
        }
        if (msg.id === 1) {
          send({ jsonrpc: "2.0", id: 2, method: "session/new", params: { cwd: work, mcpServers: [] } });
        } else if (msg.id === 2) {
          sessionId = msg.result.sessionId;
          sent = process.hrtime.bigint();
          send({
            jsonrpc: "2.0",
            id: 3,
            method: "session/prompt",
            params: { sessionId, prompt: [{ type: "text", text: "say it" }] },
          });
        } else if (msg.method === "session/update" && msg.params.update.sessionUpdate === "agent_message_chunk") {
          last = process.hrtime.bigint();
          if (first === 0n) first = last;
          chunks++;
        } else if (msg.id === 3) {
          child.stdin.end();
        }
      }
    });
    child.on("error", reject);
    child.on("exit", () =>
      resolve({ first: Number(first - sent) / 1e6, total: Number(last - sent) / 1e6, chunks }),
    );
    send({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: 1 } });
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const print = [];
const acp = [];
for (let i = 0; i < runs; i++) {
  print.push(await printRun());
  acp.push(await acpRun());
}
server.close();
rmSync(root, { recursive: true, force: true });
const out = {
  deltas,
  runs,
  print_first_byte_ms: median(print.map((r) => r.first)),
  print_total_ms: median(print.map((r) => r.total)),
  acp_first_chunk_ms: median(acp.map((r) => r.first)),
  acp_last_chunk_ms: median(acp.map((r) => r.total)),
  acp_chunks: acp[0].chunks,
};
out.ratio = out.acp_last_chunk_ms / out.print_total_ms;
console.log(JSON.stringify(out));
