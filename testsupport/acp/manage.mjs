// The official client SDK as an editor's settings and provider pages over `quarn acp`. The
// caller owns the configuration folder (QUARN_DIR and HOME in the environment) and writes
// settings whose providers are "loop" (the default) and "stall" (a provider that never
// answers), both on a loopback server at the base URL given:
//   node manage.mjs <quarn binary> <work dir> <base url>
// Prints a JSON summary of what the editor saw as the last line. Exits 0 on success, 1 on a
// failed check, 77 when the SDK is not installed.
import assert from "node:assert/strict";
import { acp, connect, finish, initialize, refusal, report, startServer } from "./editor.mjs";

const [binary, workDir, baseUrl] = process.argv.slice(2);
const server = startServer(binary, workDir);
const app = acp.client();

const manage = (ctx, op, params) => ctx.request(`quarn/manage/${op}`, params);
const names = (catalog) => catalog.providers.map((p) => p.name);

async function run(ctx) {
  const out = {};
  const patched = await manage(ctx, "settings/patch", {
    patch: { defaultMode: "plan", thinkingLevel: "high", sandboxEnabled: true },
  });
  assert.equal(patched.defaultMode, "plan");
  assert.equal(patched.thinkingLevel, "high");
  assert.equal(patched.sandboxEnabled, true);
  out.loopKey = patched.providers.find((p) => p.name === "loop").maskedKey;

  out.notWritable = await refusal(manage(ctx, "settings/patch", { patch: { theme: "dark" } }));
  out.unknownMethod = await refusal(manage(ctx, "nothing/here", {}));

  const saved = await manage(ctx, "providers/save", {
    id: "extra",
    provider: { api: "openai-chat", baseUrl, models: [{ id: "e1" }, { id: "e2" }] },
    apiKey: "sk-extra-0123456789abc",
  });
  const extra = saved.providers.find((p) => p.name === "extra");
  assert.equal(extra.maskedKey, "sk-***abc");
  assert.equal(extra.modelCount, 2);
  assert.equal(saved.providerConfigs.find((c) => c.id === "extra").globalOverride, true);
  assert.deepEqual(
    saved.models.filter((m) => m.provider === "extra").map((m) => m.id),
    ["e1", "e2"],
  );

  const renamed = await manage(ctx, "providers/save", {
    id: "extra2",
    previousId: "extra",
    provider: { models: [{ id: "e3" }] },
  });
  assert.ok(names(renamed).includes("extra2"));
  assert.ok(!names(renamed).includes("extra"));
  out.refusedDelete = await refusal(manage(ctx, "providers/delete", { id: "loop" }));
  const deleted = await manage(ctx, "providers/delete", { id: "extra2" });
  assert.ok(!names(deleted).includes("extra2"));

  const listed = await manage(ctx, "providers/list", {});
  assert.equal(listed.providers[0].name, "loop");
  // No key appears anywhere in the listing, whatever view carries it.
  const listing = JSON.stringify(listed);
  out.keysShown = ["sk-loop", "sk-stall-0123456789", "sk-extra"].filter((k) => listing.includes(k));

  // A provider test that waits on a stalled provider does not hold up later requests.
  const order = [];
  const started = Date.now();
  const tested = manage(ctx, "providers/test", { provider: "stall" }).then((r) => {
    order.push("test");
    return r;
  });
  const settings = await manage(ctx, "settings/get", {});
  order.push("settings");
  assert.equal(settings.defaultMode, "plan");
  out.test = await tested;
  out.testSeconds = (Date.now() - started) / 1000;
  out.order = order;
  return out;
}

const result = await connect(app, server, "manage", async (ctx) => {
  await initialize(ctx);
  return run(ctx);
});
report(result, await finish(server));
