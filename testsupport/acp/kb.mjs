// The official client SDK as an editor's knowledge-base page over `quarn acp`: records with
// their checks, scans and their runs, queries, schedules and publishing a base over MCP. The
// caller owns the configuration folder and writes settings whose provider "loop" (model m1)
// answers the indexer on a loopback server:
//   node kb.mjs <quarn binary> <work dir> <source dir>
// Prints a JSON summary as the last line. Exits 0 on success, 1 on a failed check, 77 when the
// SDK is not installed.
import assert from "node:assert/strict";
import { acp, connect, finish, initialize, refusal, report, startServer } from "./editor.mjs";

const [binary, workDir, sourceDir] = process.argv.slice(2);
const server = startServer(binary, workDir);
// The management scheduler's reports, in arrival order.
const cronEvents = [];
const app = acp.client().onNotification("*", (ctx) => {
  if (ctx.method === "_quarn/session_event" && ctx.params?.event === "cron_completed") {
    cronEvents.push(ctx.params);
  }
});

const kb = (ctx, op, params) => ctx.request(`quarn/manage/knowledge-bases/${op}`, params);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Polls until `done` holds of what `read` gives, for at most a minute.
async function until(read, done, what) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const value = await read();
    if (done(value)) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(value)}`);
    await sleep(100);
  }
}
const indexed = (ctx, id) =>
  until(
    () => kb(ctx, "get", { id }),
    (v) => v.status === "completed" && v.indexing === undefined,
    "a completed index",
  );
const settledRuns = (ctx, id, n) =>
  until(
    () => kb(ctx, "runs/list", { id }),
    (v) => v.runs.length >= n && v.runs.every((r) => r.status !== "running"),
    `${n} finished runs`,
  );

async function run(ctx) {
  const out = {};
  const good = { name: "Src", rootDir: sourceDir, preprocessProfile: "code" };

  // The checks before any write, in their order; none of them writes a base.
  const rejected = {
    providerAlone: { ...good, provider: "loop" },
    unknownProvider: { ...good, provider: "nope", model: "m1" },
    modelCase: { ...good, provider: "loop", model: "M1" },
    modeCase: { ...good, mode: "PLAN" },
    thinking: { ...good, thinkingLevel: "warm" },
    badSchedule: { ...good, schedule: "sometimes" },
    relativeRoot: { ...good, rootDir: "src" },
    noName: { ...good, name: "" },
  };
  out.rejected = {};
  for (const [name, knowledgeBase] of Object.entries(rejected)) {
    out.rejected[name] = await refusal(kb(ctx, "create", { knowledgeBase }));
  }
  assert.deepEqual((await kb(ctx, "list", {})).knowledgeBases, []);
  // A disabled base's schedule is not parsed.
  const disabled = await kb(ctx, "create", {
    knowledgeBase: { ...good, name: "Off", enabled: false, schedule: "sometimes" },
  });
  assert.equal(disabled.knowledgeBase.enabled, false);
  out.disabledScan = await refusal(kb(ctx, "scan", { id: disabled.knowledgeBase.id }));

  const created = await kb(ctx, "create", {
    knowledgeBase: { ...good, provider: "loop", model: "m1", ignoreGlobs: ["*.tmp"] },
  });
  const id = created.knowledgeBase.id;
  assert.equal(created.status, "unindexed");
  assert.equal(created.snapshot, null);
  out.id = id;
  out.disabledId = disabled.knowledgeBase.id;

  // The provider holds the first indexer answer, so the second scan finds the job running.
  const first = await kb(ctx, "scan", { id });
  const second = await kb(ctx, "scan", { id });
  out.scans = [first.alreadyRunning, second.alreadyRunning];
  assert.equal(first.indexing.running, true);
  const view = await indexed(ctx, id);
  out.snapshotFiles = view.snapshot.fileCount;
  const runs = (await settledRuns(ctx, id, 2)).runs;
  await sleep(1500);
  out.runCount = (await kb(ctx, "runs/list", { id })).runs.length;
  out.runStatuses = runs.map((r) => r.status);
  out.activeRuns = runs.filter((r) => r.active).length;
  const one = await kb(ctx, "runs/get", { id, runId: runs[0].runId });
  assert.equal(one.run.runId, runs[0].runId);
  out.runGetMissing = await refusal(kb(ctx, "runs/get", { id, runId: "knowledge_index_nothing" }));

  const found = await kb(ctx, "query", { id, query: "Backoff", limit: 50 });
  out.queryPaths = [...new Set(found.query.chunks.map((c) => c.relativePath))];
  out.sources = (await kb(ctx, "sources/list", { id })).sources.map((s) => s.relativePath).sort();
  out.blankQuery = await refusal(kb(ctx, "query", { id, query: "   " }));
  out.blankId = await refusal(kb(ctx, "get", { id: "  " }));
  out.missing = await refusal(kb(ctx, "get", { id: "kb-none" }));
  assert.deepEqual(await kb(ctx, "status", { id }), await kb(ctx, "get", { id }));

  // An update that names one member keeps the others.
  const renamed = await kb(ctx, "update", { id, knowledgeBase: { name: "Renamed" } });
  out.renamed = renamed.knowledgeBase;
  out.renamedStatus = renamed.status;

  // A key changed in the settings reaches the next index run.
  await ctx.request("quarn/manage/settings/patch", {
    patch: { providerKey: { name: "loop", key: "sk-rotated-0123" } },
  });
  await kb(ctx, "scan", { id });
  await indexed(ctx, id);
  await settledRuns(ctx, id, 3);

  const cleared = await kb(ctx, "clear", { id });
  assert.deepEqual(cleared, { cleared: true, id });
  out.afterClear = (await kb(ctx, "get", { id })).status;
  out.sourcesAfterClear = (await kb(ctx, "sources/list", { id })).sources;
  out.queryAfterClear = await refusal(kb(ctx, "query", { id, query: "Backoff" }));

  // Every second on the running scheduler: the index job is reported like any other job.
  await kb(ctx, "update", { id, knowledgeBase: { schedule: "@every 1s" } });
  const job = `knowledge-base-index:${id}`;
  out.cronCompleted = await until(
    async () => cronEvents.find((e) => e.jobId === job && e.status === "success") ?? null,
    (e) => e !== null,
    "a cron_completed event of the index job",
  );

  // A schedule: words become cron forms; switching it off removes the job.
  await kb(ctx, "update", { id, knowledgeBase: { schedule: " Hourly " } });
  out.scheduleOn = await kb(ctx, "schedule", { id });
  out.scheduleOff = await kb(ctx, "schedule", { id, enabled: false });

  out.apply = await kb(ctx, "mcp/apply", { id });
  await kb(ctx, "mcp/apply", { id: disabled.knowledgeBase.id });
  out.applyOff = await kb(ctx, "mcp/apply", { id, enabled: false });
  out.applyMissing = await refusal(kb(ctx, "mcp/apply", { id: "kb-none" }));

  const deleted = await kb(ctx, "delete", { id: disabled.knowledgeBase.id });
  assert.deepEqual(deleted, { deleted: true, id: disabled.knowledgeBase.id });
  out.deleteMissing = await refusal(kb(ctx, "delete", { id: disabled.knowledgeBase.id }));
  out.listed = (await kb(ctx, "list", {})).knowledgeBases.map((v) => v.knowledgeBase.id);
  return out;
}

const result = await connect(app, server, "knowledge bases", async (ctx) => {
  await initialize(ctx);
  return run(ctx);
});
report(result, await finish(server));
