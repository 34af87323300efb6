// The official client SDK as an editor's application, environment, serve and channel pages
// over `quarn acp`. The caller owns the configuration folder (QUARN_DIR and HOME in the
// environment), writes settings whose default provider answers on a loopback server, and
// gives a hand-written serve.json to lay under a patch at the end:
//   node app.mjs <quarn binary> <work dir> <hand-written serve.json>
// Prints a JSON summary of what the editor saw as the last line. Exits 0 on success, 1 on a
// failed check, 77 when the SDK is not installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { acp, connect, finish, initialize, refusal, report, startServer } from "./editor.mjs";

const [binary, workDir, handWritten] = process.argv.slice(2);
const configDir = process.env.QUARN_DIR;
const settingsFile = path.join(configDir, "settings.json");
const envFile = path.join(configDir, "env.json");
const serveFile = path.join(configDir, "serve.json");
const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, "utf8") : null);

const server = startServer(binary, workDir);
const app = acp.client().onNotification("session/update", () => {});

const manage = (ctx, op, params) => ctx.request(`quarn/manage/${op}`, params);
// A refused patch that must leave `file` exactly as it was.
async function refusedUnchanged(ctx, op, params, file) {
  const before = read(file);
  const err = await refusal(manage(ctx, op, params));
  assert.equal(read(file), before, `${op} ${JSON.stringify(params)} changed ${file}`);
  return err;
}

async function application(ctx, sessionId) {
  const out = {};
  // The artifact switch reaches a session opened before the patch.
  const patched = await manage(ctx, "application/patch", {
    patch: { defaults: { enableACPArtifact: true } },
  });
  assert.equal(patched.defaults.enableACPArtifact, true);
  const answer = await ctx.request("session/prompt", {
    sessionId,
    prompt: [{ type: "text", text: "hello" }],
  });
  out.promptStop = answer.stopReason;

  const merged = await manage(ctx, "application/patch", {
    patch: { retry: { maxRetries: 2 }, sandbox: { level: "strict" }, defaults: { defaultMode: " plan " } },
  });
  out.shownMode = merged.defaults.defaultMode;
  out.sandbox = merged.sandbox;

  out.halfValid = await refusedUnchanged(
    ctx,
    "application/patch",
    { patch: { compaction: { enabled: true }, approval: { confirmBeforeWrite: "yes" } } },
    settingsFile,
  );
  // One table per kind; every value is refused and nothing is written.
  const kinds = {
    "toolExecution.maxConcurrency": [2.5, "5", null, 0, true],
    "compaction.reserveTokens": [-1, 1.5],
    "contextFiles.extraFiles": [["a", "  "], "a", [1]],
    "toolExecution.mode": ["Sequential", " parallel"],
    "defaults.defaultMode": ["PLAN", null],
    "retry.enabled": ["true", null],
  };
  out.kinds = {};
  for (const [field, values] of Object.entries(kinds)) {
    const [section, key] = field.split(".");
    out.kinds[field] = [];
    for (const value of values) {
      const err = await refusedUnchanged(
        ctx,
        "application/patch",
        { patch: { [section]: { [key]: value } } },
        settingsFile,
      );
      assert.equal(err.data.code, "application_field_invalid");
      assert.equal(err.data.section, section);
      assert.equal(err.data.field, key);
      out.kinds[field].push(err.message);
    }
  }
  const token = await manage(ctx, "application/patch", {
    patch: { imageGeneration: { token: "${QUARN_E2E_UNSET_TOKEN}" } },
  });
  out.unsetTokenConfigured = token.imageGeneration.tokenConfigured;
  const real = await manage(ctx, "application/patch", {
    patch: { imageGeneration: { token: "img-e2e-secret-0123" } },
  });
  out.realTokenConfigured = real.imageGeneration.tokenConfigured;
  out.tokenShown = JSON.stringify(await manage(ctx, "application/get", {})).includes("img-e2e");
  return out;
}

async function environment(ctx) {
  const out = {};
  await manage(ctx, "env/patch", {
    set: [
      { name: "BETA", value: "beta-secret" },
      { name: "  ALPHA ONE  ", value: " spaced " },
    ],
  });
  const listed = await manage(ctx, "env/get", {});
  out.listed = listed;
  out.valuesShown = ["beta-secret", " spaced "].some((s) => JSON.stringify(listed).includes(s));
  out.equalsName = await refusedUnchanged(
    ctx,
    "env/patch",
    { set: [{ name: "A=B", value: "1" }] },
    envFile,
  );
  out.duplicate = await refusedUnchanged(
    ctx,
    "env/patch",
    { set: [{ name: "BETA", value: "1" }, { name: " BETA ", value: "2" }] },
    envFile,
  );
  out.conflict = await refusedUnchanged(
    ctx,
    "env/patch",
    { set: [{ name: "GAMMA", value: "1" }], unset: ["GAMMA"] },
    envFile,
  );
  const removed = await manage(ctx, "env/patch", { unset: ["BETA", "NEVER SET"] });
  out.afterUnset = removed.variables.map((v) => v.name);
  fs.writeFileSync(envFile, '{"vars": {"KEPT": "1"');
  out.broken = await refusedUnchanged(ctx, "env/patch", { unset: ["KEPT"] }, envFile);
  out.brokenListed = (await manage(ctx, "env/get", {})).variables;
  return out;
}

async function serveConfig(ctx) {
  const out = {};
  assert.equal(read(serveFile), null);
  const defaults = await manage(ctx, "serve/get", {});
  out.defaultListen = defaults.api.listen;
  out.createdByGet = read(serveFile) !== null;
  await manage(ctx, "serve/patch", { patch: { api: { logLevel: "warn" } } });
  out.fileMode = fs.statSync(serveFile).mode & 0o777;
  out.logLevel = (await manage(ctx, "serve/get", {})).api.logLevel;

  const coupled = [
    [{ api: { enableSubAgents: false }, features: { multiAgent: true } }, ["api.enableSubAgents", "features.multiAgent"]],
    [{ features: { webUI: false }, webUI: { enabled: true } }, ["webUI.enabled", "features.webUI"]],
    [{ cron: { enabled: true }, features: { cron: false } }, ["cron.enabled", "features.cron"]],
    [{ api: { backgroundRunMaxSeconds: 600 }, agent: { backgroundRunMaxSecs: 900 } }, ["api.backgroundRunMaxSeconds", "agent.backgroundRunMaxSecs"]],
  ];
  out.coupled = [];
  for (const [patch, fields] of coupled) {
    const answer = await manage(ctx, "serve/patch", { patch });
    const again = await manage(ctx, "serve/get", {});
    const pick = (view) =>
      fields.map((f) => {
        const [section, key] = f.split(".");
        return view[section][key];
      });
    assert.deepEqual(pick(again), pick(answer), `${JSON.stringify(patch)} read back`);
    out.coupled.push(pick(answer));
  }
  out.thresholds = [];
  for (const value of [0, 1, 1.5, -0.1]) {
    try {
      const answer = await manage(ctx, "serve/patch", { patch: { agent: { budgetPressureThreshold: value } } });
      out.thresholds.push(answer.agent.budgetPressureThreshold);
    } catch (err) {
      out.thresholds.push(err.message);
    }
  }
  out.emptySession = await refusedUnchanged(ctx, "serve/patch", { patch: { api: { session: {} } } }, serveFile);
  out.nullTimeout = await refusedUnchanged(
    ctx,
    "serve/patch",
    { patch: { api: { session: { idleTimeoutSeconds: null } } } },
    serveFile,
  );
  out.channelsSection = await refusedUnchanged(ctx, "serve/patch", { patch: { channels: {} } }, serveFile);

  fs.copyFileSync(handWritten, serveFile);
  const kept = await manage(ctx, "serve/patch", { patch: { cron: { interval: 120 } } });
  out.handInterval = kept.cron.interval;
  // The channel patches below change the file again; the caller checks this copy.
  fs.copyFileSync(serveFile, `${handWritten}.after`);
  return out;
}

async function channels(ctx) {
  const out = {};
  const set = await manage(ctx, "channels/patch", {
    patch: { wechat: { enabled: true, credPath: "/creds/wx.json" }, feishu: { appId: " app-1 ", appSecret: "fs-secret-1" } },
  });
  out.set = set;
  out.secretsShown = ["fs-secret", "app-1", "/creds/"].some((s) => JSON.stringify(set).includes(s));
  out.cleared = (await manage(ctx, "channels/patch", { patch: { wechat: { clearCredPath: true } } })).wechat;
  out.together = await refusedUnchanged(
    ctx,
    "channels/patch",
    { patch: { wechat: { credPath: "/x", clearCredPath: false } } },
    serveFile,
  );
  out.allFour = await refusedUnchanged(
    ctx,
    "channels/patch",
    { patch: { feishu: { appSecret: "s", clearAppSecret: true, appId: "a", clearAppId: true } } },
    serveFile,
  );
  out.array = await refusedUnchanged(ctx, "channels/patch", { patch: { wechat: [] } }, serveFile);
  out.unknownKey = await refusedUnchanged(
    ctx,
    "channels/patch",
    { patch: { wechat: { enabled: false, token: "t" } } },
    serveFile,
  );
  out.unknownSection = await refusedUnchanged(
    ctx,
    "channels/patch",
    { patch: { artifact: true, slack: {} } },
    serveFile,
  );
  out.final = await manage(ctx, "channels/get", {});
  return out;
}

const result = await connect(app, server, "app", async (ctx) => {
  await initialize(ctx);
  const made = await ctx.request("session/new", { cwd: workDir, mcpServers: [] });
  return {
    application: await application(ctx, made.sessionId),
    env: await environment(ctx),
    serve: await serveConfig(ctx),
    channels: await channels(ctx),
  };
});
report(result, await finish(server));
