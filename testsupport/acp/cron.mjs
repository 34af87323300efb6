// The official client SDK as an editor's skills, MCP and scheduled-jobs pages over
// `quarn acp`. The caller owns the configuration folder (QUARN_DIR and HOME in the
// environment, QUARN_ACP_CRON_INTERVAL short) and a loopback provider whose chat answers
// prompts at once, fails those holding FAIL-ME and never answers those holding STALL-ME:
//   node cron.mjs main <quarn binary> <work dir> <other project dir>
//   node cron.mjs noprovider <quarn binary> <work dir> <base url>
// Prints a JSON summary of what the editor saw as the last line. Exits 0 on success, 1 on a
// failed check, 77 when the SDK is not installed.
import { readFileSync, existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { acp, connect, finish, initialize, refusal, report, startServer } from "./editor.mjs";

const [mode, binary, workDir, extra] = process.argv.slice(2);
const configDir = process.env.QUARN_DIR;
const settingsPath = join(configDir, "settings.json");
const mcpPath = join(configDir, "mcp.json");
const readSettings = () => JSON.parse(readFileSync(settingsPath, "utf8"));

const server = startServer(binary, workDir);

// Every cron_completed event and every answered run, in arrival order.
const wire = [];
const answered = new Set();
const waiters = [];
const wake = () => {
  for (const w of waiters.splice(0)) w();
};
const app = acp.client().onNotification("*", (ctx) => {
  if (ctx.method !== "_quarn/session_event" || ctx.params?.event !== "cron_completed") return;
  wire.push({ event: ctx.params, answeredBefore: answered.has(ctx.params.jobId) });
  wake();
});
async function until(pred, what) {
  const deadline = Date.now() + 60000;
  while (!wire.some(pred)) {
    if (Date.now() > deadline) throw new Error(`no ${what}`);
    await new Promise((resolve) => {
      waiters.push(resolve);
      setTimeout(resolve, 200);
    });
  }
  return wire.find(pred);
}
const completed = (id, status) => (w) =>
  w.event && w.event.jobId === id && (status === undefined || w.event.status === status);

const manage = (ctx, op, params) => ctx.request(`quarn/manage/${op}`, params);

async function skills(ctx, out) {
  const listed = await manage(ctx, "skills/list", { cwd: workDir });
  assert.equal(listed.cwd, workDir);
  const mine = listed.skills.find((s) => s.name === "deploy-notes");
  assert.deepEqual(mine, {
    name: "deploy-notes",
    description: "How releases are written up",
    source: "project",
    enabled: true,
  });

  const off = await manage(ctx, "skills/set", { cwd: workDir, name: " deploy-notes ", enabled: false });
  assert.deepEqual(off, { name: "deploy-notes", enabled: false, skillsDisabled: ["deploy-notes"] });
  assert.deepEqual(readSettings().skills, { disabled: ["deploy-notes"] });
  const shown = await manage(ctx, "skills/list", { cwd: workDir });
  assert.equal(shown.skills.find((s) => s.name === "deploy-notes").enabled, false);

  const on = await manage(ctx, "skills/set", { cwd: workDir, name: "deploy-notes", enabled: true });
  assert.deepEqual(on.skillsDisabled, []);
  out.skillsKeyAfterEnable = "skills" in readSettings();

  // A hand-edited list comes back trimmed, without blanks or repeats, sorted.
  const edited = readSettings();
  edited.skills = { disabled: [" zeta ", "", "alpha", "zeta", "  "] };
  writeFileSync(settingsPath, JSON.stringify(edited, null, 2));
  const normalised = await manage(ctx, "skills/set", { cwd: workDir, name: "deploy-notes", enabled: false });
  out.normalised = normalised.skillsDisabled;
  out.normalisedFile = readSettings().skills;
  await manage(ctx, "skills/set", { cwd: workDir, name: "deploy-notes", enabled: true });

  out.relative = await refusal(manage(ctx, "skills/list", { cwd: "work" }));
  out.otherProject = await refusal(
    manage(ctx, "skills/set", { cwd: extra, name: "deploy-notes", enabled: false }),
  );
  out.noEnabled = await refusal(manage(ctx, "skills/set", { cwd: workDir, name: "deploy-notes" }));
}

async function mcp(ctx, out) {
  const set = await manage(ctx, "mcp/set", {
    servers: [
      {
        name: "docs",
        type: "http",
        // Off, so the session opened below does not try to reach it.
        enabled: false,
        url: "http://127.0.0.1:1/mcp",
        headers: [{ name: "Authorization", value: "Bearer secret-docs-token" }],
      },
      {
        name: "local",
        enabled: false,
        command: "node",
        args: ["server.js"],
        env: [{ name: "TOKEN", value: "tok-123" }],
      },
    ],
  });
  assert.equal(set.scope, "global");
  assert.equal(set.sessionId, "");
  assert.equal(set.path, mcpPath);
  out.mcpSetView = set.servers;
  const before = readFileSync(mcpPath, "utf8");
  const listed = await manage(ctx, "mcp/list", {});
  out.secretsShown = ["secret-docs-token", "tok-123"].filter((s) => JSON.stringify(listed).includes(s));
  // What the editor was shown, sent back whole, changes nothing in the file.
  await manage(ctx, "mcp/set", { scope: " global ", servers: listed.servers });
  out.maskedRoundTripUnchanged = readFileSync(mcpPath, "utf8") === before;
  out.maskedWithoutStored = await refusal(
    manage(ctx, "mcp/set", {
      servers: [{ name: "docs", headers: [{ name: "X-New", value: "***" }] }],
    }),
  );
  out.urlWithoutType = await refusal(
    manage(ctx, "mcp/set", { servers: [{ name: "web", url: "http://127.0.0.1:1/x" }] }),
  );
  out.capitalType = await refusal(
    manage(ctx, "mcp/set", { servers: [{ name: "web", type: "HTTP", url: "http://127.0.0.1:1/x" }] }),
  );
  out.notWritable = await refusal(
    manage(ctx, "mcp/set", { servers: [{ name: "web", zeta: 1, alpha: 2, command: "x" }] }),
  );
  out.fileAfterRefusals = readFileSync(mcpPath, "utf8") === before;

  const session = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });
  const project = await manage(ctx, "mcp/set", {
    scope: "project",
    sessionId: session.sessionId,
    servers: [{ name: "proj", command: "true" }],
  });
  assert.equal(project.path, join(workDir, ".quarn", "mcp.json"));
  out.projectFile = JSON.parse(readFileSync(project.path, "utf8"));
  out.unknownSession = await refusal(
    manage(ctx, "mcp/list", { scope: "project", sessionId: "no-such-session" }),
  );
  out.scopeCase = await refusal(manage(ctx, "mcp/list", { scope: "Global" }));
}

async function cron(ctx, out) {
  const listed = await manage(ctx, "cron/list", {});
  out.listRunning = listed.running;

  const plain = await manage(ctx, "cron/create", { name: "notes", prompt: "  Write notes" });
  out.plain = plain.job;

  const every = await manage(ctx, "cron/create", {
    name: "tick",
    prompt: "Say tick",
    schedule: "@every 1s",
    mode: "agent",
  });
  await until(completed(every.job.id, "success"), "a success of the recurring job");
  await until(completed(plain.job.id), "the one-shot job's run");
  out.plainEvent = wire.find(completed(plain.job.id)).event;
  // Stop the recurring job so later runs are the ones the test starts.
  await manage(ctx, "cron/update", { id: ` ${every.job.id} `, enabled: false });

  // Created switched off, so the scheduler does not run it before it becomes recurring.
  const daily = await manage(ctx, "cron/create", {
    name: "daily",
    prompt: "Daily summary",
    enabled: false,
  });
  const recurring = await manage(ctx, "cron/update", { id: daily.job.id, schedule: "@daily" });
  out.updatedToDaily = recurring.job;

  const manual = await manage(ctx, "cron/create", {
    name: "manual",
    prompt: "Manual job",
    schedule: "@weekly",
  });
  const answer = await manage(ctx, "cron/run", { id: manual.job.id });
  answered.add(manual.job.id);
  out.runAnswer = answer;
  // Whether the run's answer had arrived when its event did.
  out.runEvent = await until(completed(manual.job.id), "the manual run's end");

  const failing = await manage(ctx, "cron/create", {
    name: "failing",
    prompt: "FAIL-ME please",
    schedule: "@weekly",
  });
  await manage(ctx, "cron/run", { id: failing.job.id });
  out.failedEvent = (await until(completed(failing.job.id), "the failing run's end")).event;

  out.createWithId = await refusal(manage(ctx, "cron/create", { id: "x", name: "n", prompt: "p" }));
  out.badMode = await refusal(manage(ctx, "cron/create", { name: "n", prompt: "p", mode: "Agent" }));
  out.removeUnknown = await refusal(manage(ctx, "cron/remove", { id: "cron-missing" }));
  out.updateUnknown = await refusal(manage(ctx, "cron/update", { id: "cron-missing", name: "x" }));
  const removed = await manage(ctx, "cron/remove", { id: failing.job.id });
  out.removed = removed;

  const final = await manage(ctx, "cron/list", {});
  out.finalNames = final.jobs.map((j) => j.name);

  const stall = await manage(ctx, "cron/create", {
    name: "stall",
    prompt: "STALL-ME forever",
    schedule: "@weekly",
  });
  await manage(ctx, "cron/run", { id: stall.job.id });
  await new Promise((resolve) => setTimeout(resolve, 1500));
  out.stallId = stall.job.id;
}

async function noProvider(ctx, out) {
  out.before = await refusal(manage(ctx, "cron/list", {}));
  await manage(ctx, "providers/save", {
    id: "loop",
    provider: { api: "openai-chat", baseUrl: extra, models: [{ id: "m1" }] },
    apiKey: "sk-loop-0123456789abcdef",
  });
  await manage(ctx, "settings/patch", { patch: { defaultProvider: "loop", defaultModel: "m1" } });
  const after = await manage(ctx, "cron/list", {});
  out.after = { enabled: after.enabled, running: after.running, jobs: after.jobs };
}

const out = {};
const result = await connect(app, server, "cron script", async (ctx) => {
  await initialize(ctx);
  if (mode === "noprovider") {
    await noProvider(ctx, out);
  } else {
    await skills(ctx, out);
    await mcp(ctx, out);
    await cron(ctx, out);
  }
  return out;
}, (err) => ({ error: String(err), out, wire }));
// End of input while the stalled job runs: the server cancels it and exits.
const ended = Date.now();
const code = await finish(server);
result.exitSeconds = (Date.now() - ended) / 1000;
result.exitCode = code;
result.stallEvent = wire.find((w) => w.event && w.event.jobId === out.stallId)?.event ?? null;
result.mcpExists = existsSync(mcpPath);
report(result, code);
