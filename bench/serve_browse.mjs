// Listing a folder of 100,000 entries (half folders, half files) through GET /api/browse of
// `quarn serve`, beside `fd -d1 -td` listing the same folder. Medians over `runs`; the
// HTTP side counts until the whole body is read. Prints one JSON line.
//   node bench/serve_browse.mjs <quarn binary> [runs] [fd binary]
import { spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, closeSync, openSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { benchEnv, freePort, startServe } from "./home.mjs";

const [binary, runsArg, fdArg] = process.argv.slice(2);
const runs = Number(runsArg ?? 15);
const fd = fdArg ?? (spawnSync("fd", ["--version"]).status === 0 ? "fd" : "fdfind");
const ENTRIES = 100000;

const tmp = mkdtempSync(join(tmpdir(), "quarn-serve-browse-"));
const big = join(tmp, "big");
mkdirSync(big);
for (let i = 0; i < ENTRIES; i++) {
  const name = join(big, "entry-" + String(i).padStart(6, "0"));
  if (i % 2 === 0) mkdirSync(name);
  else closeSync(openSync(name, "w"));
}

const port = await freePort();
mkdirSync(join(tmp, "config"), { recursive: true });
mkdirSync(join(tmp, "work"), { recursive: true });
// The provider is never asked: browsing needs none, but serve starts with one configured.
writeFileSync(
  join(tmp, "config/settings.json"),
  JSON.stringify({
    defaultProvider: "loop",
    defaultModel: "m1",
    providers: {
      loop: { apiKey: "sk-loop", baseUrl: "http://127.0.0.1:9/v1", api: "openai-chat",
              models: [{ id: "m1", name: "m1" }] },
    },
    retry: { enabled: false },
    updateCheck: false,
  }),
);
const token = "bench-browse-token-0123456789abcdef";
writeFileSync(join(tmp, "config/serve.json"), JSON.stringify({ auth: { enabled: true, tokens: [token] } }));
const serve = await startServe(binary, port, {
  work: join(tmp, "work"),
  env: benchEnv(tmp, 44000),
});
process.on("exit", () => serve.kill("SIGINT"));

const url = `http://127.0.0.1:${port}/api/browse?path=${encodeURIComponent(big)}`;
async function viaServe() {
  const start = performance.now();
  const res = await fetch(url, { headers: { Authorization: `Bearer ${token}` } });
  const body = await res.text();
  const ms = performance.now() - start;
  if (res.status !== 200) throw new Error("browse answered " + res.status + ": " + body.slice(0, 200));
  return { ms, entries: JSON.parse(body).entries.length };
}
function viaFd() {
  const start = performance.now();
  const r = spawnSync(fd, ["-d1", "-td", "--hidden", "--no-ignore", ".", big], {
    maxBuffer: 64 << 20,
  });
  const ms = performance.now() - start;
  if (r.status !== 0) throw new Error(fd + " failed: " + r.stderr);
  return { ms, entries: r.stdout.toString().split("\n").filter(Boolean).length };
}

await viaServe();
viaFd();
const served = [], listed = [];
let servedEntries = 0, fdEntries = 0;
for (let i = 0; i < runs; i++) {
  const s = await viaServe();
  const f = viaFd();
  served.push(s.ms);
  listed.push(f.ms);
  servedEntries = s.entries;
  fdEntries = f.entries;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(
  JSON.stringify({
    entries: ENTRIES,
    directories: { serve: servedEntries, fd: fdEntries },
    runs,
    serve_median_ms: +median(served).toFixed(1),
    fd_median_ms: +median(listed).toFixed(1),
    ratio: +(median(served) / median(listed)).toFixed(2),
  }),
);
serve.kill("SIGINT");
await new Promise((r) => serve.on("exit", r));
rmSync(tmp, { recursive: true, force: true });
