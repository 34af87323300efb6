// What the node-driven benches share: a throw-away home for the built binary (its settings
// naming one provider "loop", its work folder, its environment), a free loopback port, the
// first line a child writes, and `quarn serve` started and waited for.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

// A folder `<prefix>…` with config/settings.json and an empty work/. `loop` is laid over the
// provider (by default one pointing at a port nobody listens on), `settings` (or what it
// makes of the root folder) over the rest.
// `busBase` spreads the runtime bus ports of benches running side by side.
export function benchHome(prefix, { loop = {}, settings = {}, busBase = 47000 } = {}) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const config = join(root, "config");
  const work = join(root, "work");
  mkdirSync(config, { recursive: true });
  mkdirSync(join(work, ".quarn"), { recursive: true });
  writeFileSync(
    join(config, "settings.json"),
    JSON.stringify({
      defaultProvider: "loop",
      defaultModel: "m1",
      updateCheck: false,
      ...(typeof settings === "function" ? settings(root) : settings),
      providers: { loop: { api: "openai-chat", baseUrl: "http://127.0.0.1:9/v1", apiKey: "sk-bench", models: [{ id: "m1" }], ...loop } },
    }),
  );
  return { root, config, work, env: benchEnv(root, busBase) };
}

// The environment the binary runs in over the home `root` (its configuration in root/config),
// with the runtime bus on `busBase` plus a share of this process's id.
export function benchEnv(root, busBase = 47000) {
  return {
    ...process.env,
    QUARN_DIR: join(root, "config"),
    HOME: root,
    LOOMCRAFTS_NO_UPDATE_CHECK: "1",
    QUARN_RUNTIME_BUS_PORT: String(busBase + (process.pid % 2000)),
  };
}

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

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

// `quarn serve` on 127.0.0.1:`port`, run in `work` with `env` (and NO_PROXY for the loopback
// provider it may dial); resolves once it is ready to serve. Both output streams are drained
// throughout: the banner goes to either depending on the build.
export async function startServe(binary, port, { work, env }) {
  const serve = spawn(binary, ["serve", "--port", "127.0.0.1:" + port], {
    cwd: work,
    env: { ...env, NO_PROXY: "127.0.0.1" },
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
