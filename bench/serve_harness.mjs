// What the node-driven serve benchmarks share: a free loopback port, the first line a child
// writes, and `quarn serve` started over a folder and waited for.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { join } from "node:path";

// The first line `child` writes to its standard output, trimmed; a rejection when it exits
// before.
export function lineFrom(child) {
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(out.slice(0, nl).trim());
    });
    child.on("exit", (code) => reject(new Error("exited " + code)));
  });
}

// A loopback port nothing listens on.
export function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

// `quarn serve` on 127.0.0.1:`port`, run in `tmp`/work over the configuration folder
// `tmp`/config, its runtime bus on `busBase` plus a share of this process's id; resolves once
// it is ready to serve. Both output streams are drained throughout: the banner goes to either
// depending on the build.
export async function startServe(binary, tmp, port, busBase) {
  const serve = spawn(binary, ["serve", "--port", "127.0.0.1:" + port], {
    cwd: join(tmp, "work"),
    env: {
      ...process.env,
      QUARN_DIR: join(tmp, "config"),
      HOME: tmp,
      LOOMCRAFTS_NO_UPDATE_CHECK: "1",
      NO_PROXY: "127.0.0.1",
      QUARN_RUNTIME_BUS_PORT: String(busBase + (process.pid % 9000)),
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  await new Promise((resolve) => {
    let out = "";
    const watch = (d) => {
      out += d;
      if (out.includes("Ready to serve.")) resolve();
    };
    serve.stdout.on("data", watch);
    serve.stderr.on("data", watch);
  });
  await new Promise((r) => setTimeout(r, 300));
  return serve;
}
