// The message tables: one key set, the same placeholders, and every key the code names.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), "../src");

function table(lang) {
  const text = fs.readFileSync(path.join(src, "i18n", `${lang}.ts`), "utf8");
  const out = {};
  for (const m of text.matchAll(/^\s+("(?:[^"\\]|\\.)*"):\s+("(?:[^"\\]|\\.)*"),$/gm)) out[JSON.parse(m[1])] = JSON.parse(m[2]);
  return out;
}

function sources(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return e.name === "i18n" ? [] : sources(p);
    return /\.(ts|tsx)$/.test(e.name) ? [fs.readFileSync(p, "utf8")] : [];
  });
}

const PREFIXES = ["nav", "sidebar", "chat", "sessions", "settings", "skills", "stats", "knowledge", "experts", "cron", "login", "common"];

test("zh and en hold the same keys with the same placeholders", () => {
  const zh = table("zh");
  const en = table("en");
  assert.ok(Object.keys(zh).length > 100);
  assert.deepEqual(Object.keys(en).sort(), Object.keys(zh).sort());
  const holes = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  for (const k of Object.keys(zh)) {
    assert.deepEqual(holes(en[k]), holes(zh[k]), k);
    assert.ok(PREFIXES.includes(k.split(".")[0]), `${k} has no known prefix`);
  }
});

test("every key named in the code exists", () => {
  const zh = table("zh");
  const code = sources(src).join("\n");
  const named = new Set();
  const keyish = new RegExp(`["'](?:${PREFIXES.join("|")})\\.[A-Za-z0-9_.]+["']`, "g");
  for (const m of code.matchAll(keyish)) named.add(m[0].slice(1, -1));
  assert.ok(named.size > 50);
  for (const k of named) assert.ok(k in zh, `missing text for ${k}`);
  // Keys built from a value: every value the code offers has its text.
  const built = {
    "chat.mode.": ["yolo", "agent", "plan", "os"],
    "chat.tools.": ["webSearch", "browser", "a2aMaster", "delegate", "multiAgent", "workflows"],
    "chat.tool.status.": ["running", "completed", "failed"],
    "settings.tab.": ["app", "providers", "serve", "channels", "workdir", "env", "mcp", "memory", "logs", "skillhub"],
    "stats.range.": ["today", "week", "month", "all"],
    "knowledge.profile.": ["code", "documents", "mixed", "notes"],
    "chat.panel.": ["background", "subagents", "skills", "mcp", "export", "trajectory"],
  };
  for (const [prefix, values] of Object.entries(built)) {
    assert.ok(code.includes("`" + prefix + "${"), `${prefix} is no longer built from a value`);
    for (const v of values) assert.ok(prefix + v in zh, `missing text for ${prefix}${v}`);
  }
});
