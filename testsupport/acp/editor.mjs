// What the editor scripts share: the official client SDK (a script that imports this exits 77
// when it is not installed), a `quarn acp` server behind one of its streams, the editor's
// `initialize`, a refused request, and the end of a connection with what the editor saw.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import assert from "node:assert/strict";

export let acp;
try {
  acp = await import("@agentclientprotocol/sdk");
} catch {
  console.error("the ACP SDK is not installed (run scripts/setup)");
  process.exit(77);
}

// `quarn acp` with `args` after it, run in `cwd` with `env`; its standard error is passed
// through. `stream` is the SDK's stream over its input and output, `exited` its {code, signal}.
export function startServer(binary, cwd, { args = [], env = process.env } = {}) {
  const child = spawn(binary, ["acp", ...args], { cwd, env, stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  return { child, stream, exited };
}

// What an editor with files and a terminal declares.
export const fileAndTerminalCapabilities = {
  fs: { readTextFile: true, writeTextFile: true },
  terminal: true,
};

// The `_meta` of an editor that negotiates `cwd` as its workspace.
export const workspace = (cwd) => ({ _meta: { quarn: { workspace: { cwd } } } });

// The editor's first request: no capabilities unless given, then any `extra` members.
export function initialize(ctx, { clientCapabilities = {}, ...extra } = {}) {
  return ctx.request("initialize", {
    protocolVersion: acp.PROTOCOL_VERSION,
    clientCapabilities,
    clientInfo: { name: "sdk-test", version: "1.0.0" },
    ...extra,
  });
}

// The error of a request that must fail, as {code, message, data}.
export async function refusal(promise) {
  try {
    await promise;
  } catch (err) {
    assert.ok(err instanceof acp.RequestError, `not a RequestError: ${err}`);
    return { code: err.code, message: err.message, data: err.data ?? null };
  }
  throw new Error("request succeeded");
}

// What `run(ctx)` returns over the connection of `app` to `server`. When it fails, it says
// "<label> failed:" with the error, prints `failure(err)` as a JSON line when given, kills the
// server and exits 1.
export async function connect(app, server, label, run, failure) {
  try {
    return await app.connectWith(server.stream, run);
  } catch (err) {
    console.error(`${label} failed:`, err);
    if (failure) console.log(JSON.stringify(failure(err)));
    server.child.kill();
    process.exit(1);
  }
}

// Ends the server's input; its exit code once it has exited.
export async function finish(server) {
  server.child.stdin.end();
  return (await server.exited).code;
}

// Prints `result` as the last line; exits 0 when the server's exit `code` was 0, else 1.
export function report(result, code) {
  console.log(JSON.stringify(result));
  process.exit(code === 0 ? 0 : 1);
}
