// What the node-driven benches share: a throw-away home for the built binary (its settings
// naming one provider "loop", its work folder, its environment) and a free loopback port.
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
  const env = {
    ...process.env,
    QUARN_DIR: config,
    HOME: root,
    LOOMCRAFTS_NO_UPDATE_CHECK: "1",
    QUARN_RUNTIME_BUS_PORT: String(busBase + (process.pid % 2000)),
  };
  return { root, config, work, env };
}

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}
