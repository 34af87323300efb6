// The chat page's header and panels against a real `quarn serve`: export after a HEAD, the
// supervisor status, the paged trajectory, and background runs with stop, reconnect and
// abandon.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launch, openPage, Serve, skip, until, waitIdle } from "./harness.mjs";
import { functionCall, message, startResponsesProvider } from "./responses_provider.mjs";

let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const composer = '[data-testid="composer"]';

// A server (not started) whose provider "loop" answers through Responses background runs
// scripted by `turns`.
async function backgroundServe(turns, settings = {}) {
  const responses = await startResponsesProvider(turns);
  const serve = new Serve({
    settings: {
      ...settings,
      providers: {
        loop: { apiKey: "sk-loop-secret", baseUrl: responses.url, api: "openai-responses", responses: { background: true }, models: [{ id: "m1", name: "Loop Model", contextWindow: 64000 }] },
      },
    },
  });
  return { responses, serve };
}

describe("chat panels", { skip }, () => {
  let serve;
  const sid = "00000000c1c2c3c4";
  before(async () => {
    serve = await new Serve().start();
    for (let i = 0; i < 12; i++) {
      let r;
      // The session stays reserved a moment after its last run ended.
      await until(async () => {
        r = await serve.api("POST", `/api/sessions/${sid}/runs`, { message: `step ${i}`, transcript: true }, { "Idempotency-Key": `traj-${i}` });
        return r.status !== 409;
      }, 30000, "the session to take a run");
      assert.equal(r.status, 202, JSON.stringify(r.json));
      await waitIdle(serve, sid);
    }
  });
  after(async () => serve?.close());

  test("export asks with HEAD first, then downloads the log", async () => {
    const { context, page } = await openPage(browser, "about:blank");
    const seen = [];
    page.on("request", (r) => r.url().includes("/export") && seen.push(`${r.method()} ${new URL(r.url()).search}`));
    await page.goto(`${serve.url}/#/chat?session=${sid}`);
    await page.click('[data-panel="export"]');
    await page.locator('[data-testid="export"] input[type="checkbox"]').check();
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: 20000 }), page.click('[data-testid="export-download"]')]);
    const file = await download.path();
    assert.ok(file && (await import("node:fs")).readFileSync(file, "utf8").length > 0);
    assert.equal(seen[0], "HEAD ?format=log&include_descendants=true");
    assert.equal(new URL(download.url()).search, "?format=log&include_descendants=true");
    await context.close();
  });

  test("a refused export shows the server's message and downloads nothing", async () => {
    const { context, page } = await openPage(browser, "about:blank");
    await page.route("**/api/sessions/*/export*", (route) =>
      route.request().method() === "HEAD" ? route.fulfill({ status: 409, json: { error: "export is busy" } }) : route.continue(),
    );
    let downloads = 0;
    page.on("download", () => downloads++);
    await page.goto(`${serve.url}/#/chat?session=${sid}`);
    await page.click('[data-panel="export"]');
    await page.click('[data-testid="export-download"]');
    await page.locator('[data-testid="export"] .error').waitFor({ timeout: 10000 });
    assert.equal(downloads, 0);
    await context.close();
  });

  test("the trajectory pages with before", async () => {
    const { context, page } = await openPage(browser, "about:blank");
    const asked = [];
    page.on("request", (r) => r.url().includes("/trajectory") && asked.push(new URL(r.url()).searchParams));
    await page.goto(`${serve.url}/#/chat?session=${sid}`);
    await page.click('[data-panel="trajectory"]');
    const items = page.locator('[data-testid="trajectory"] li');
    await until(async () => (await items.count()) === 50, 20000, "the first page");
    const firstPage = await items.evaluateAll((l) => l.map((x) => x.getAttribute("data-record")));
    await page.click('[data-testid="trajectory-earlier"]');
    await until(async () => (await items.count()) > 50, 20000, "the earlier page");
    const all = await items.evaluateAll((l) => l.map((x) => x.getAttribute("data-record")));
    assert.ok(asked[1]?.get("before"), "the second page is asked with before");
    assert.deepEqual(all.slice(-50), firstPage, "the earlier records come before the first page");
    assert.equal(new Set(all).size, all.length, "no record twice");
    await context.close();
  });

  test("an /esm command shows the objective's status in the header", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/chat?session=${sid}`);
    await page.fill(composer, "/esm keep the notes tidy");
    await page.press(composer, "Enter");
    const status = page.locator('[data-testid="esm-status"]');
    await status.waitFor({ timeout: 30000 });
    const snap = (await serve.api("GET", `/api/sessions/${sid}/runtime`)).json.esm;
    assert.ok(snap && snap.status && snap.status !== "none", JSON.stringify(snap));
    await until(async () => (await status.textContent()).includes(snap.status), 20000, "the status");
    await context.close();
  });
});

describe("background runs", { skip }, () => {
  let serve;
  let responses;
  before(async () => {
    ({ responses, serve } = await backgroundServe([{ polls: 2, output: [message("Done in the background.")] }]));
    await serve.start();
  });
  after(async () => {
    await serve?.close();
    await responses?.close();
  });

  test("an x_background run is shown with its state and can be reconnected and abandoned", async () => {
    const sub = await serve.api("POST", "/v1/chat/completions", { model: "m1", x_background: true, messages: [{ role: "user", content: "work quietly" }] });
    assert.equal(sub.status, 202, JSON.stringify(sub.json));
    const sid = sub.json.sessionId;
    assert.ok(sid, JSON.stringify(sub.json));
    // The remote run's own id comes with the session run's events.
    const runId = await until(async () => {
      const ev = (await serve.api("GET", `/api/sessions/${sid}/run-events`)).json?.events ?? [];
      return ev.map((e) => e.data?.responseRunId).find(Boolean);
    }, 30000, "the remote run");
    await until(async () => (await serve.api("GET", `/api/responses/runs/${runId}?session_id=${sid}`)).json?.state === "completed", 60000, "the remote run to settle");
    await waitIdle(serve, sid);

    const { context, page } = await openPage(browser, `${serve.url}/#/chat?session=${sid}`);
    await page.click('[data-panel="background"]');
    const card = page.locator(`[data-background-run="${runId}"]`);
    await card.waitFor({ timeout: 20000 });
    assert.equal(await card.locator('[data-testid="background-state"]').textContent(), "completed");

    const asked = [];
    page.on("request", (r) => asked.push(`${r.method()} ${new URL(r.url()).pathname}`));
    await card.locator('[data-testid="background-reconnect"]').click();
    await until(() => asked.includes(`POST /api/responses/runs/${runId}/reconnect`), 10000, "the reconnect");
    // The run had ended: nothing is followed, and the composer stays free.
    await until(async () => (await page.locator('[data-testid="notices"]').innerText()).includes("后台运行已经结束"), 10000, "the notice");
    await page.waitForTimeout(500);
    assert.equal(await page.locator('[data-testid="stop"]').count(), 0, "no Stop for a run that ended");
    await page.fill(composer, "still free");
    assert.equal(await page.locator('[data-testid="send"]').isDisabled(), false);
    await page.fill(composer, "");

    // Abandon asks first; a refusal of the confirmation sends nothing.
    let confirmations = 0;
    page.on("dialog", (d) => {
      confirmations++;
      void (confirmations === 1 ? d.dismiss() : d.accept());
    });
    await card.locator('[data-testid="background-abandon"]').click();
    await until(() => confirmations === 1, 5000, "the first confirmation");
    assert.ok(!asked.some((a) => a.endsWith("/abandon")));
    await card.locator('[data-testid="background-abandon"]').click();
    await until(() => asked.includes(`POST /api/responses/runs/${runId}/abandon`), 10000, "the abandon");

    // Recovery sends only the ticked calls, and only after they were ticked.
    await card.locator('[data-testid="background-recover"]').click();
    const list = page.locator('[data-testid="recover-list"]');
    await list.waitFor();
    assert.equal(await list.locator('[data-testid="recover-confirm"]').isDisabled(), true);
    await context.close();
  });
});

describe("stopping a background run", { skip }, () => {
  let serve;
  let responses;
  before(async () => {
    // The remote response never settles by itself.
    ({ responses, serve } = await backgroundServe([{ polls: 1e9, output: [message("Never shown.")] }]));
    await serve.start();
  });
  after(async () => {
    await serve?.close();
    await responses?.close();
  });

  test("Stop ends the run cancelled within a second and the provider gets its cancel", async () => {
    const { context, page } = await openPage(browser, serve.url);
    const replies = [];
    page.on("response", (r) => {
      if (r.request().method() === "POST" && /^\/api\/sessions\/[^/]+\/runs$/.test(new URL(r.url()).pathname)) void r.json().then((j) => replies.push(j));
    });
    await page.waitForSelector(composer);
    await page.fill(composer, "work for a long time");
    await page.click('[data-testid="send"]');
    await page.waitForSelector('[data-testid="stop"]', { timeout: 20000 });
    const runId = await until(() => replies[0]?.runId, 20000, "the run id");
    const status = async () => (await serve.api("GET", `/api/runs/${runId}`)).json?.status;
    await until(() => responses.created.length === 1, 30000, "the remote response");
    await until(async () => (await status()) === "running", 30000, "the run to run");

    const clicked = Date.now();
    await page.click('[data-testid="stop"]');
    await until(async () => (await status()) === "cancelled", 10000, "the run to be cancelled");
    const ended = Date.now();
    assert.ok(ended - clicked <= 1000, `cancelled ${ended - clicked} ms after Stop`);
    await until(() => responses.cancels.length > 0, 5000, "the provider's cancel");
    assert.equal(responses.cancels[0].id, responses.created[0].id);
    assert.ok(responses.cancels[0].at - clicked <= 1000, `the cancel reached the provider ${responses.cancels[0].at - clicked} ms after Stop`);
    await page.waitForSelector('[data-testid="send"]', { timeout: 10000 });
    await until(async () => (await page.locator('[data-testid="transcript"]').innerText()).includes("已取消"), 10000, "the cancelled mark");
    await context.close();
  });
});

describe("background run recovery", { skip }, () => {
  let serve;
  let responses;
  before(async () => {
    // Not named like its adapter: the recovery still runs on the server's own provider.
    ({ responses, serve } = await backgroundServe([{ output: [functionCall("call_sleep", "bash", { command: "sleep 30" })] }, { output: [message("Recovered.")] }], { defaultProvider: "loop" }));
    await serve.start();
  });
  after(async () => {
    await serve?.close();
    await responses?.close();
  });

  test("after a tool interrupted by a crash, recover needs a ticked call and starts a new run", async () => {
    const sub = await serve.api("POST", "/v1/chat/completions", { model: "m1", x_background: true, messages: [{ role: "user", content: "sleep a while" }] });
    assert.equal(sub.status, 202, JSON.stringify(sub.json));
    const sid = sub.json.sessionId;
    await until(async () => {
      const ev = (await serve.api("GET", `/api/sessions/${sid}/run-events`)).json?.events ?? [];
      return ev.some((e) => e.eventType === "tool_progress" && e.data?.status === "running");
    }, 30000, "the tool to start");
    // The server dies while the tool runs; the next one finds the run orphaned.
    serve.proc.kill("SIGKILL");
    await serve.exited;
    process.env.QUARN_TEST_RECOVERY_SCAN_INTERVAL = "1s";
    try {
      await serve.start();
    } finally {
      delete process.env.QUARN_TEST_RECOVERY_SCAN_INTERVAL;
    }
    await until(async () => {
      const ev = (await serve.api("GET", `/api/sessions/${sid}/run-events`)).json?.events ?? [];
      return ev.some((e) => e.eventType === "failed");
    }, 60000, "the orphaned run to end");

    const { context, page } = await openPage(browser, `${serve.url}/#/chat?session=${sid}`);
    page.on("dialog", (d) => void d.accept());
    const asked = [];
    page.on("request", (r) => r.url().includes("/recover") && asked.push(r.postDataJSON()));
    await page.click('[data-panel="background"]');
    const card = page.locator("[data-background-run]");
    await card.first().waitFor({ timeout: 20000 });
    await card.first().locator('[data-testid="background-recover"]').click();
    const confirm = page.locator('[data-testid="recover-confirm"]');
    assert.equal(await confirm.isDisabled(), true, "nothing ticked, nothing sent");
    await page.locator('[data-testid="recover-list"] input[data-call="call_sleep"]').first().check();
    await confirm.click();
    await until(() => asked.length === 1, 10000, "the recovery");
    assert.deepEqual(asked[0], { confirm: true, toolCallIds: ["call_sleep"] });
    await until(async () => (await page.textContent('[data-testid="transcript"]')).includes("Recovered."), 60000, "the new run's answer");
    await context.close();
  });
});
