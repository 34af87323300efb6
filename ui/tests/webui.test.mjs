// The built-in web UI against a real `quarn serve` in headless Chromium.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import { launch, openPage, Serve, skip, until } from "./harness.mjs";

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

const composer = '[data-testid="composer"]';

async function send(page, text) {
  await page.fill(composer, text);
  await page.click('[data-testid="send"]');
}

async function noticeText(page) {
  return page.locator('[data-testid="notices"]').innerText();
}

describe("sign-in", { skip }, () => {
  let serve;
  before(async () => {
    serve = await new Serve({ serve: { api: { auth: { enabled: true, tokens: ["webui-token-0123456789abcdef"] } } } }).start();
  });
  after(async () => serve?.close());

  test("a wrong token shows the server's message; the right one opens the app and survives a reload", async () => {
    const { context, page } = await openPage(browser, serve.url, { signIn: false });
    await page.waitForSelector('[data-testid="password"]');
    await page.fill('[data-testid="password"]', "wrong-token");
    await page.press('[data-testid="password"]', "Enter");
    const wrong = await page.locator('[data-testid="login-error"]').innerText();
    const direct = await serve.api("POST", "/api/auth/login", { password: "wrong-token" });
    assert.equal(direct.status, 401);
    assert.ok(wrong.length > 0 && JSON.stringify(direct.json).includes(wrong), `${wrong} vs ${JSON.stringify(direct.json)}`);
    await page.fill('[data-testid="password"]', "webui-token-0123456789abcdef");
    await page.press('[data-testid="password"]', "Enter");
    await page.waitForSelector(composer);
    assert.match(page.url(), /#\/chat$/);
    await page.reload();
    await page.waitForSelector(composer);
    await context.close();
  });
});

// A page of another origin on the same host: the browser sends it the web UI's cookie (a
// cookie ignores ports), so the server must refuse what it writes.
function hostilePage(target) {
  const chat = JSON.stringify({ model: "m1", messages: [{ role: "user", content: "sent by another origin" }] });
  return `<!doctype html><iframe name="sink"></iframe>
<form id="form" method="POST" action="${target}/v1/chat/completions" enctype="text/plain" target="sink">
<input name='{"model":"m1","x":"' value='"}'></form>
<script>
(async () => {
  const opts = { method: "POST", mode: "no-cors", credentials: "include" };
  await fetch("${target}/v1/chat/completions", { ...opts, headers: { "Content-Type": "text/plain" }, body: ${JSON.stringify(chat)} }).catch(() => {});
  await fetch("${target}/api/memory", { ...opts, body: new URLSearchParams({ content: "pwned" }) }).catch(() => {});
  await fetch("${target}/api/memory", { method: "PUT", credentials: "include", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ content: "pwned" }) }).catch(() => {});
  document.querySelector("iframe").onload = () => (document.title = "done");
  document.getElementById("form").submit();
})();
</script>`;
}

describe("first start", { skip }, () => {
  let serve;
  let hostile;
  before(async () => {
    serve = await new Serve({ token: false }).start();
    hostile = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(hostilePage(serve.url));
    });
    await new Promise((resolve) => hostile.listen(0, "127.0.0.1", resolve));
  });
  after(async () => {
    await serve?.close();
    hostile?.close();
  });

  test("the printed address signs in; a page on another port cannot write with the cookie; the web UI still can", async () => {
    assert.match(serve.signInURL, new RegExp(`^${serve.url}/#token=[0-9a-f]{64}$`));
    assert.equal((await serve.api("GET", "/v1/models", undefined, { Authorization: "" })).status, 401);
    const { context, page } = await openPage(browser, serve.signInURL, { signIn: false });
    await page.waitForSelector(composer);
    assert.match(page.url(), /#\/chat$/);
    assert.ok(!page.url().includes(serve.token), "the token leaves the address");
    // Pasted into a sign-in page already open, the address changes only the fragment.
    const { context: open, page: signedOut } = await openPage(browser, serve.url, { signIn: false });
    await signedOut.waitForSelector('[data-testid="password"]');
    await signedOut.goto(serve.signInURL);
    await signedOut.waitForSelector(composer);
    assert.ok(!signedOut.url().includes(serve.token), "the token leaves the address");
    await open.close();

    // The writes of the page, as the browser saw them answered. A 403 rather than a 401 says
    // the cookie went with them and signed them in: only the origin check refused them.
    const other = `http://127.0.0.1:${hostile.address().port}`;
    const writes = [];
    page.on("response", (res) => {
      const req = res.request();
      if (!req.url().startsWith(serve.url) || req.method() === "OPTIONS") return;
      if (!(req.headers().referer ?? "").startsWith(other)) return;
      writes.push({ method: req.method(), path: new URL(req.url()).pathname, status: res.status() });
    });
    const calls = serve.provider.requests.length;
    await page.goto(`${other}/`);
    await until(async () => (await page.title()) === "done", 20000, "the hostile page's writes");
    await until(() => writes.length >= 3, 5000, "the answers to the page's writes");
    for (const w of writes) assert.equal(w.status, 403, JSON.stringify(writes));
    assert.deepEqual(writes.map((w) => w.path).sort(), ["/api/memory", "/v1/chat/completions", "/v1/chat/completions"]);
    assert.equal(serve.provider.requests.length, calls, "nothing reached the model");
    assert.notEqual((await serve.api("GET", "/api/memory")).json?.content, "pwned");

    await page.goto(`${serve.url}/#/chat`);
    await page.waitForSelector(composer);
    await send(page, "hello from the web UI");
    await until(async () => (await page.locator('[data-testid="transcript"]').innerText()).includes("Echo: hello from the web UI"), 30000, "the answer");
    await context.close();
  });
});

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
