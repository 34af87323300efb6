// The side-bar pages against a real `quarn serve`: experts, statistics, scheduled jobs, projects
// and knowledge bases.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launch, openPage, seedRun, Serve, skip, until } from "./harness.mjs";

let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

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
