// The official client SDK as an editor: it spawns `quarn acp`, negotiates `initialize` with a
// workspace and checks the answer, with a configuration folder of its own.
// Usage: node initialize.mjs <quarn binary>.
// Exits 0 on success, 1 on a failed check, 77 when the SDK is not installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  acp,
  connect,
  fileAndTerminalCapabilities,
  finish,
  initialize,
  startServer,
  workspace,
} from "./editor.mjs";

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
const server = startServer(binary, workDir, { env });

await connect(acp.client(), server, "initialize", async (ctx) => {
  const result = await initialize(ctx, {
    clientCapabilities: fileAndTerminalCapabilities,
    ...workspace(workDir),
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
});
const code = await finish(server);
fs.rmSync(root, { recursive: true, force: true });
process.exit(code === 0 ? 0 : 1);
