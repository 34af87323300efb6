// The built-in web UI's start against a real `quarn serve` in headless Chromium: sign-in, the
// first start's printed address and the first load.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import { composer, launch, openPage, send, Serve, skip, until } from "./harness.mjs";

let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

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

describe("first load", { skip }, () => {
  let serve;
  before(async () => {
    serve = await new Serve().start();
  });
  after(async () => serve?.close());

  // What the app asks for at start-up, once each; the settings and the model catalogue are
  // large and wait for a page that needs them.
  const START_UP = [
    "/api/auth/status",
    "/health",
    "/api/status",
    "/api/capabilities",
    "/api/channels",
    "/api/sessions?limit=100",
    "/api/cron",
    "/api/serve/config",
    "/api/memory",
    "/api/session-bindings",
    "/api/stats/summary",
    "/api/projects",
  ];

  test("asks each start-up source once, gets assets compressed and cached, and the rest on need", async () => {
    const { context, page } = await openPage(browser, "about:blank");
    const asked = new Map();
    const assets = [];
    page.on("request", (r) => {
      const u = new URL(r.url());
      const key = u.pathname + u.search;
      asked.set(key, (asked.get(key) ?? 0) + 1);
    });
    page.on("response", (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith("/assets/")) assets.push({ path: u.pathname, headers: r.headers() });
    });
    await page.goto(`${serve.url}/#/chat`);
    await page.waitForSelector(`${composer}:not([disabled])`);
    await page.waitForLoadState("networkidle");
    await page.waitForTimeout(500);
    for (const p of START_UP) assert.equal(asked.get(p) ?? 0, 1, `${p} asked ${asked.get(p) ?? 0} times`);
    assert.equal(asked.get("/api/settings") ?? 0, 0, "the settings wait for the settings page");
    assert.equal(asked.get("/api/models/catalog") ?? 0, 0, "the catalogue waits for the model list");
    assert.ok(![...asked.keys()].some((p) => p.includes("markdown_render")), "the Markdown renderer waits for a text");
    const script = assets.find((a) => a.path.endsWith(".js") && a.headers["content-encoding"] === "gzip");
    assert.ok(script, JSON.stringify(assets.map((a) => [a.path, a.headers["content-encoding"]])));
    for (const a of assets) assert.equal(a.headers["cache-control"], "public, max-age=31536000, immutable", a.path);

    await page.hover('[data-testid="model"]');
    await until(() => asked.get("/api/models/catalog") === 1, 10000, "the catalogue");
    await until(async () => (await page.locator('[data-testid="model"] option').count()) > 1, 10000, "the models");
    await page.fill(composer, "hello *there*");
    await page.click('[data-testid="send"]');
    await until(async () => (await page.locator('.entry.assistant em').count()) > 0, 30000, "the answer rendered as Markdown");
    assert.ok([...asked.keys()].some((p) => p.includes("markdown_render")));
    assert.equal(asked.get("/api/models/catalog"), 1, "the catalogue is kept");
    await context.close();
  });

  test("the index page is revalidated by its tag; large JSON answers are compressed", async () => {
    const first = await fetch(serve.url + "/");
    assert.equal(first.headers.get("cache-control"), "no-cache");
    const tag = first.headers.get("etag");
    assert.ok(tag);
    await first.text();
    const again = await fetch(serve.url + "/#/chat", { headers: { "If-None-Match": tag } });
    assert.equal(again.status, 304);
    // A large JSON answer goes compressed.
    const json = await fetch(serve.url + "/api/models/catalog", {
      headers: { Authorization: `Bearer ${serve.token}`, "Accept-Encoding": "gzip" },
    });
    assert.equal(json.headers.get("content-encoding"), "gzip");
    assert.equal(json.headers.get("vary"), "Accept-Encoding");
    assert.ok(Array.isArray((await json.json()).data));
  });
});
