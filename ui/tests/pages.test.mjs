// Sessions, settings, language and reconnection against a real `quarn serve`.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launch, openPage, Serve, skip, until, waitIdle } from "./harness.mjs";

let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const composer = '[data-testid="composer"]';

function sessionID(i) {
  return (0xa0000000 + i).toString(16).padStart(16, "0");
}

describe("sessions page", { skip }, () => {
  let serve;
  before(async () => {
    serve = await new Serve().start();
    for (let batch = 0; batch < 30; batch += 6) {
      await Promise.all(
        Array.from({ length: 6 }, async (_, j) => {
          const i = batch + j;
          const sid = sessionID(i);
          const word = i === 7 ? "zebrafish" : `topic${i}`;
          const r = await serve.api("POST", `/api/sessions/${sid}/runs`, { message: `about ${word}`, transcript: true }, { "Idempotency-Key": `seed-${i}` });
          assert.equal(r.status, 202, JSON.stringify(r.json));
          await waitIdle(serve, sid);
        }),
      );
    }
  });
  after(async () => serve?.close());

  test("thirty sessions make two pages, and a search finds one", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/sessions`);
    const rows = page.locator('[data-testid="sessions-table"] tbody tr');
    await until(async () => (await rows.count()) === 25, 20000, "the first page");
    await page.click('[data-testid="next-page"]');
    await until(async () => (await rows.count()) === 5, 20000, "the second page");
    await page.fill('[data-testid="session-search"]', "zebrafish");
    await page.press('[data-testid="session-search"]', "Enter");
    await until(async () => (await rows.count()) === 1, 20000, "one match");
    assert.equal(await rows.first().getAttribute("data-session"), sessionID(7));
    await context.close();
  });

  test("delete asks first; fork opens the new session", async () => {
    const probe = await serve.api("POST", `/api/sessions/${sessionID(1)}/fork`, {}, { "Idempotency-Key": "probe-fork" });
    assert.equal(probe.status, 200, JSON.stringify(probe.json));
    const { context, page } = await openPage(browser, `${serve.url}/#/sessions`);
    const rows = page.locator('[data-testid="sessions-table"] tbody tr');
    await until(async () => (await rows.count()) === 25, 20000, "the first page");
    const victim = await rows.first().getAttribute("data-session");
    let asked = 0;
    page.on("dialog", (d) => {
      asked++;
      void d.accept();
    });
    await rows.first().locator("button.danger").click();
    await until(async () => (await serve.api("GET", `/api/sessions/${victim}/runtime`)).json?.messageCount !== undefined || asked > 0, 5000, "the confirmation");
    assert.equal(asked, 1);
    await until(async () => !(await serve.api("GET", "/api/sessions?limit=100")).json.sessions.some((s) => s.id === victim), 20000, "the deletion");
    // The list reloads after the deletion; until then the first row is still the deleted session.
    await until(async () => (await rows.count()) === 25 && (await rows.first().getAttribute("data-session")) !== victim, 20000, "the reloaded page");
    const source = await rows.first().getAttribute("data-session");
    await rows.first().locator("button:not(.danger)").click();
    await until(async () => /#\/chat\?session=/.test(page.url()) && !page.url().endsWith(source), 20000, "the forked session");
    await context.close();
  });

  test("a session bound to a chat is unbound, then deleted", async () => {
    const sid = sessionID(3);
    const bound = await serve.api("POST", `/api/sessions/${sid}/bindings`, { channelType: "wechat", channelId: "wx-room-3" });
    assert.equal(bound.status, 200, JSON.stringify(bound.json));
    // The server itself refuses to delete a bound session.
    assert.equal((await serve.api("DELETE", `/api/sessions/${sid}`, {})).status, 409);
    const { context, page } = await openPage(browser, `${serve.url}/#/sessions`);
    const rows = page.locator('[data-testid="sessions-table"] tbody tr');
    await until(async () => (await rows.count()) > 0, 20000, "the first page");
    await page.fill('[data-testid="session-search"]', "topic3");
    await page.press('[data-testid="session-search"]', "Enter");
    await until(async () => (await rows.count()) === 1 && (await rows.first().getAttribute("data-session")) === sid, 20000, "the bound session alone");
    let asked = "";
    page.on("dialog", (d) => {
      asked = d.message();
      void d.accept();
    });
    await rows.first().locator("button.danger").click();
    await until(async () => !(await serve.api("GET", "/api/sessions?limit=100")).json.sessions.some((s) => s.id === sid), 20000, "the deletion");
    assert.match(asked, /绑定/);
    const bindings = (await serve.api("GET", "/api/session-bindings")).json.bindings ?? [];
    assert.ok(!bindings.some((b) => b.sessionId === sid), JSON.stringify(bindings));
    await context.close();
  });
});

describe("settings and language", { skip }, () => {
  let serve;
  before(async () => {
    serve = await new Serve().start();
  });
  after(async () => serve?.close());

  test("a masked key saved unchanged keeps the key in the file", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/settings?tab=providers`);
    const key = page.locator('[data-testid="api-key-loop"]');
    await key.waitFor();
    assert.notEqual(await key.inputValue(), "sk-loop-secret");
    const baseUrl = page.locator('[data-provider="loop"] input').first();
    await baseUrl.fill(serve.provider.url + "/");
    await page.click('[data-testid="save-providers"]');
    const file = path.join(serve.root, "config/settings.json");
    await until(() => fs.readFileSync(file, "utf8").includes(serve.provider.url + "/"), 20000, "the saved file");
    const saved = JSON.parse(fs.readFileSync(file, "utf8"));
    assert.equal(saved.providers.loop.apiKey, "sk-loop-secret");
    await context.close();
  });

  test("the work directory saved in Settings is the one the next session runs in", async () => {
    const dir = path.join(serve.root, "chosen-work");
    fs.mkdirSync(dir, { recursive: true });
    const { context, page } = await openPage(browser, `${serve.url}/#/settings?tab=workdir`);
    const input = page.locator('[data-testid="default-workdir"]');
    await input.waitFor({ timeout: 20000 });
    await page.waitForLoadState("networkidle");
    assert.equal(await input.inputValue(), (await serve.api("GET", "/api/serve/config")).json.defaultWorkDir ?? "");
    await input.fill(dir);
    await page.locator(".tab-body button.primary").click();
    await until(async () => (await serve.api("GET", "/api/serve/config")).json.defaultWorkDir === dir, 20000, "the saved directory");
    await page.reload();
    await until(async () => (await input.inputValue()) === dir, 20000, "the saved directory shown");

    await page.goto(`${serve.url}/#/chat`);
    await page.waitForSelector(composer);
    await page.fill(composer, "where do I run");
    await page.click('[data-testid="send"]');
    await until(async () => (await page.locator('[data-testid="transcript"]').innerText()).includes("Echo: where do I run"), 30000, "the answer");
    const sid = new URL(page.url().replace("#/chat", "")).searchParams.get("session");
    assert.equal((await serve.api("GET", `/api/sessions/${sid}/runtime`)).json.workDir, dir);
    await context.close();
  });

  test("the language survives a reload; an unknown stored value shows Chinese", async () => {
    const { context, page } = await openPage(browser, serve.url);
    await page.waitForSelector(composer);
    const nav = page.locator('[data-nav="nav.newChat"]');
    assert.equal(await nav.innerText(), "新对话");
    await page.selectOption('[data-testid="language"]', "en");
    await until(async () => (await nav.innerText()) === "New Chat", 10000, "English");
    await page.reload();
    await page.waitForSelector(composer);
    assert.equal(await nav.innerText(), "New Chat");
    assert.equal(await page.evaluate(() => localStorage.getItem("quarn.webui.language")), "en");
    await page.evaluate(() => localStorage.setItem("quarn.webui.language", "fr"));
    await page.reload();
    await page.waitForSelector(composer);
    assert.equal(await nav.innerText(), "新对话");
    await context.close();
  });
});

describe("restart", { skip }, () => {
  let serve;
  before(async () => {
    serve = await new Serve().start();
  });
  after(async () => serve?.close());

  test("the app reconnects after a restart and shows a run made meanwhile", async () => {
    const sid = sessionID(99);
    const first = await serve.api("POST", `/api/sessions/${sid}/runs`, { message: "before the restart", transcript: true }, { "Idempotency-Key": "r1" });
    assert.equal(first.status, 202);
    await waitIdle(serve, sid);
    const { context, page } = await openPage(browser, `${serve.url}/#/chat?session=${sid}`);
    const transcript = page.locator('[data-testid="transcript"]');
    await until(async () => (await transcript.innerText()).includes("Echo: before the restart"), 20000, "the first answer");
    await serve.stop();
    await serve.start();
    const second = await serve.api("POST", `/api/sessions/${sid}/runs`, { message: "after the restart", transcript: true }, { "Idempotency-Key": "r2" });
    assert.equal(second.status, 202);
    await until(async () => (await transcript.innerText()).includes("Echo: after the restart"), 60000, "the run made meanwhile");
    const text = await transcript.innerText();
    assert.equal((text.match(/Echo: before the restart/g) ?? []).length, 1, "entries are not repeated");
    await context.close();
  });

  // A slow client: a stream of the page has been answered ("nothing runs") but the page reads
  // that answer only after a run began and the socket, reopened after a restart, told of it.
  test("a run begun while the page's stream is ending is shown", async () => {
    const sid = sessionID(98);
    const first = await serve.api("POST", `/api/sessions/${sid}/runs`, { message: "seen before", transcript: true }, { "Idempotency-Key": "c1" });
    assert.equal(first.status, 202);
    await waitIdle(serve, sid);
    const { context, page } = await openPage(browser, `${serve.url}/#/chat?session=${sid}`);
    const transcript = page.locator('[data-testid="transcript"]');
    await until(async () => (await transcript.innerText()).includes("Echo: seen before"), 20000, "the first answer");
    // Live, or replayed once the socket reopens, an event of the new run names the run.
    const frames = [];
    page.on("websocket", (ws) => {
      if (ws.url().endsWith("/ws/runs")) ws.on("framereceived", (f) => frames.push(String(f.payload)));
    });
    let held = false;
    let release;
    const released = new Promise((r) => (release = r));
    await page.route("**/stream*", async (route) => {
      if (held) return route.continue();
      let answer, body;
      try {
        answer = await route.fetch();
        body = await answer.body();
      } catch {
        return route.abort(); // asked while the server stopped
      }
      held = true;
      await released;
      await route.fulfill({ response: answer, body });
    });
    await serve.stop();
    await serve.start();
    await until(() => held, 60000, "a stream of the page");
    const second = await serve.api("POST", `/api/sessions/${sid}/runs`, { message: "begun meanwhile", transcript: true }, { "Idempotency-Key": "c2" });
    assert.equal(second.status, 202);
    await waitIdle(serve, sid);
    const runId = second.json.runId;
    assert.ok(runId, JSON.stringify(second.json));
    await until(() => frames.some((f) => f.includes(`"sessionId":"${sid}"`) && f.includes(runId)), 60000, "the new run on the socket");
    release();
    await until(async () => (await transcript.innerText()).includes("Echo: begun meanwhile"), 30000, "the run begun meanwhile");
    const text = await transcript.innerText();
    assert.equal((text.match(/Echo: seen before/g) ?? []).length, 1, "entries are not repeated");
    await context.close();
  });
});
