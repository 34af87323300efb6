// The editor server's exit at the end of its input: the time from closing its standard input
// to its exit with 20 idle open sessions beside the same with one, in the same run. Prints
// the medians and the ratio as one JSON line.
//   node bench/acp_shutdown.mjs <quarn binary> [sessions] [runs]
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { benchHome } from "./home.mjs";

const [binary, sessionsArg, runsArg] = process.argv.slice(2);
const many = Number(sessionsArg ?? 20);
const runs = Number(runsArg ?? 3);

const { root, work, env } = benchHome("acp-shutdown-", { busBase: 48000 });

function exitAfter(sessions) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ["acp"], { cwd: work, env, stdio: ["pipe", "pipe", "ignore"] });
    let buf = "";
    let made = 0;
    let closed = 0n;
    const send = (obj) => child.stdin.write(JSON.stringify(obj) + "\n");
    child.stdout.on("data", (d) => {
      buf += d.toString();
      let nl;
      while ((nl = buf.indexOf("\n")) >= 0) {
        const msg = JSON.parse(buf.slice(0, nl));
        buf = buf.slice(nl + 1);
        if (msg.error) {
          reject(new Error(JSON.stringify(msg.error)));
          child.kill();
          return;
        }
        if (msg.id === undefined || msg.method) continue;
        if (msg.id >= 2) made++;
        if (made < sessions) {
          send({ jsonrpc: "2.0", id: 2 + made, method: "session/new", params: { cwd: work, mcpServers: [] } });
        } else if (closed === 0n) {
          closed = process.hrtime.bigint();
          child.stdin.end();
        }
      }
    });
    child.on("error", reject);
    child.on("exit", () => resolve(Number(process.hrtime.bigint() - closed) / 1e6));
    send({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: 1 } });
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const one = [];
const lots = [];
for (let i = 0; i < runs; i++) {
  one.push(await exitAfter(1));
  lots.push(await exitAfter(many));
}
rmSync(root, { recursive: true, force: true });
const out = { sessions: many, runs, one_ms: median(one), many_ms: median(lots) };
out.ratio = out.many_ms / out.one_ms;
console.log(JSON.stringify(out));
