// Cold loads of the built-in web UI: the size of what the first paint needs, the time from
// navigation to a composer that accepts input, and from Send to the first streamed character.
// The same browser loads a page holding one textarea, and a static copy of the chat page (its
// painted markup and style sheet, no script), from a plain loopback server: the yardstick and
// the floor of the navigation figure. With QUARN_BINARY_OLD, an older program is loaded in
// turn with the new one.
//   QUARN_BINARY=build/release/cmd/quarn/quarn [QUARN_BINARY_OLD=...] node bench/webui_load.mjs
import http from "node:http";
import zlib from "node:zlib";
import { launch, Serve, signedInContext } from "../ui/tests/harness.mjs";

const LOADS = 20;
const COMPOSER = '[data-testid="composer"]:not([disabled])';
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The yardstick's pages, each one file on loopback.
const pages = new Map([["/textarea", `<!doctype html><html><body><textarea data-testid="composer"></textarea></body></html>`]]);
const plain = http.createServer((req, res) => {
  const body = pages.get(req.url);
  if (body === undefined) return res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": req.url.endsWith(".css") ? "text/css" : "text/html; charset=utf-8" }).end(body);
});
await new Promise((r) => plain.listen(0, "127.0.0.1", r));
const plainURL = `http://127.0.0.1:${plain.address().port}`;

const programs = [{ name: "new", serve: await new Serve().start() }];
if (process.env.QUARN_BINARY_OLD) programs.unshift({ name: "old", serve: await new Serve({ binary: process.env.QUARN_BINARY_OLD }).start() });
const browser = await launch();
try {
  const serve = programs.at(-1).serve;
  // The initial chunk: the entry script, the style sheet and one language table (inside the
  // entry when it has no chunk of its own).
  const index = await (await fetch(serve.url + "/")).text();
  const entry = index.match(/<script type="module"[^>]*src="([^"]+)"/)[1];
  const style = index.match(/<link rel="stylesheet"[^>]*href="([^"]+)"/)[1];
  const entryText = await (await fetch(serve.url + entry)).text();
  const zh = entryText.match(/assets\/zh-[\w-]+\.js/)?.[0];
  let raw = 0;
  let gz = 0;
  for (const p of [entry, style, ...(zh ? ["/" + zh] : [])]) {
    const bytes = Buffer.from(await (await fetch(serve.url + p)).arrayBuffer());
    raw += bytes.length;
    gz += zlib.gzipSync(bytes, { level: 9 }).length;
  }

  // The static copy: the chat page as painted, with its style sheet and without its scripts.
  {
    const context = await signedInContext(browser);
    const page = await context.newPage();
    await page.goto(serve.url + "/#/chat");
    await page.waitForSelector(COMPOSER);
    const html = await page.evaluate(() => {
      const doc = document.documentElement.cloneNode(true);
      doc.querySelectorAll("script, link[rel=preload], link[rel=modulepreload], link[rel=icon]").forEach((e) => e.remove());
      doc.querySelectorAll("link[rel=stylesheet]").forEach((e) => e.setAttribute("href", "/copy.css"));
      return "<!doctype html>" + doc.outerHTML;
    });
    pages.set("/copy", html);
    pages.set("/copy.css", await (await fetch(serve.url + style)).text());
    await context.close();
  }

  const targets = [
    ...programs.map((p) => ({ name: p.name, url: p.serve.url + "/#/chat", loads: [], firsts: [], send: true })),
    { name: "one-textarea page", url: plainURL + "/textarea", loads: [] },
    { name: "static copy of the chat page", url: plainURL + "/copy", loads: [] },
  ];
  for (let i = 0; i < LOADS; i++) {
    // Each target in turn, the order turning each round, so that a busy moment of the machine
    // falls on all of them alike.
    for (let k = 0; k < targets.length; k++) {
      const target = targets[(i + k) % targets.length];
      // Signed in beforehand, as a returning user is: the load is what is timed.
      const context = await signedInContext(browser);
      const page = await context.newPage();
      const start = performance.now();
      await page.goto(target.url);
      await page.waitForSelector(COMPOSER);
      target.loads.push(performance.now() - start);
      if (target.send && i < 5) {
        await page.fill('[data-testid="composer"]', `bench ${i}`);
        const sent = performance.now();
        await page.click('[data-testid="send"]');
        await page.waitForFunction(() => {
          const live = document.querySelector('[data-testid="live"]');
          const last = [...document.querySelectorAll(".entry.assistant")].pop();
          return (live && live.textContent.length > 0) || (last && last.textContent.length > 0);
        }, null, { timeout: 30000 });
        target.firsts.push(performance.now() - sent);
      }
      await context.close();
    }
  }
  const yardstick = median(targets.find((t) => t.name === "one-textarea page").loads);
  console.log(`initial chunk: ${raw} bytes raw, ${gz} bytes gzip (limit 61440)`);
  for (const t of targets) {
    const m = median(t.loads);
    const label = t.send ? `navigation to an enabled composer (${t.name})` : `navigation to the ${t.name}`;
    const limit = t.name === "new" ? " (limit 400)" : "";
    console.log(`${label}: median ${m.toFixed(1)} ms over ${LOADS} cold loads${limit}, ${(m / yardstick).toFixed(2)}x the one-textarea page`);
    if (t.send) console.log(`Send to first character (${t.name}): median ${median(t.firsts).toFixed(1)} ms over ${t.firsts.length} sends`);
  }
  if (gz > 61440 || median(targets.find((t) => t.name === "new").loads) > 400) process.exitCode = 1;
} finally {
  await browser.close();
  for (const p of programs) await p.serve.close();
  plain.close();
}
