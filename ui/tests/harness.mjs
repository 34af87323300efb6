// A real `quarn serve` on loopback with a temporary QUARN_DIR and the scripted provider, and a
// headless Chromium driven by playwright-core.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startProvider } from "./provider.mjs";

export const BINARY = process.env.QUARN_BINARY ?? "";
export const CHROMIUM = process.env.QUARN_CHROMIUM ?? "/usr/bin/chromium";
export const skip = !BINARY || !fs.existsSync(BINARY) ? "QUARN_BINARY is not set" : !fs.existsSync(CHROMIUM) ? "no chromium" : false;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function waitPort(port, ms) {
  const until = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const sock = net.connect(port, "127.0.0.1");
      sock.once("connect", () => (sock.destroy(), resolve()));
      sock.once("error", () => {
        sock.destroy();
        if (Date.now() > until) reject(new Error(`port ${port} never opened`));
        else setTimeout(attempt, 100);
      });
    };
    attempt();
  });
}

// ctest gives each test file a range of its own; run by hand, the process id picks one.
let busPort = Number(process.env.QUARN_WEBUI_BUS_PORT_BASE) || 59800 + (process.pid % 150);

// The token a test's server is started with, unless its serve.json names its own.
export const TOKEN = "webui-harness-token-0123456789abcdef";
// The servers started and not closed: a new browser context signs in to each.
const running = new Set();

function configuredToken(doc) {
  const auth = doc?.auth ?? doc?.api?.auth;
  return auth ? (auth.tokens?.[0] ?? "") : null;
}

export class Serve {
  // `token: false` starts without one, as a first start does: serve then makes one and prints
  // it with its sign-in address, which `signInURL` keeps.
  // `binary` is the program to start (QUARN_BINARY unless named): a bench compares two.
  constructor({ script = {}, serve = {}, settings = {}, token = true, binary = BINARY } = {}) {
    // Started in the server's own folder: a path given relative to the caller's is made whole.
    this.binary = binary && path.resolve(binary);
    this.script = script;
    this.serveConfig = serve;
    this.settingsExtra = settings;
    this.withToken = token;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-webui-"));
    this.output = "";
    this.busPort = String(busPort++);
  }

  async start() {
    if (!this.provider) this.provider = await startProvider(this.script);
    if (!this.port) {
      this.port = await freePort();
      fs.mkdirSync(path.join(this.root, "config"), { recursive: true });
      fs.mkdirSync(path.join(this.root, "work/.quarn"), { recursive: true });
      const settings = {
        defaultProvider: "loop",
        defaultModel: "m1",
        providers: {
          loop: { apiKey: "sk-loop-secret", baseUrl: this.provider.url, api: "openai-chat", models: [{ id: "m1", name: "Loop Model", contextWindow: 64000 }] },
        },
        retry: { enabled: false },
        updateCheck: false,
        ...this.settingsExtra,
      };
      fs.writeFileSync(path.join(this.root, "config/settings.json"), JSON.stringify(settings, null, 2));
      // The user's own serve.json: a project's would count only once the project is trusted.
      const doc = { ...this.serveConfig };
      this.token = configuredToken(doc);
      if (this.token === null && this.withToken) {
        doc.auth = { enabled: true, tokens: [TOKEN] };
        this.token = TOKEN;
      }
      if (this.token !== null || Object.keys(doc).length > 0) {
        fs.writeFileSync(path.join(this.root, "config/serve.json"), JSON.stringify(doc, null, 2));
      }
    }
    this.proc = spawn(this.binary, ["serve", "--port", `127.0.0.1:${this.port}`], {
      cwd: path.join(this.root, "work"),
      env: {
        ...process.env,
        QUARN_DIR: path.join(this.root, "config"),
        HOME: this.root,
        NO_PROXY: "127.0.0.1",
        no_proxy: "127.0.0.1",
        QUARN_RUNTIME_BUS_PORT: this.busPort,
        ASAN_OPTIONS: "detect_leaks=0",
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const collect = (d) => (this.output += d);
    this.proc.stdout.on("data", collect);
    this.proc.stderr.on("data", collect);
    this.exited = new Promise((r) => this.proc.once("exit", r));
    const until = Date.now() + 60000;
    while (!this.output.includes("Ready to serve.")) {
      if (this.proc.exitCode !== null) throw new Error(`quarn serve exited:\n${this.output}`);
      if (Date.now() > until) throw new Error(`quarn serve never became ready:\n${this.output}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    await waitPort(this.port, 20000);
    this.url = `http://127.0.0.1:${this.port}`;
    if (!this.token) {
      // Printed once the listener is up, after "Ready to serve.".
      let line = null;
      for (const end = Date.now() + 20000; !(line = /Web UI sign-in: (\S+#token=(\S+))/.exec(this.output)); ) {
        if (Date.now() > end) throw new Error(`quarn serve printed no sign-in address:\n${this.output}`);
        await new Promise((r) => setTimeout(r, 100));
      }
      this.signInURL = line[1];
      this.token = line[2];
    }
    running.add(this);
    return this;
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 20000);
    await this.exited;
    clearTimeout(timer);
  }

  async close() {
    running.delete(this);
    await this.stop();
    await this.provider?.close();
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  // A client with the token, as the OpenAI clients and curl are; `Authorization: ""` sends none.
  async api(method, p, body, headers = {}) {
    const auth = this.token ? { Authorization: `Bearer ${this.token}` } : {};
    const all = { "Content-Type": "application/json", ...auth, ...headers };
    if (!all.Authorization) delete all.Authorization;
    const res = await fetch(this.url + p, {
      method,
      headers: all,
      body: method === "GET" ? undefined : JSON.stringify(body ?? {}),
    });
    const text = await res.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {
      json = text;
    }
    return { status: res.status, json, headers: res.headers };
  }
}

export async function launch() {
  const args = ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"];
  return chromium.launch({ executablePath: CHROMIUM, args, headless: true });
}

// A new context signed in to every running server as the user would be (the web UI's cookie).
export async function signedInContext(browser) {
  const context = await browser.newContext();
  for (const serve of running) {
    if (!serve.token || !serve.url) continue;
    const r = await context.request.post(`${serve.url}/api/auth/login`, { data: { password: serve.token }, headers: { Origin: serve.url } });
    if (r.status() !== 200) throw new Error(`sign-in to ${serve.url}: ${r.status()} ${await r.text()}`);
  }
  return context;
}

// A page in a new context, signed in (see signedInContext); `signIn: false` leaves it signed
// out.
export async function openPage(browser, url, { errors = [], signIn = true } = {}) {
  const context = signIn ? await signedInContext(browser) : await browser.newContext();
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url);
  return { context, page };
}

export async function until(fn, ms = 20000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Until the session has no active run.
export async function waitIdle(serve, sid) {
  await until(async () => {
    const r = await serve.api("GET", `/api/sessions/${sid}/runtime`);
    return r.status === 200 && !r.json.activeRun;
  }, 30000, `session ${sid} to finish`);
}

// A run of the session; the session stays reserved a moment after its last run ended.
export async function seedRun(serve, sid, message) {
  let r;
  await until(async () => {
    r = await serve.api("POST", `/api/sessions/${sid}/runs`, { message, transcript: true }, { "Idempotency-Key": `seed-${sid}-${message}` });
    return r.status !== 409;
  }, 30000, `session ${sid} to take a run`);
  assert.equal(r.status, 202, JSON.stringify(r.json));
  await waitIdle(serve, sid);
}

// The chat page's composer, and a message sent from it.
export const composer = '[data-testid="composer"]';

export async function send(page, text) {
  await page.fill(composer, text);
  await page.click('[data-testid="send"]');
}
