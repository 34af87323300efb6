// Chat completions through `quarn serve` beside the OpenAI SDK reading the scripted provider
// directly. Time to the first content chunk (medians and p95 over `runs`, on a session that
// already holds 50 turns) and the time to read a 20,000-delta answer, both sides on loopback,
// with the CPU time the server spent on it and the client's own floor (the served bytes read
// from memory).
// Prints one JSON line.
//   node bench/serve_chat.mjs <quarn binary> <serve_chat_provider binary> [runs]
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { createServer as createHTTPServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { benchEnv, freePort, lineFrom, startServe } from "./home.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const { default: OpenAI } = await import(
  pathToFileURL(join(root, "testsupport/serve/node_modules/openai/index.mjs")).href
);
const [binary, providerBinary, runsArg] = process.argv.slice(2);
const runs = Number(runsArg ?? 30);
const BIG = 20000;

const tmp = mkdtempSync(join(tmpdir(), "quarn-serve-chat-"));
const token = "bench-chat-token-0123456789abcdef";
const script = join(tmp, "script.json");
writeFileSync(
  script,
  JSON.stringify({
    models: {
      m1: { deltas: ["Hello", " there", ", friend."] },
      big: { deltas: ["w "], repeat: BIG },
    },
  }),
);

const provider = spawn(providerBinary, [script], { stdio: ["pipe", "pipe", "inherit"] });
const providerURL = await lineFrom(provider);

const port = await freePort();
mkdirSync(join(tmp, "config"), { recursive: true });
mkdirSync(join(tmp, "work"), { recursive: true });
writeFileSync(join(tmp, "config/serve.json"), JSON.stringify({ auth: { enabled: true, tokens: [token] } }));
writeFileSync(
  join(tmp, "config/settings.json"),
  JSON.stringify({
    defaultProvider: "loop",
    defaultModel: "m1",
    providers: {
      loop: {
        apiKey: "sk-loop",
        baseUrl: providerURL,
        api: "openai-chat",
        models: [
          { id: "m1", name: "m1", contextWindow: 1000000 },
          { id: "big", name: "big", contextWindow: 1000000, maxTokens: 100000 },
        ],
      },
    },
    retry: { enabled: false },
    updateCheck: false,
  }),
);
const serve = await startServe(binary, port, {
  work: join(tmp, "work"),
  env: benchEnv(tmp, 43000),
});
// A failed measurement must not leave the server or the provider behind.
process.on("exit", () => {
  serve.kill("SIGINT");
  provider.kill();
});

const viaServe = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: token, maxRetries: 0 });
const direct = new OpenAI({ baseURL: providerURL, apiKey: "x", maxRetries: 0 });

async function firstContent(client, model) {
  const start = performance.now();
  let first = 0;
  const stream = await client.chat.completions.create({
    model,
    messages: [{ role: "user", content: "hi" }],
    stream: true,
  });
  let chunks = 0;
  for await (const chunk of stream) {
    if (!first && chunk.choices[0]?.delta?.content) first = performance.now() - start;
    chunks++;
  }
  return { first, total: performance.now() - start, chunks };
}

// The session holds 50 turns before anything is measured.
for (let i = 0; i < 50; i++) {
  await viaServe.chat.completions.create({ model: "m1", messages: [{ role: "user", content: "turn " + i }] });
}
const served = [], straight = [];
for (let i = 0; i < runs; i++) {
  straight.push((await firstContent(direct, "m1")).first);
  served.push((await firstContent(viaServe, "m1")).first);
}
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const pct = (xs, p) => sorted(xs)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
// The server's CPU time (user and system, ms): on a loaded machine its wall time says little.
const serveCPU = () => {
  const f = readFileSync(`/proc/${serve.pid}/stat`, "utf8").split(") ")[1].split(" ");
  return ((Number(f[11]) + Number(f[12])) * 1000) / 100;
};
const bigDirect = [], bigServed = [], bigCPU = [];
for (let i = 0; i < 5; i++) {
  bigDirect.push((await firstContent(direct, "big")).total);
  const cpu0 = serveCPU();
  bigServed.push((await firstContent(viaServe, "big")).total);
  bigCPU.push(serveCPU() - cpu0);
}
// The floor of the ratio: the SDK reading the served answer's very bytes from memory, beside
// the direct read. The chunk frames carry more than the provider's, and parsing them is the
// client's own share however fast the server is.
const servedBytes = Buffer.from(
  await (
    await fetch(`http://127.0.0.1:${port}/v1/chat/completions`, {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
      body: JSON.stringify({ model: "big", stream: true, messages: [{ role: "user", content: "hi" }] }),
    })
  ).arrayBuffer(),
);
const replay = createHTTPServer((req, res) => {
  req.resume();
  req.on("end", () => {
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.end(servedBytes);
  });
});
await new Promise((r) => replay.listen(0, "127.0.0.1", r));
const replayed = new OpenAI({ baseURL: `http://127.0.0.1:${replay.address().port}/v1`, apiKey: "x", maxRetries: 0 });
const floorDirect = [], floorReplay = [];
for (let i = 0; i < 5; i++) {
  floorDirect.push((await firstContent(direct, "big")).total);
  floorReplay.push((await firstContent(replayed, "big")).total);
}
replay.close();
const result = {
  runs,
  first_content_ms: {
    direct_median: +pct(straight, 50).toFixed(2),
    serve_median: +pct(served, 50).toFixed(2),
    added_median: +(pct(served, 50) - pct(straight, 50)).toFixed(2),
    direct_p95: +pct(straight, 95).toFixed(2),
    serve_p95: +pct(served, 95).toFixed(2),
    added_p95: +(pct(served, 95) - pct(straight, 95)).toFixed(2),
  },
  big_answer_ms: {
    deltas: BIG,
    direct_median: +pct(bigDirect, 50).toFixed(1),
    serve_median: +pct(bigServed, 50).toFixed(1),
    ratio: +(pct(bigServed, 50) / pct(bigDirect, 50)).toFixed(2),
    serve_cpu_median: pct(bigCPU, 50),
    client_floor_ratio: +(pct(floorReplay, 50) / pct(floorDirect, 50)).toFixed(2),
  },
};
console.log(JSON.stringify(result));
serve.kill("SIGINT");
provider.stdin.end();
await new Promise((r) => serve.on("exit", r));
rmSync(tmp, { recursive: true, force: true });
