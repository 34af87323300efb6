// Cold loads of the built-in web UI: the size of what the first paint needs, the time from
// navigation to a composer that accepts input, and from Send to the first streamed character.
//   QUARN_BINARY=build/release/cmd/quarn/quarn node bench/webui_load.mjs
import zlib from "node:zlib";
import { launch, Serve, signedInContext } from "../ui/tests/harness.mjs";

const LOADS = 20;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const serve = await new Serve().start();
const browser = await launch();
try {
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
  const loads = [];
  const firsts = [];
  for (let i = 0; i < LOADS; i++) {
    // Signed in beforehand, as a returning user is: the load is what is timed.
    const context = await signedInContext(browser);
    const page = await context.newPage();
    const start = performance.now();
    await page.goto(serve.url + "/#/chat");
    await page.waitForSelector('[data-testid="composer"]:not([disabled])');
    loads.push(performance.now() - start);
    if (i < 5) {
      await page.fill('[data-testid="composer"]', `bench ${i}`);
      const sent = performance.now();
      await page.click('[data-testid="send"]');
      await page.waitForFunction(() => {
        const live = document.querySelector('[data-testid="live"]');
        const last = [...document.querySelectorAll(".entry.assistant")].pop();
        return (live && live.textContent.length > 0) || (last && last.textContent.length > 0);
      }, null, { timeout: 30000 });
      firsts.push(performance.now() - sent);
    }
    await context.close();
  }
  console.log(`initial chunk: ${raw} bytes raw, ${gz} bytes gzip (limit 61440)`);
  console.log(`navigation to an enabled composer: median ${median(loads).toFixed(1)} ms over ${LOADS} cold loads (limit 400)`);
  console.log(`Send to first character: median ${median(firsts).toFixed(1)} ms over ${firsts.length} sends`);
  if (gz > 61440 || median(loads) > 400) process.exitCode = 1;
} finally {
  await browser.close();
  await serve.close();
}
