// The built-in web UI's chat against a real `quarn serve` in headless Chromium.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import { composer, launch, openPage, send, Serve, skip, until } from "./harness.mjs";

const SCRIPT = {
  tools: {
    "run tool": { name: "bash", args: { command: "echo hi" } },
    "ask me": { name: "question", args: { question: "Which colour?", options: ["red", "blue"] } },
  },
  answers: {},
};

let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());


async function noticeText(page) {
  return page.locator('[data-testid="notices"]').innerText();
}

describe("chat", { skip }, () => {
  let serve;
  before(async () => {
    serve = await new Serve({ script: SCRIPT }).start();
  });
  after(async () => serve?.close());

  test("a new conversation gets an id and streams an answer with a tool line", async () => {
    const { context, page } = await openPage(browser, serve.url);
    await page.waitForSelector(composer);
    await send(page, "hello, please run tool now");
    await until(async () => /session=/.test(page.url()), 20000, "a session id in the address");
    const transcript = page.locator('[data-testid="transcript"]');
    // The stored entries replace the live ones once the run has ended.
    await until(async () => {
      const t = await transcript.innerText();
      return t.includes("The tool ran.") && /bash\s+echo hi/.test(t) && (await page.locator('[data-testid="live"]').count()) === 0;
    }, 30000, "the stored answer");
    const text = await transcript.innerText();
    assert.match(text, /bash\s+echo hi/);
    assert.equal((text.match(/hello, please run tool now/g) ?? []).length, 1, "the user message shows once");
    const sid = new URL(page.url().replace("#/chat", "")).searchParams.get("session");
    const runs = await serve.api("GET", `/api/sessions/${sid}/messages?limit=50`);
    assert.ok(runs.json.messages.some((m) => m.role === "toolCall"));
    await context.close();
  });

  test("a slash command answers as a notice without a run", async () => {
    const { context, page } = await openPage(browser, serve.url);
    await page.waitForSelector(composer);
    const before = serve.provider.requests.length;
    await send(page, "/help");
    const transcript = page.locator('[data-testid="transcript"]');
    await until(async () => (await transcript.innerText()).includes("/mode"), 20000, "the command reply");
    assert.equal(await page.locator('[data-testid="run-state"]').count(), 0);
    assert.equal(serve.provider.requests.length, before);
    await context.close();
  });

  test("stop ends a stalled answer", async () => {
    const { context, page } = await openPage(browser, serve.url);
    await page.waitForSelector(composer);
    await send(page, "please stall");
    await page.waitForSelector('[data-testid="stop"]', { timeout: 20000 });
    await until(async () => (await page.locator('[data-testid="transcript"]').innerText()).includes("thinking"), 20000, "the first words");
    await page.click('[data-testid="stop"]');
    await page.waitForSelector('[data-testid="send"]', { timeout: 30000 });
    await until(async () => (await page.locator('[data-testid="run-state"]').count()) === 0, 30000, "the run to end");
    // What was streamed stays, marked as cancelled.
    const mark = page.locator('[data-testid="cancelled-mark"]');
    await mark.waitFor({ timeout: 10000 });
    assert.match(await page.locator(".entry.assistant", { has: mark }).innerText(), /thinking/);
    await page.waitForTimeout(1000);
    assert.match(await page.locator('[data-testid="transcript"]').innerText(), /thinking/, "the partial answer stays");
    await context.close();
  });

  test("the side bar's token count follows a run; New Chat is marked only without a session", async () => {
    const { context, page } = await openPage(browser, serve.url);
    await page.waitForSelector(composer);
    const newChat = page.locator('[data-nav="nav.newChat"]');
    const marked = async () => /active/.test((await newChat.getAttribute("class")) ?? "");
    assert.ok(await marked(), "a new conversation is New Chat");
    const summary = page.locator(".stats-summary");
    await summary.waitFor({ timeout: 20000 });
    const shows = async (n) => (await summary.innerText()).trim().startsWith(`${n} `);
    const before = Number((await serve.api("GET", "/api/stats/summary")).json.totalTokens ?? 0);
    assert.ok(await shows(before), await summary.innerText());
    await send(page, "count my tokens");
    await until(async () => (await page.locator('[data-testid="transcript"]').innerText()).includes("Echo: count my tokens"), 30000, "the answer");
    const after = await until(async () => {
      const n = Number((await serve.api("GET", "/api/stats/summary")).json.totalTokens ?? 0);
      return n > before ? n : 0;
    }, 20000, "the run's tokens to be counted");
    await until(() => shows(after), 20000, `the side bar to show ${after} tokens`);
    assert.ok(!(await marked()), "a session is open");
    const sid = new URL(page.url().replace("#/chat", "")).searchParams.get("session");
    const item = page.locator(`.session-item:has(a[title="${sid}"])`);
    await until(async () => (await item.count()) === 1 && /current/.test(await item.getAttribute("class")), 20000, "the session marked in the list");
    await newChat.click();
    await until(marked, 5000, "New Chat to be marked");
    assert.equal(await page.locator('[data-testid="transcript"] .entry').count(), 0, "a new conversation");
    await context.close();
  });

  test("in agent mode the approval dialog offers the server's actions and deny_once denies", async () => {
    const { context, page } = await openPage(browser, serve.url);
    await page.waitForSelector(composer);
    await page.selectOption('[data-testid="mode"]', "agent");
    await send(page, "please run tool now");
    await page.waitForSelector('[data-testid="approval"]', { timeout: 30000 });
    const actions = await page.locator('[data-testid="approval"] [data-action]').evaluateAll((els) => els.map((e) => e.dataset.action));
    const sid = new URL(page.url().replace("#/chat", "")).searchParams.get("session");
    const runtime = await serve.api("GET", `/api/sessions/${sid}/runtime`);
    assert.deepEqual(actions, runtime.json.pendingApprovals[0].actions);
    assert.ok(actions.includes("deny_once"));
    const calls = serve.provider.requests.length;
    await page.click('[data-testid="approval"] [data-action="deny_once"]');
    await until(async () => (await page.locator('[data-testid="approval"]').count()) === 0, 20000, "the dialog to close");
    await until(async () => serve.provider.requests.length > calls, 30000, "the answer after the denial");
    const last = serve.provider.requests.at(-1).messages.filter((m) => m.role === "tool").at(-1);
    assert.ok(last && !String(last.content).includes("hi\n"), "the command did not run");
    assert.ok(serve.output.length > 0);
    await context.close();
  });

  test("an approval asked before the page follows its run still opens the dialog", async () => {
    const { context, page } = await openPage(browser, serve.url);
    await page.waitForSelector(composer);
    // The session stream is held back until the run waits on its approval: the page then
    // learns of it only from the stored run event.
    await page.route(/\/api\/sessions\/[^/]+\/stream/, async (route) => {
      const sid = new URL(route.request().url()).pathname.split("/")[3];
      const pending = async () => ((await serve.api("GET", `/api/sessions/${sid}/runtime`)).json?.pendingApprovals ?? []).length > 0;
      await until(pending, 20000, "the run to wait on its approval").catch(() => {});
      await route.continue();
    });
    await page.selectOption('[data-testid="mode"]', "agent");
    await send(page, "please run tool now");
    await page.waitForSelector('[data-testid="approval"]', { timeout: 30000 });
    await page.click('[data-testid="approval"] [data-action="deny_once"]');
    await until(async () => (await page.locator('[data-testid="approval"]').count()) === 0, 20000, "the dialog to close");
    await context.close();
  });

  test("a question is answered from its dialog", async (t) => {
    const offered = (serve.provider.requests.at(-1)?.tools ?? []).map((x) => x.function?.name);
    if (!offered.includes("question")) return t.skip("serve runs are not offered the question tool in this build");
    const { context, page } = await openPage(browser, serve.url);
    await page.waitForSelector(composer);
    await send(page, "please ask me something");
    await page.waitForSelector('[data-testid="question"]', { timeout: 30000 });
    assert.match(await page.locator('[data-testid="question"]').innerText(), /Which colour\?/);
    const calls = serve.provider.requests.length;
    await page.click('[data-testid="question"] button:has-text("blue")');
    await until(async () => serve.provider.requests.length > calls, 30000, "the answer to reach the model");
    const tool = serve.provider.requests.at(-1).messages.filter((m) => m.role === "tool").at(-1);
    assert.match(JSON.stringify(tool), /blue/);
    await context.close();
  });

  // No run of serve can ask yet (its sessions and sub-agents have no question tool), so the
  // pending question is added to the server's real runtime answer; the answer goes to the server.
  test("a pending question shows its dialog and options; a refused answer shows the server's message", async () => {
    const { context, page } = await openPage(browser, serve.url);
    await page.waitForSelector(composer);
    await send(page, "a session to ask in");
    await until(async () => (await page.locator('[data-testid="transcript"]').innerText()).includes("Echo: a session to ask in"), 30000, "the answer");
    const sid = new URL(page.url().replace("#/chat", "")).searchParams.get("session");
    const pending = { questionId: "q-colour", sessionId: sid, runId: "run-x", question: "Which colour?", options: ["red", "blue"] };
    await page.route(`**/api/sessions/${sid}/runtime`, async (route) => {
      if (route.request().method() !== "GET") return route.continue();
      const real = await route.fetch();
      const body = await real.json();
      return route.fulfill({ response: real, json: { ...body, pendingQuestions: [pending] } });
    });
    const posted = [];
    page.on("request", (r) => r.url().includes("/questions/") && posted.push(r));
    await page.reload();
    const dialog = page.locator('[data-testid="question"]');
    await dialog.waitFor({ timeout: 20000 });
    assert.match(await dialog.innerText(), /Which colour\?/);
    assert.deepEqual(await dialog.locator(".actions").first().locator("button").allInnerTexts(), ["red", "blue"]);
    const direct = await serve.api("POST", `/api/sessions/${sid}/questions/q-colour`, { answer: "red" });
    assert.equal(direct.status, 409, JSON.stringify(direct.json));
    await dialog.locator('button:has-text("blue")').click();
    await until(async () => (await noticeText(page)).includes(direct.json.error), 20000, "the server's message");
    assert.equal(posted.length, 1);
    assert.equal(new URL(posted[0].url()).pathname, `/api/sessions/${sid}/questions/q-colour`);
    assert.deepEqual(posted[0].postDataJSON(), { answer: "blue" });
    assert.match(posted[0].headers()["content-type"], /^application\/json/);
    assert.equal(await dialog.count(), 1, "an unanswered question stays");
    await context.close();
  });

  test("a refused submission is tried three times with one key, then reported unknown", async () => {
    const { context, page } = await openPage(browser, serve.url);
    await page.waitForSelector(composer);
    const keys = [];
    let aborts = 2;
    await page.route("**/api/sessions/*/runs", async (route) => {
      const req = route.request();
      if (req.method() !== "POST") return route.continue();
      keys.push(req.headers()["idempotency-key"]);
      if (aborts-- > 0) return route.abort("connectionreset");
      return route.continue();
    });
    await send(page, "third time lucky");
    await until(async () => (await page.locator('[data-testid="transcript"]').innerText()).includes("Echo: third time lucky"), 30000, "the answer");
    assert.equal(keys.length, 3);
    assert.equal(new Set(keys).size, 1);
    assert.ok(keys[0]);

    keys.length = 0;
    aborts = 3;
    await send(page, "never arrives");
    await until(async () => (await noticeText(page)).includes("无法确认消息是否已提交"), 30000, "the notice");
    assert.equal(keys.length, 3);
    assert.equal(new Set(keys).size, 1);
    assert.ok(!keys.includes(undefined));
    const zh = await page.evaluate(() => document.documentElement.lang);
    assert.equal(zh, "zh");
    await context.close();
  });

  test("untrusted answer text runs nothing, links nowhere unsafe and fetches no image", async () => {
    let hits = 0;
    const other = http.createServer((req, res) => {
      hits++;
      res.end("x");
    });
    await new Promise((r) => other.listen(0, "127.0.0.1", r));
    const port = other.address().port;
    serve.script.answers["xss probe"] = [
      '<img src=x onerror="window.__pwned=1">',
      "<script>window.__pwned=2</script>",
      "[click me](javascript:window.__pwned=3)",
      `![pic](http://127.0.0.1:${port}/pic.png)`,
      '<a href="javascript:alert(1)">raw</a>',
      "done probing",
    ].join("\n\n");
    const errors = [];
    const { context, page } = await openPage(browser, serve.url, { errors });
    await page.waitForSelector(composer);
    await send(page, "xss probe");
    await until(async () => (await page.locator('[data-testid="transcript"]').innerText()).includes("done probing"), 30000, "the answer");
    await page.waitForTimeout(1000);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('a[href^="javascript:"]').count(), 0);
    assert.equal(await page.locator(".transcript img").count(), 0);
    assert.equal(await page.locator(`a[href="http://127.0.0.1:${port}/pic.png"]`).count(), 1);
    assert.equal(hits, 0);
    await context.close();
    other.close();
  });
});
