// The official client SDK as an editor working with sessions of `quarn acp`. The caller owns
// the configuration folder (QUARN_DIR and HOME in the environment) and runs the phases, each
// in a process of the binary of its own, so that reopening crosses a restart:
//   node sessions.mjs <quarn binary> <work dir> new
//     creates a session, switches it to plan and prints {"sessionId": ...} as the last line;
//   node sessions.mjs <quarn binary> <work dir> reopen <session id>
//     loads, resumes and forks it and prints {"child": ..., "cleared": ...} as the last line;
//   node sessions.mjs <quarn binary> <work dir> scope <other dir>
//     without a negotiated workspace, closes a session made for the other folder and then
//     names, loads and deletes it from here, names and deletes one of this folder, and asks
//     for a new session of a folder that does not exist; prints each step's result, or its
//     refusal as {"code", "message"}, as the last line.
// Exits 0 on success, 1 on a failed check, 77 when the SDK is not installed.
import assert from "node:assert/strict";
import {
  acp,
  connect,
  fileAndTerminalCapabilities,
  finish,
  initialize,
  report,
  startServer,
  workspace,
} from "./editor.mjs";

const [binary, workDir, phase, sessionId] = process.argv.slice(2);
const otherDir = sessionId;
const server = startServer(binary, workDir);

// Every session/update in arrival order.
const updates = [];
const waiters = [];
const app = acp.client().onNotification("session/update", (ctx) => {
  updates.push(ctx.params);
  for (const w of waiters.splice(0)) w();
});
async function updateOf(kind, session) {
  for (;;) {
    const found = updates.find(
      (u) => u.update.sessionUpdate === kind && (!session || u.sessionId === session),
    );
    if (found) return found.update;
    await new Promise((resolve, reject) => {
      waiters.push(resolve);
      setTimeout(() => reject(new Error(`no ${kind} update`)), 20000);
    });
  }
}
const option = (options, id) => options.find((o) => o.id === id)?.currentValue;

async function created(ctx) {
  const made = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });
  assert.ok(made.sessionId);
  assert.equal(made.modes.currentModeId, "yolo");
  assert.deepEqual(
    made.modes.availableModes.map((m) => m.id),
    ["agent", "plan", "yolo", "os"],
  );
  assert.equal(option(made.configOptions, "model"), "loop/m1");
  const commands = await updateOf("available_commands_update", made.sessionId);
  assert.equal(commands.availableCommands[0].name, "/systeminit");

  assert.deepEqual(
    await ctx.request("session/set_mode", { sessionId: made.sessionId, modeId: "plan" }),
    {},
  );
  assert.equal((await updateOf("current_mode_update", made.sessionId)).currentModeId, "plan");
  const set = await ctx.request("session/set_config_option", {
    sessionId: made.sessionId,
    configId: "thought_level",
    value: "high",
  });
  assert.equal(option(set.configOptions, "thinking_level"), "high");
  return { sessionId: made.sessionId };
}

async function reopened(ctx) {
  const loaded = await ctx.request("session/load", {
    sessionId,
    cwd: workDir,
    mcpServers: [],
  });
  assert.equal(loaded.sessionId, sessionId);
  assert.equal(loaded.modes.currentModeId, "plan");
  assert.equal(option(loaded.configOptions, "thinking_level"), "high");
  const resumed = await ctx.request("session/resume", { sessionId, cwd: workDir, mcpServers: [] });
  assert.equal(resumed.modes.currentModeId, "plan");

  const fork = { sessionId, cwd: workDir, mcpServers: [], requestId: "fork-1" };
  const first = await ctx.request("session/fork", fork);
  assert.equal(first.parentSessionId, sessionId);
  assert.notEqual(first.sessionId, sessionId);
  assert.equal(first.modes.currentModeId, "plan");
  const again = await ctx.request("session/fork", fork);
  assert.equal(again.sessionId, first.sessionId);
  const cleared = await ctx.request("session/fork", {
    ...fork,
    requestId: "fork-2",
    expertId: "",
    additionalDirectories: [],
  });
  assert.notEqual(cleared.sessionId, first.sessionId);
  assert.equal(
    (await ctx.request("session/set_mode", { sessionId: first.sessionId, modeId: "agent" }))
      .constructor,
    Object,
  );
  return { child: first.sessionId, cleared: cleared.sessionId };
}

// The result, or the refusal the server answered with.
async function outcome(promise) {
  try {
    return await promise;
  } catch (err) {
    if (!(err instanceof acp.RequestError)) throw err;
    return { code: err.code, message: err.message };
  }
}

async function scoped(ctx) {
  const out = {};
  const here = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });
  const there = await ctx.request("session/new", { cwd: otherDir, mcpServers: [] });
  out.here = here.sessionId;
  out.there = there.sessionId;
  await ctx.request("session/close", { sessionId: here.sessionId });
  await ctx.request("session/close", { sessionId: there.sessionId });
  out.titleThere = await outcome(
    ctx.request("quarn/session/setTitle", { sessionId: there.sessionId, title: "Not mine" }),
  );
  out.loadThere = await outcome(
    ctx.request("session/load", { sessionId: there.sessionId, cwd: workDir, mcpServers: [] }),
  );
  out.deleteThere = await outcome(ctx.request("quarn/session/delete", { sessionId: there.sessionId }));
  out.titleHere = await outcome(
    ctx.request("quarn/session/setTitle", { sessionId: here.sessionId, title: "Mine" }),
  );
  out.deleteHere = await outcome(ctx.request("quarn/session/delete", { sessionId: here.sessionId }));
  out.newMissing = await outcome(
    ctx.request("session/new", { cwd: workDir + "/missing", mcpServers: [] }),
  );
  return out;
}

const phases = { new: created, reopen: reopened, scope: scoped };

const result = await connect(app, server, phase, async (ctx) => {
  await initialize(ctx, {
    clientCapabilities: fileAndTerminalCapabilities,
    // The scope phase is an editor that negotiates no workspace.
    ...(phase === "scope" ? {} : workspace(workDir)),
  });
  return phases[phase](ctx);
});
report(result, await finish(server));
