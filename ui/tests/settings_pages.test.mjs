// The settings tabs and the pages around them against a real `quarn serve`: channels, MCP, memory
// and logs, another installation on the same lease bus, and the skills market.
import assert from "node:assert/strict";
import dgram from "node:dgram";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launch, openPage, seedRun, Serve, skip, until } from "./harness.mjs";
import { startMarket } from "./market_provider.mjs";

let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

// A 1x1 PNG, as the iLink stand-in hands it over for the QR code.
const QR_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

describe("settings tabs", { skip }, () => {
  let serve;
  let ilink;
  const sid = "00000000b1b2c3d4";
  before(async () => {
    // The iLink service stand-in: a QR code, then "wait" for every status poll.
    ilink = http.createServer((req, res) => {
      res.setHeader("Content-Type", "application/json");
      if (req.url.startsWith("/ilink/bot/get_bot_qrcode")) {
        res.end(JSON.stringify({ qrcode: "q-1", qrcode_img_content: `data:image/png;base64,${QR_PNG}` }));
      } else {
        res.end(JSON.stringify({ status: "wait" }));
      }
    });
    await new Promise((resolve) => ilink.listen(0, "127.0.0.1", resolve));
    const ilinkUrl = `http://127.0.0.1:${ilink.address().port}`;
    serve = await new Serve({
      serve: {
        features: { memory: false },
        channels: {
          feishu: { enabled: false, appId: "cli_app", appSecret: "feishu-secret-xyz" },
          wechat: { enabled: false, ilinkBaseUrl: ilinkUrl, cdnBaseUrl: ilinkUrl },
        },
      },
    }).start();
    await seedRun(serve, sid, "hello there");
  });
  after(async () => {
    await serve?.close();
    ilink?.close();
  });

  test("channels: the Feishu secret saved unchanged keeps the file's; WeChat login shows the QR code", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/settings?tab=channels`);
    const secret = page.locator('[data-testid="feishu-secret"]');
    await secret.waitFor({ timeout: 20000 });
    assert.equal(await secret.inputValue(), "");
    await page.fill('[data-testid="feishu-app-id"]', "cli_app2");
    await page.click('[data-testid="feishu-save"]');
    const file = path.join(serve.root, "config/serve.json");
    await until(() => JSON.parse(fs.readFileSync(file, "utf8")).channels?.feishu?.appId === "cli_app2", 20000, "the saved id");
    assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).channels.feishu.appSecret, "feishu-secret-xyz");

    await page.click('[data-testid="wechat-login"]');
    const qr = page.locator('[data-testid="wechat-state"] img');
    await qr.waitFor({ timeout: 20000 });
    await until(async () => (await qr.evaluate((img) => img.complete && img.naturalWidth)) === 1, 20000, "the QR image");
    assert.match(await page.textContent('[data-testid="wechat-state"]'), /pending/);
    await page.locator('[data-testid="wechat"] .actions button').nth(2).click(); // cancel
    await until(async () => /cancelled/.test(await page.textContent('[data-testid="wechat-state"]')), 20000, "the cancellation");
    await context.close();
  });

  test("MCP: a server added globally and for a session lands in both files", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/settings?tab=mcp`);
    const text = page.locator('[data-testid="mcp-text"]');
    await until(async () => (await text.inputValue()).trim().startsWith("{"), 20000, "the global config");
    const sent = JSON.stringify({ mcpServers: [{ name: "files", command: "mcp-files", args: ["--root", "/tmp"] }] });
    await text.fill(sent);
    await page.click('[data-testid="mcp-save"]');
    const global = path.join(serve.root, "config/mcp.json");
    await until(() => fs.existsSync(global) && fs.readFileSync(global, "utf8").includes("mcp-files"), 20000, "the global file");
    // The editor shows the stored form once the answer is in; typing before it would race it.
    await until(async () => {
      const shown = await text.inputValue();
      return shown !== sent && shown.includes("mcp-files");
    }, 20000, "the saved config in the editor");

    await text.fill("{ not json");
    await page.click('[data-testid="mcp-save"]');
    assert.match(await page.textContent('[data-testid="mcp-error"]'), /JSON/);
    assert.equal(await text.inputValue(), "{ not json");

    await page.goto(`${serve.url}/#/chat?session=${sid}`);
    await page.click('[data-panel="mcp"]');
    const local = page.locator('.chat-panels [data-testid="mcp-text"]');
    await until(async () => (await local.inputValue()).trim().startsWith("{"), 20000, "the session config");
    await local.fill(JSON.stringify({ mcpServers: [{ name: "notes", command: "mcp-notes" }] }));
    await page.click('.chat-panels [data-testid="mcp-save"]');
    const project = path.join(serve.root, "work/.quarn/mcp.json");
    await until(() => fs.existsSync(project) && fs.readFileSync(project, "utf8").includes("mcp-notes"), 20000, "the session's file");
    assert.ok(!fs.readFileSync(global, "utf8").includes("mcp-notes"));
    await context.close();
  });

  test("memory off is read-only; the logs tab shows server lines as text", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/settings?tab=memory`);
    await page.locator('[data-testid="memory-off"]').waitFor({ timeout: 20000 });
    assert.equal(await page.locator('[data-testid="memory-text"]').getAttribute("readonly"), "");
    assert.equal(await page.locator('[data-testid="memory-save"]').count(), 0);

    await page.click('[data-nav="nav.logs"]');
    // A change of the configuration is announced on the log socket.
    await serve.api("PATCH", "/api/serve/config/channels/wechat", { enabled: false, workDir: "<b>bold</b>" });
    const logs = page.locator(".logs pre");
    await until(async () => (await logs.textContent()).includes("channel_config_changed"), 20000, "a log line");
    assert.equal(await page.locator(".logs pre b").count(), 0);
    await context.close();
  });
});

describe("another installation on the same bus", { skip }, () => {
  let serve;
  let other;
  before(async () => {
    serve = await new Serve().start();
    other = new Serve();
    other.busPort = serve.busPort;
    await other.start();
  });
  after(async () => {
    await other?.close();
    await serve?.close();
  });

  test("its lease datagrams are dropped before this server logs anything of them", async () => {
    const heard = [];
    const bus = dgram.createSocket({ type: "udp4", reuseAddr: true });
    bus.on("message", (m) => heard.push(String(m)));
    await new Promise((resolve) => bus.bind(Number(serve.busPort), resolve));
    try {
      const { context, page } = await openPage(browser, `${serve.url}/#/settings?tab=logs`);
      const logs = page.locator(".logs pre");
      await logs.waitFor({ timeout: 20000 });
      const sid = "00000000e1e2e3e4";
      const r = await other.api("POST", `/api/sessions/${sid}/runs`, { message: "elsewhere", transcript: true }, { "Idempotency-Key": "foreign-run" });
      assert.equal(r.status, 202, JSON.stringify(r.json));
      await until(() => heard.some((d) => d.includes(sid)), 20000, "the other installation's announcements on the bus");
      // They reached this server too, and only their number is logged (the bus logs to the
      // log stream of the logs page).
      await until(async () => (await logs.textContent()).includes("[udp] dropped "), 20000, "the count of dropped datagrams");
      await page.waitForTimeout(1000);
      const text = await logs.textContent();
      assert.ok(!text.includes(sid), "no session of the other installation");
      assert.ok(!text.includes("[udp] received"), text);
      await context.close();
    } finally {
      bus.close();
    }
  });
});

describe("skills without a market", { skip }, () => {
  let serve;
  before(async () => {
    // Nothing listens there.
    serve = await new Serve({ settings: { skillHub: { markets: [{ id: "market.quarn.invalid", apiURL: "http://127.0.0.1:9", enabled: true }] } } }).start();
  });
  after(async () => serve?.close());

  test("the skills page says the market could not be reached", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/skills`);
    const said = page.locator('[data-testid="market-unreachable"]');
    await said.waitFor({ timeout: 30000 });
    assert.match(await said.innerText(), /无法连接技能市场/);
    await context.close();
  });
});

describe("memory on", { skip }, () => {
  let serve;
  before(async () => {
    serve = await new Serve({ serve: { features: { memory: true } } }).start();
  });
  after(async () => serve?.close());

  test("memory is saved to its file", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/settings?tab=memory`);
    const text = page.locator('[data-testid="memory-text"]');
    await text.waitFor({ timeout: 20000 });
    await text.fill("The user prefers tabs.");
    await page.click('[data-testid="memory-save"]');
    await until(async () => (await serve.api("GET", "/api/memory")).json?.content?.includes("prefers tabs"), 20000, "the saved memory");
    const where = (await serve.api("GET", "/api/memory")).json.path;
    assert.ok(fs.readFileSync(where, "utf8").includes("prefers tabs"));
    await context.close();
  });
});

describe("skills", { skip }, () => {
  let serve;
  let market;
  const sid = "00000000d1d2d3d4";
  const slugs = Array.from({ length: 25 }, (_, i) => `skill-${String(i).padStart(2, "0")}`);
  before(async () => {
    market = await startMarket(slugs);
    serve = await new Serve({ settings: { skillHub: { markets: [{ id: "market.quarn.invalid", apiURL: market.url, enabled: true }] } } }).start();
    await seedRun(serve, sid, "hello skills");
  });
  after(async () => {
    await serve?.close();
    await market?.close();
  });

  test("search pages, install into a project target with activate, the chat shows it active, uninstall", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/skills?session=${sid}`);
    page.on("dialog", (d) => void d.accept());
    const results = page.locator('[data-testid="skills-results"] tr');
    await page.click('[data-testid="skills-search"]');
    await until(async () => (await results.count()) === 20, 20000, "the first page");
    await page.click('[data-testid="skills-next"]');
    await until(async () => (await results.count()) === 5, 20000, "the second page");
    assert.ok(market.requests.some((u) => u.pathname === "/api/skills" && u.searchParams.get("page") === "2"));
    assert.equal(await page.locator('[data-testid="skills-next"]').isDisabled(), true);

    await page.fill('[data-testid="skills-query"]', "skill-07");
    await page.click('[data-testid="skills-search"]');
    await until(async () => (await results.count()) === 1, 20000, "one match");
    const target = await page.locator('[data-testid="skills-target"]').inputValue();
    assert.ok(target.startsWith(path.join(serve.root, "work")), target);
    await results.first().locator('[data-testid="skill-install-activate"]').click();
    const installed = page.locator('[data-testid="skills-installed"] tr[data-skill="skill-07"]');
    await installed.waitFor({ timeout: 30000 });
    assert.ok(fs.existsSync(path.join(target, "skill-07", "SKILL.md")));
    assert.match(await installed.textContent(), /已启用|Active/);

    await page.goto(`${serve.url}/#/chat?session=${sid}`);
    await page.click('[data-panel="skills"]');
    const box = page.locator('[data-testid="active-skills"] input[data-skill="skill-07"]');
    await box.waitFor({ timeout: 20000 });
    assert.equal(await box.isChecked(), true);

    await page.goto(`${serve.url}/#/skills?session=${sid}`);
    await installed.locator('[data-testid="skill-uninstall"]').click();
    await until(async () => !(await installed.count()), 20000, "the uninstall");
    assert.ok(!fs.existsSync(path.join(target, "skill-07")));
    await context.close();
  });
});
