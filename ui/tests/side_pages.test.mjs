// The side-bar pages and the remaining settings tabs against a real `quarn serve`: experts,
// statistics, scheduled jobs, knowledge bases, projects, channels, MCP, memory and logs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launch, openPage, Serve, skip, until } from "./harness.mjs";
import { startMarket } from "./market_provider.mjs";

let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

async function waitIdle(serve, sid) {
  await until(async () => {
    const r = await serve.api("GET", `/api/sessions/${sid}/runtime`);
    return r.status === 200 && !r.json.activeRun;
  }, 30000, `session ${sid} to finish`);
}

// A run of the session; the session stays reserved a moment after its last run ended.
async function seedRun(serve, sid, message) {
  let r;
  await until(async () => {
    r = await serve.api("POST", `/api/sessions/${sid}/runs`, { message, transcript: true }, { "Idempotency-Key": `seed-${sid}-${message}` });
    return r.status !== 409;
  }, 30000, `session ${sid} to take a run`);
  assert.equal(r.status, 202, JSON.stringify(r.json));
  await waitIdle(serve, sid);
}

// The request paths the page asks for, from the browser's own log.
function recordRequests(page) {
  const seen = [];
  page.on("request", (r) => seen.push({ method: r.method(), url: new URL(r.url()) }));
  return seen;
}

function sqlite(db, sql) {
  return execFileSync("sqlite3", ["-readonly", db, sql], { encoding: "utf8" }).trim();
}

describe("side-bar pages", { skip }, () => {
  let serve;
  const sid = "00000000a1b2c3d4";
  before(async () => {
    serve = new Serve({ serve: { features: { cron: true, memory: true } } });
    for (const name of ["solo-a", "solo-b"]) {
      const dir = path.join(serve.root, "config/experts", name);
      fs.mkdirSync(path.join(dir, "agents"), { recursive: true });
      fs.writeFileSync(
        path.join(dir, "expert.json"),
        JSON.stringify({ schemaVersion: 1, name, expertType: "agent", agentName: "solo", displayName: { zh: `独行 ${name}`, en: `Solo ${name}` } }),
      );
      fs.writeFileSync(path.join(dir, "agents/solo.md"), "Work alone.");
    }
    await serve.start();
    for (const m of ["first question", "second question", "third question"]) await seedRun(serve, sid, m);
  });
  after(async () => serve?.close());

  test("experts: bind, then a switch forks and opens the new session", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/experts?session=${sid}`);
    page.on("dialog", (d) => void d.accept());
    const row = (id) => page.locator(`[data-expert="${id}"]`);
    await row("solo-a").waitFor({ timeout: 20000 });
    await row("solo-a").locator('[data-testid="bind-expert"]').click();
    await until(async () => (await serve.api("GET", `/api/sessions/${sid}/expert`)).json?.expert?.id === "solo-a", 20000, "the binding");
    await until(async () => (await page.textContent('[data-testid="current-expert"]')).includes("solo-a"), 10000, "the current expert");
    await row("solo-b").locator('[data-testid="bind-expert"]').click();
    await until(async () => /#\/chat\?session=/.test(page.url()), 20000, "the forked session");
    const forked = new URL(page.url().replace("#/", "")).searchParams.get("session");
    assert.notEqual(forked, sid);
    assert.equal((await serve.api("GET", `/api/sessions/${forked}/expert`)).json?.expert?.id, "solo-b");
    assert.equal((await serve.api("GET", `/api/sessions/${sid}/expert`)).json?.expert?.id, "solo-a");
    await context.close();
  });

  test("experts: the sub-agent poll runs while a member runs and ends when the page is left", async () => {
    const { context, page } = await openPage(browser, "about:blank");
    let asked = 0;
    // A running team member needs a team run; the answer is stood in so the cadence shows.
    await page.route("**/api/sessions/*/subagents", (route) => {
      asked++;
      return route.fulfill({ json: { subagents: [{ id: "m1", memberDisplayName: "Dev", status: "running", active: true, messageCount: 1 }] } });
    });
    await page.goto(`${serve.url}/#/experts?session=${sid}`);
    await until(async () => asked >= 3, 15000, "three polls");
    await page.click('[data-nav="nav.stats"]');
    await page.locator('[data-testid="stats-summary"]').waitFor();
    const left = asked;
    await new Promise((r) => setTimeout(r, 4000));
    assert.ok(asked <= left + 1, `polled ${asked - left} times after leaving`);
    await context.close();
  });

  test("statistics: the week counts the three runs, today groups by hour, recent pages by 12", async () => {
    const { context, page } = await openPage(browser, "about:blank");
    const seen = recordRequests(page);
    await page.goto(`${serve.url}/#/stats`);
    await until(async () => (await page.textContent('[data-testid="stats-requests"]')) === "3", 20000, "three requests");
    const ts = seen.find((r) => r.url.pathname === "/api/stats/timeseries");
    assert.equal(ts.url.searchParams.get("groupBy"), "day");
    assert.ok(ts.url.searchParams.get("from"), "the week has a first day");
    const recent = seen.find((r) => r.url.pathname === "/api/stats/recent");
    assert.equal(recent.url.searchParams.get("pageSize"), "12");
    assert.equal(await page.locator('[data-testid="stats-chart"] rect').count() > 0, true);
    await page.click('[data-range="today"]');
    await until(() => seen.some((r) => r.url.pathname === "/api/stats/timeseries" && r.url.searchParams.get("groupBy") === "1h"), 10000, "an hourly series");
    await page.click('[data-range="all"]');
    await until(() => seen.some((r) => r.url.pathname === "/api/stats/summary" && !r.url.searchParams.has("from")), 10000, "an unbounded summary");
    await context.close();
  });

  test("cron: a job for the session, the token never comes back, edit keeps it, delete", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/cron?session=${sid}`);
    page.on("dialog", (d) => void d.accept());
    await page.click('[data-testid="cron-new"]');
    const form = page.locator('[data-testid="cron-form"]');
    await page.click('[data-testid="cron-save"]');
    assert.match(await form.locator('[data-testid="cron-error"]').textContent(), /名称|name/i);
    await form.locator('input[name="name"]').fill("nightly");
    await form.locator('textarea[name="prompt"]').fill("summarise the day");
    await form.locator('input[name="schedule"]').fill("0 3 * * *");
    await form.locator('input[name="a2aToken"]').fill("tok-secret-1");
    await page.click('[data-testid="cron-save"]');
    const rows = page.locator('[data-testid="cron-table"] tr');
    await until(async () => (await rows.count()) === 1, 20000, "the new job");
    const listed = await serve.api("GET", `/api/cron?sessionId=${sid}`);
    assert.equal(listed.json.jobs.length, 1);
    assert.ok(!JSON.stringify(listed.json).includes("tok-secret-1"));
    const db = path.join(serve.root, "config/sessions/sessions.db");
    assert.equal(sqlite(db, "SELECT a2a_token FROM cron_jobs WHERE name = 'nightly'"), "tok-secret-1");

    await rows.first().locator('[data-testid="cron-edit"]').click();
    assert.equal(await form.locator('input[name="a2aToken"]').inputValue(), "");
    await form.locator('input[name="name"]').fill("nightly summary");
    await page.click('[data-testid="cron-save"]');
    await until(async () => (await serve.api("GET", `/api/cron?sessionId=${sid}`)).json.jobs[0]?.name === "nightly summary", 20000, "the edit");
    assert.equal(sqlite(db, "SELECT a2a_token FROM cron_jobs WHERE name = 'nightly summary'"), "tok-secret-1");

    await rows.first().locator('[data-testid="cron-delete"]').click();
    await until(async () => (await serve.api("GET", `/api/cron?sessionId=${sid}`)).json.jobs.length === 0, 20000, "the deletion");
    await context.close();
  });

  test("projects: create, rename, file a session, filter, delete", async () => {
    const { context, page } = await openPage(browser, `${serve.url}/#/chat`);
    const answers = ["Renamed project"];
    page.on("dialog", (d) => void (d.type() === "prompt" ? d.accept(answers.shift()) : d.accept()));
    await page.locator('[data-testid="projects"] summary').click();
    await page.fill('[data-testid="project-name"]', "Alpha");
    await page.press('[data-testid="project-name"]', "Enter");
    const item = page.locator('[data-testid="projects"] li');
    await until(async () => (await item.count()) === 1, 20000, "the project");
    const pid = await item.first().getAttribute("data-project");
    await item.first().locator("button").first().click();
    await until(async () => (await serve.api("GET", "/api/projects")).json.projects[0]?.name === "Renamed project", 20000, "the rename");

    const recent = page.locator('[data-testid="recent-sessions"] li');
    await until(async () => (await recent.count()) >= 1, 20000, "recent sessions");
    const mine = page.locator(`[data-testid="recent-sessions"] li:has(a[href$="${sid}"])`);
    await mine.hover();
    await mine.locator('[data-testid="file-to"]').selectOption(pid);
    await until(async () => (await serve.api("GET", "/api/sessions?limit=100")).json.sessions.find((s) => s.id === sid)?.projectId === pid, 20000, "the filing");
    await page.selectOption('[data-testid="session-filter"]', "project");
    await until(async () => (await recent.count()) === 1, 10000, "one filed session");
    await page.selectOption('[data-testid="session-filter"]', "none");
    await until(async () => !(await page.locator(`[data-testid="recent-sessions"] a[href$="${sid}"]`).count()), 10000, "the filed session hidden");

    await item.first().locator("button").nth(1).click();
    await until(async () => (await serve.api("GET", "/api/projects")).json.projects.length === 0, 20000, "the deletion");
    await context.close();
  });

  test("knowledge: create through the folder dialog, scan with progress, query, delete", async () => {
    const docs = path.join(serve.root, "work/docs");
    fs.mkdirSync(docs, { recursive: true });
    fs.writeFileSync(path.join(docs, "notes.md"), "# Lighthouse\n\nThe lighthouse keeper lights the lamp at dusk.\n");
    const { context, page } = await openPage(browser, "about:blank");
    const seen = recordRequests(page);
    const picker = page.waitForResponse((r) => r.url().endsWith("/api/select-directory"));
    await page.goto(`${serve.url}/#/knowledge`);
    page.on("dialog", (d) => void d.accept());
    await page.click('[data-testid="kb-new"]');
    await page.click('[data-testid="kb-save"]');
    assert.match(await page.textContent('[data-testid="kb-error"]'), /名称|name/i);
    await page.fill('[data-testid="kb-form"] input[name="name"]', "Lights");
    await page.click('[data-testid="kb-choose"]');
    // A headless server has no native picker: its 501 sends the page to the folder dialog.
    assert.equal((await picker).status(), 501);
    const dialog = page.locator('[data-testid="folder-dialog"]');
    await dialog.waitFor({ timeout: 10000 });
    await dialog.locator("button", { hasText: /^docs$/ }).click({ timeout: 10000 }).catch(async () => {
      // The dialog opens at the server's work directory; walk into it when it starts higher.
      await dialog.locator("button", { hasText: /^work$/ }).click();
      await dialog.locator("button", { hasText: /^docs$/ }).click();
    });
    await until(async () => (await dialog.locator(".path").textContent()).endsWith("docs"), 10000, "the docs folder");
    await dialog.locator("button.primary").click();
    assert.equal(await page.inputValue('[data-testid="kb-form"] input[name="rootDir"]'), docs);
    await page.click('[data-testid="kb-save"]');
    const row = page.locator("[data-kb]");
    await until(async () => (await row.count()) === 1, 20000, "the base");
    const id = await row.first().getAttribute("data-kb");
    await row.first().locator('[data-testid="kb-scan"]').click();
    await until(async () => (await serve.api("GET", `/api/knowledge-bases/${id}`)).json?.status === "ready" || /ready|completed/.test(await row.first().locator('[data-testid="kb-status"]').textContent()), 60000, "the index");
    await until(async () => !(await serve.api("GET", `/api/knowledge-bases/${id}`)).json?.indexing, 60000, "the index job to end");
    // With no job running the list is no longer fetched.
    await new Promise((r) => setTimeout(r, 1000));
    const lists = () => seen.filter((r) => r.method === "GET" && r.url.pathname === "/api/knowledge-bases").length;
    const settled = lists();
    await new Promise((r) => setTimeout(r, 7000));
    assert.ok(lists() <= settled + 1, `listed ${lists() - settled} more times with no job running`);

    await page.fill('[data-testid="kb-question"]', "lighthouse keeper");
    await page.press('[data-testid="kb-question"]', "Enter");
    const result = page.locator('[data-testid="kb-result"]');
    await result.waitFor({ timeout: 60000 });
    assert.match(await result.locator('[data-testid="kb-chunk-path"]').first().textContent(), /notes\.md/);
    await row.first().locator('[data-testid="kb-delete"]').click();
    await until(async () => (await serve.api("GET", "/api/knowledge-bases")).json?.knowledgeBases?.length === 0, 20000, "the deletion");
    await context.close();
  });
});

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
