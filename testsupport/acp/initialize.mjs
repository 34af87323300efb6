// The official client SDK as an editor: it spawns `quarn acp`, negotiates `initialize` with a
// workspace and checks the answer, with a configuration folder of its own.
// Usage: node initialize.mjs <quarn binary>.
// Exits 0 on success, 1 on a failed check, 77 when the SDK is not installed.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

let acp;
try {
  acp = await import("@agentclientprotocol/sdk");
} catch {
  console.error("the ACP SDK is not installed (run scripts/setup)");
  process.exit(77);
}

const [binary] = process.argv.slice(2);
const root = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-acp-sdk-"));
const workDir = path.join(root, "work");
fs.mkdirSync(workDir);
const env = {
  ...process.env,
  HOME: root,
  QUARN_DIR: path.join(root, "config"),
  LOOMCRAFTS_NO_UPDATE_CHECK: "1",
};
const child = spawn(binary, ["acp"], { cwd: workDir, env, stdio: ["pipe", "pipe", "inherit"] });
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));

try {
  const result = await acp.client().connectWith(stream, async (ctx) => {
    return ctx.request("initialize", {
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: true },
      clientInfo: { name: "sdk-test", version: "1.0.0" },
      _meta: { quarn: { workspace: { cwd: workDir } } },
    });
  });
  assert.equal(result.protocolVersion, 1);
  assert.equal(result.agentInfo.name, "quarn");
  assert.equal(result.agentCapabilities.loadSession, true);
  assert.deepEqual(result.authMethods, []);
  const product = result._meta["quarn.dev"];
  assert.equal(product.doctor, true);
  assert.equal(product.features[0], "sessionConfigProvider");
  assert.ok(product.features.length >= 45);
  console.log("initialize ok:", result.agentInfo.version);
} catch (err) {
  console.error("initialize failed:", err);
  child.kill();
  process.exit(1);
}
child.stdin.end();
const code = await new Promise((resolve) => child.on("exit", (c) => resolve(c)));
fs.rmSync(root, { recursive: true, force: true });
process.exit(code === 0 ? 0 : 1);
