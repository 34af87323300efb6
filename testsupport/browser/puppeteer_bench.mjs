// The yardstick of bench/browser_bench.cpp: the same steps by puppeteer-core on the same
// browser. Usage: node puppeteer_bench.mjs <executable> <page url> <navigations> [switch...]
// Prints {"launch_ms": ..., "navigate_ms": ...} on one line.
import puppeteer from 'puppeteer-core';

const [executablePath, url, count, ...args] = process.argv.slice(2);
const started = performance.now();
const browser = await puppeteer.launch({ executablePath, headless: true, args });
const [page] = await browser.pages();
const launched = performance.now();
for (let i = 0; i < Number(count); i++) {
  await page.goto(`${url}?n=${i}`, { waitUntil: 'load' });
}
const navigated = performance.now();
await browser.close();
console.log(JSON.stringify({ launch_ms: launched - started, navigate_ms: navigated - launched }));
