// The official client SDK as an editor's skill hub page over `quarn acp`: it browses the
// markets for a live session, installs a skill into the session's project skills, prompts
// with it, and removes it again. The caller owns the configuration folder (QUARN_DIR and
// HOME) and writes settings whose skill markets and provider are loopback servers; the
// provider stalls a prompt that says "please stall".
//   node hub.mjs <quarn binary> <work dir> <default market id> <second market id>
// Prints a JSON summary of what the editor saw as the last line. Exits 0 on success, 1 on a
// failed check, 77 when the SDK is not installed.
import assert from "node:assert/strict";
import {
  acp,
  connect,
  finish,
  initialize,
  refusal,
  report,
  startServer,
  workspace,
} from "./editor.mjs";

const [binary, workDir, hubMarket, clawMarket] = process.argv.slice(2);
const server = startServer(binary, workDir);

const updates = [];
const waiters = [];
const app = acp.client().onNotification("session/update", (ctx) => {
  updates.push(ctx.params.update);
  for (const w of waiters.splice(0)) w();
});
async function until(pred, what) {
  const deadline = Date.now() + 30000;
  while (!updates.some(pred)) {
    if (Date.now() > deadline) throw new Error(`no ${what}`);
    await new Promise((resolve) => {
      waiters.push(resolve);
      setTimeout(resolve, 200);
    });
  }
}

const hub = (ctx, op, params) => ctx.request(`quarn/manage/skillhub/${op}`, params);
const hasCommand = (name) => (u) =>
  u.sessionUpdate === "available_commands_update" &&
  u.availableCommands.some((c) => c.name === `/${name}`);

async function run(ctx) {
  const out = {};
  const { sessionId } = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });

  const targets = await hub(ctx, "targets", { sessionId: `  ${sessionId} ` });
  assert.equal(targets.sessionId, sessionId);
  out.targets = targets.targets.map((t) => `${t.scope}:${t.label}`);
  const projectSkills = targets.targets[0].path;

  const markets = await hub(ctx, "markets", { sessionId });
  out.markets = markets.markets.map((m) => m.id);
  out.defaultMarket = markets.defaultMarket;

  const found = await hub(ctx, "search", { sessionId, query: "greet", limit: 0 });
  out.found = found.items.map((i) => i.id ?? i.slug);
  await hub(ctx, "search", { sessionId, query: "greet", limit: 500 });
  const detail = await hub(ctx, "detail", { sessionId, id: " greet " });
  out.detailVersion = detail.version;
  out.blankDetail = await refusal(hub(ctx, "detail", { sessionId, id: "  " }));

  const installed = await hub(ctx, "install", {
    sessionId,
    market: hubMarket,
    id: "greet",
    scope: "project",
    targetDir: projectSkills,
    activate: true,
  });
  out.install = { activated: installed.activated, active: installed.session.activeSkills };
  out.installDir = installed.install.dir;
  await until(hasCommand("greet"), "available_commands_update with /greet");
  const listed = await hub(ctx, "installed", { sessionId });
  out.installedNames = listed.installed.map((s) => s.name);
  out.installedActive = listed.session.activeSkills;

  const answered = await ctx.request("session/prompt", {
    sessionId,
    prompt: [{ type: "text", text: "hello with the skill" }],
  });
  out.stopReason = answered.stopReason;

  out.unknownActivate = await refusal(hub(ctx, "activate", { sessionId, id: "nope" }));
  out.afterUnknown = (await hub(ctx, "installed", { sessionId })).session.activeSkills;

  const shady = await hub(ctx, "install", {
    sessionId,
    market: clawMarket,
    id: "shady",
    scope: "project",
    targetDir: projectSkills,
    activate: true,
  });
  out.shady = {
    activated: shady.activated,
    warnings: shady.install.warnings ?? [],
    active: shady.session.activeSkills,
  };

  out.officialElsewhere = await refusal(hub(ctx, "official", { sessionId, market: clawMarket }));
  out.badScope = await refusal(
    hub(ctx, "install", { sessionId, id: "x", scope: "Project", targetDir: projectSkills }),
  );

  // A slow market search does not hold up a request sent after it.
  const order = [];
  const slow = hub(ctx, "search", { sessionId, market: clawMarket, query: "slow" }).then(() =>
    order.push("search"),
  );
  await ctx.request("quarn/manage/settings/get", {});
  order.push("settings");
  await slow;
  out.order = order;

  // While a prompt runs, the session's skills stay as they are.
  const stalled = ctx.request("session/prompt", {
    sessionId,
    prompt: [{ type: "text", text: "please stall" }],
  });
  out.busy = await refusal(
    hub(ctx, "install", {
      sessionId,
      id: "later",
      scope: "project",
      targetDir: projectSkills,
      activate: true,
    }),
  );
  out.busyActivate = await refusal(hub(ctx, "activate", { sessionId, id: "shady" }));
  await ctx.notify("session/cancel", { sessionId });
  out.stalledStop = (await stalled).stopReason;
  out.afterBusy = (await hub(ctx, "installed", { sessionId })).session.activeSkills;

  const removed = await hub(ctx, "uninstall", { sessionId, market: hubMarket, id: "greet" });
  out.uninstalled = { ok: removed.uninstalled, active: removed.session.activeSkills };
  out.afterUninstall = (await hub(ctx, "installed", { sessionId })).installed.map((s) => s.name);
  return out;
}

const result = await connect(app, server, "hub", async (ctx) => {
  await initialize(ctx, workspace(workDir));
  return run(ctx);
});
report(result, await finish(server));
