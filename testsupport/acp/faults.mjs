// The official client SDK as an editor meeting failures of `quarn acp`. The caller owns the
// configuration folder (QUARN_DIR and HOME) and the provider the settings point at.
//
//   node faults.mjs prompt <quarn binary> <work dir> [acp flag...]
// One prompt in a new session; prints {"sessionId", "response" | "error", "wire": [...]} as
// the last line once the run's terminal status came. Wire items are the session/update's
// update, or a _quarn/session_event's params with "notification": "session_event".
//
//   node faults.mjs kill <quarn binary> <work dir> <pause ms>
// A prompt in agent mode; at the first `session/request_permission` the server is killed
// with SIGKILL. After <pause ms> a new server loads the session (again and again while it
// answers an error, up to a minute). Prints {"sessionId", "asked", "signal", "loadErrors",
// "loaded", "resent"} as the last line: asked is the request that was left waiting, resent
// the permission requests the new server sent.
//
// Exits 0 on success, 1 on a failure, 77 when the SDK is not installed.
import { acp, initialize, startServer } from "./editor.mjs";

const [what, binary, workDir, ...rest] = process.argv.slice(2);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const start = (flags) => startServer(binary, workDir, { args: flags });

function recorder(wire) {
  return acp
    .client()
    .onNotification("session/update", (ctx) => {
      wire.push(ctx.params.update);
    })
    .onNotification("*", (ctx) => {
      if (ctx.method !== "_quarn/session_event") return;
      wire.push({ notification: "session_event", ...ctx.params });
    });
}

async function promptOnce() {
  const { child, exited, stream } = start(rest);
  const wire = [];
  const result = await recorder(wire).connectWith(stream, async (ctx) => {
    await initialize(ctx);
    const made = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });
    wire.length = 0;
    const out = { sessionId: made.sessionId };
    try {
      out.response = await ctx.request("session/prompt", {
        sessionId: made.sessionId,
        prompt: [{ type: "text", text: "Go." }],
      });
    } catch (err) {
      out.error = { code: err.code, message: err.message, data: err.data ?? null };
    }
    const deadline = Date.now() + 30000;
    const done = (w) =>
      w.notification === "session_event" && w.event === "run_status" && w.status !== "running";
    while (!wire.some(done)) {
      if (Date.now() > deadline) throw new Error("no terminal run status");
      await sleep(100);
    }
    out.wire = wire;
    return out;
  });
  child.stdin.end();
  const { code } = await exited;
  return code === 0 ? result : { ...result, exit: code };
}

async function killWhileAsking() {
  const pause = Number(rest[0] ?? 0);
  const first = start([]);
  let asked = null;
  let killed;
  const wasKilled = new Promise((resolve) => (killed = resolve));
  const app = acp.client().onRequest("session/request_permission", async (ctx) => {
    if (!asked) {
      asked = { id: ctx.requestId ?? null, toolCallId: ctx.params.toolCall.toolCallId };
      first.child.kill("SIGKILL");
      killed();
    }
    return await new Promise(() => {});
  });
  let sessionId;
  const opened = app.connectWith(first.stream, async (ctx) => {
    await initialize(ctx);
    const made = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });
    sessionId = made.sessionId;
    await ctx.request("session/set_mode", { sessionId, modeId: "agent" });
    ctx
      .request("session/prompt", { sessionId, prompt: [{ type: "text", text: "Run it." }] })
      .catch(() => {});
    await wasKilled;
  });
  opened.catch(() => {});
  await Promise.race([wasKilled, sleep(60000)]);
  if (!asked) throw new Error("no permission request came");
  const { signal } = await first.exited;
  await sleep(pause);

  const second = start([]);
  const resent = [];
  const loadErrors = [];
  const again = acp
    .client()
    .onRequest("session/request_permission", async (ctx) => {
      resent.push({ id: ctx.requestId ?? null, toolCallId: ctx.params.toolCall.toolCallId });
      return { outcome: { outcome: "cancelled" } };
    });
  const loaded = await again.connectWith(second.stream, async (ctx) => {
    await initialize(ctx);
    const deadline = Date.now() + 60000;
    for (;;) {
      try {
        await ctx.request("session/load", { sessionId, cwd: workDir, mcpServers: [] });
        return true;
      } catch (err) {
        loadErrors.push(err.message);
        if (Date.now() > deadline) return false;
        await sleep(500);
      }
    }
  });
  // Give a re-sent request the chance to arrive before the input ends.
  await sleep(500);
  second.child.stdin.end();
  await second.exited;
  return { sessionId, asked, signal, loadErrors, loaded, resent };
}

let result;
try {
  result = what === "kill" ? await killWhileAsking() : await promptOnce();
} catch (err) {
  console.error("the editor failed:", err);
  console.log(JSON.stringify({ failure: String(err) }));
  process.exit(1);
}
console.log(JSON.stringify(result));
process.exit(0);
