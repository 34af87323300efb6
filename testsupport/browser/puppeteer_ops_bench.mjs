// The yardstick of the page-operation loop of bench/browser_bench.cpp: the same steps by
// puppeteer-core. Usage: node puppeteer_ops_bench.mjs <executable> <page url> <loops> [switch...]
// Prints {"ops_ms": ...} on one line.
import puppeteer from 'puppeteer-core';

const [executablePath, url, count, ...args] = process.argv.slice(2);
const browser = await puppeteer.launch({ executablePath, headless: true, args });
const [page] = await browser.pages();
await page.goto(url, { waitUntil: 'load' });
const started = performance.now();
for (let i = 0; i < Number(count); i++) {
  await page.click('#go');
  await page.type('#email', 'abcdefghij', { delay: 0 });
  await page.$eval('h1', (el) => el.innerText);
  await page.accessibility.snapshot({ interestingOnly: true });
  await page.screenshot({ type: 'png' });
}
const done = performance.now();
await browser.close();
console.log(JSON.stringify({ ops_ms: done - started }));
