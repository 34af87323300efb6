// Many Responses background runs waiting on a provider: `quarn serve` with `count` runs in as
// many sessions, each polled once a second by its run thread while the scripted provider keeps
// every response "in_progress". Samples the server's CPU time, thread count and resident memory
// for `seconds`; prints one JSON line.
//   node bench/serve_background.mjs <quarn binary> <serve_chat_provider binary> [count] [seconds]
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { benchEnv, freePort, lineFrom, startServe } from "./home.mjs";

const [binary, providerBinary, countArg, secondsArg] = process.argv.slice(2);
const count = Number(countArg ?? 100);
const seconds = Number(secondsArg ?? 600);
const token = "bench-background-token-0123456789";

const tmp = mkdtempSync(join(tmpdir(), "quarn-serve-background-"));
const script = join(tmp, "script.json");
writeFileSync(script, JSON.stringify({ responses: [{ polls: 1e12 }] }));

const provider = spawn(providerBinary, [script], { stdio: ["pipe", "pipe", "inherit"] });
const providerURL = await lineFrom(provider);

const port = await freePort();
mkdirSync(join(tmp, "config"), { recursive: true });
mkdirSync(join(tmp, "work/.quarn"), { recursive: true });
writeFileSync(
  join(tmp, "config/settings.json"),
  JSON.stringify({
    defaultProvider: "loop",
    defaultModel: "m1",
    providers: {
      loop: {
        apiKey: "sk-loop",
        baseUrl: providerURL,
        api: "openai-responses",
        responses: { background: true },
        models: [{ id: "m1", name: "m1", contextWindow: 1000000 }],
      },
    },
    retry: { enabled: false },
    updateCheck: false,
  }),
);
writeFileSync(
  join(tmp, "config/serve.json"),
  JSON.stringify({
    api: {
      auth: { enabled: true, tokens: [token] },
      maxConcurrentRequests: count + 10,
      session: { maxSessions: count + 10 },
    },
  }),
);
const serve = await startServe(binary, port, {
  work: join(tmp, "work"),
  env: benchEnv(tmp, 44000),
});
process.on("exit", () => {
  serve.kill("SIGINT");
  provider.kill();
});

const base = `http://127.0.0.1:${port}`;
const headers = { Authorization: "Bearer " + token, "Content-Type": "application/json" };
async function post(path, body) {
  const res = await fetch(base + path, { method: "POST", headers, body: JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}
async function get(path) {
  const res = await fetch(base + path, { headers });
  return res.json();
}

const sessions = [];
for (let i = 0; i < count; i++) {
  const id = "benchbackground" + String(i).padStart(4, "0");
  const submitted = await post(`/api/sessions/${id}/runs`, { message: "background " + i });
  if (submitted.status !== 202) {
    console.error("submission failed", submitted);
    process.exit(1);
  }
  sessions.push({ id, run: submitted.body.runId });
}
// Every run has started its remote response and is polling.
for (const deadline = Date.now() + 120000; Date.now() < deadline; ) {
  let running = 0;
  for (const s of sessions) {
    const events = await get(`/api/sessions/${s.id}/run-events`);
    const list = Array.isArray(events) ? events : events.events ?? [];
    if (list.some((e) => e.eventType === "remote_started")) running++;
  }
  if (running === count) break;
  await new Promise((r) => setTimeout(r, 1000));
}

const ticks = 100; // USER_HZ on Linux
function sample() {
  const stat = readFileSync(`/proc/${serve.pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const cpu = (Number(fields[11]) + Number(fields[12])) / ticks;
  const status = readFileSync(`/proc/${serve.pid}/status`, "utf8");
  const threads = Number(/Threads:\s+(\d+)/.exec(status)[1]);
  const rssKB = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  return { at: performance.now() / 1000, cpu, threads, rssKB };
}
// Settle for a few polls, then measure.
await new Promise((r) => setTimeout(r, 5000));
const samples = [sample()];
const step = Math.max(1, Math.min(60, seconds / 10));
while (samples.at(-1).at - samples[0].at < seconds) {
  await new Promise((r) => setTimeout(r, step * 1000));
  samples.push(sample());
}
const first = samples[0], last = samples.at(-1);
const result = {
  runs: count,
  seconds: +(last.at - first.at).toFixed(1),
  cpu_percent_of_one_core: +((100 * (last.cpu - first.cpu)) / (last.at - first.at)).toFixed(2),
  threads_min: Math.min(...samples.map((s) => s.threads)),
  threads_max: Math.max(...samples.map((s) => s.threads)),
  rss_mb_first: +(first.rssKB / 1024).toFixed(1),
  rss_mb_last: +(last.rssKB / 1024).toFixed(1),
  rss_mb_max: +(Math.max(...samples.map((s) => s.rssKB)) / 1024).toFixed(1),
  rss_mb_samples: samples.map((s) => +(s.rssKB / 1024).toFixed(1)),
};
// The thread count of the same server with no runs, for the constant part.
for (const s of sessions) await post(`/api/sessions/${s.id}/stop`, {});
await new Promise((r) => setTimeout(r, 5000));
result.threads_after_stop = sample().threads;
console.log(JSON.stringify(result));
serve.kill("SIGINT");
provider.stdin.end();
await new Promise((r) => serve.on("exit", r));
rmSync(tmp, { recursive: true, force: true });
