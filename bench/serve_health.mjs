// Throughput of GET /health on the built `quarn serve` (its output thrown away, as a service
// runs it), beside nginx with one worker serving a static file of the same bytes on loopback,
// both driven by wrk with the same settings and alternating, in one run. Prints the medians
// and the ratio as one JSON line; fails below the floor of 0.4.
//   node bench/serve_health.mjs <quarn binary> [rounds]
// Needs wrk and nginx (scripts/setup installs both).
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { benchHome, freePort } from "./home.mjs";

const [binary, roundsArg] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node bench/serve_health.mjs <quarn binary> [rounds]");
  process.exit(2);
}
const rounds = Number(roundsArg ?? 3);
const FLOOR = 0.4;
const WRK = ["-t", "2", "-c", "64", "-d", "5s"];

const { root, config, work, env } = benchHome("serve-health-");
chmodSync(root, 0o755); // nginx's worker may run as another user and reads the body here
// A token of its own, so that serve starts as configured (the probe needs none).
writeFileSync(join(config, "serve.json"), JSON.stringify({ api: { auth: { enabled: true, tokens: ["bench-health-token-0123456789abcdef"] } } }));

async function waitFor(url) {
  for (let i = 0; i < 300; i++) {
    try {
      const r = await fetch(url);
      if (r.ok) return await r.text();
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${url} never answered`);
}

// Requests per second of one wrk run.
function wrk(url) {
  const out = execFileSync("wrk", [...WRK, url], { encoding: "utf8" });
  const m = out.match(/Requests\/sec:\s+([\d.]+)/);
  if (!m) throw new Error(`no rate in wrk's output:\n${out}`);
  if (/Non-2xx/.test(out)) throw new Error(`failed answers:\n${out}`);
  return Number(m[1]);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const servePort = await freePort();
const nginxPort = await freePort();
const serve = spawn(binary, ["serve", "--port", `127.0.0.1:${servePort}`], {
  cwd: work,
  env,
  stdio: "ignore",
});
let nginx;
try {
  const body = await waitFor(`http://127.0.0.1:${servePort}/health`);
  writeFileSync(join(root, "health"), body);
  writeFileSync(
    join(root, "nginx.conf"),
    `worker_processes 1;\ndaemon off;\npid ${join(root, "nginx.pid")};\nerror_log ${join(root, "nginx.err")};\n` +
      `events { worker_connections 1024; }\nhttp {\n  access_log off;\n  server {\n    listen 127.0.0.1:${nginxPort};\n` +
      `    location = /health { default_type application/json; alias ${join(root, "health")}; }\n  }\n}\n`,
  );
  nginx = spawn("nginx", ["-c", join(root, "nginx.conf"), "-p", root], { stdio: "ignore" });
  await waitFor(`http://127.0.0.1:${nginxPort}/health`);
  const ours = [];
  const theirs = [];
  for (let i = 0; i < rounds; i++) {
    ours.push(wrk(`http://127.0.0.1:${servePort}/health`));
    theirs.push(wrk(`http://127.0.0.1:${nginxPort}/health`));
  }
  const ratio = median(ours) / median(theirs);
  console.log(JSON.stringify({ health_rps: median(ours), nginx_rps: median(theirs), ratio: Number(ratio.toFixed(3)), floor: FLOOR, body_bytes: body.length }));
  if (ratio < FLOOR) process.exitCode = 1;
} finally {
  serve.kill("SIGTERM");
  nginx?.kill("SIGQUIT");
  await new Promise((r) => setTimeout(r, 500));
  rmSync(root, { recursive: true, force: true });
}
