// The web UI's stored session page over many sessions: GET /api/sessions?limit=25&search=x of
// the built `quarn serve` over 10,000 stored sessions, beside the sqlite3 CLI running the
// listing's own page and count queries on the same database, in the same run. Prints the
// medians and the ratio as one JSON line.
//   node bench/serve_sessions.mjs <quarn binary> [sessions] [runs]
import { spawn, execFileSync } from "node:child_process";
import { writeFileSync, rmSync, existsSync } from "node:fs";
import { join } from "node:path";
import { benchHome, freePort } from "./home.mjs";

const [binary, sessionsArg, runsArg] = process.argv.slice(2);
const count = Number(sessionsArg ?? 10000);
const runs = Number(runsArg ?? 15);
const token = "bench-serve-sessions-token-0123456789";

const { root, config, work, env } = benchHome("serve-sessions-", { settings: (dir) => ({ sessionDir: join(dir, "sessions") }) });
const sessions = join(root, "sessions");
writeFileSync(join(config, "serve.json"), JSON.stringify({ api: { auth: { enabled: true, tokens: [token] } } }));

async function startServe(port) {
  const child = spawn(binary, ["serve", "--port", String(port)], { cwd: work, env, stdio: "ignore" });
  for (let i = 0; i < 300; i++) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/health`);
      if (r.ok) return child;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill("SIGKILL");
  throw new Error("serve did not start");
}

function stop(child) {
  return new Promise((resolve) => {
    child.on("exit", resolve);
    child.kill("SIGTERM");
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const port = await freePort();
// A first start creates the sessions database with its schema.
let serve = await startServe(port);
const alloc = await fetch(`http://127.0.0.1:${port}/api/sessions?limit=1`, { headers: { Authorization: `Bearer ${token}` } });
await alloc.text();
await stop(serve);
const db = join(sessions, "sessions.db");
if (!existsSync(db)) throw new Error(`no database at ${db}`);
// Sessions "s<n>" with two message entries each; every tenth mentions "x" in its data.
execFileSync("sqlite3", [
  db,
  `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${count - 1})
   INSERT INTO sessions (id, cwd, timestamp, version)
     SELECT 's' || i, '${work}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || i || ' seconds'), 3 FROM n;
   WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${count - 1})
   INSERT INTO entries (session_id, id, type, parent_id, timestamp, data)
     SELECT 's' || i, 'u' || i, 'message', NULL, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || i || ' seconds'),
            CASE WHEN i % 10 = 0 THEN '{"role":"user","content":"find x here"}' ELSE '{"role":"user","content":"plain words"}' END
     FROM n;`,
]);

serve = await startServe(port);
const url = `http://127.0.0.1:${port}/api/sessions?limit=25&search=x`;
const http = [];
let total = 0;
for (let i = 0; i < runs + 1; i++) {
  const t0 = process.hrtime.bigint();
  const r = await fetch(url, { headers: { Authorization: `Bearer ${token}` } });
  const body = await r.json();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.status !== 200) throw new Error(`status ${r.status}: ${JSON.stringify(body)}`);
  total = body.total;
  if (i > 0) http.push(ms);
}
await stop(serve);

// The listing's page and count queries, as the server runs them.
const search = `((s.id LIKE '%x%' COLLATE NOCASE OR s.cwd LIKE '%x%' COLLATE NOCASE OR s.channel_type LIKE '%x%' COLLATE NOCASE OR s.channel_id LIKE '%x%' COLLATE NOCASE OR EXISTS (SELECT 1 FROM entries e WHERE e.session_id = s.id AND e.data LIKE '%x%' COLLATE NOCASE)))`;
const messages = `(EXISTS (SELECT 1 FROM entries e WHERE e.session_id = s.id AND e.type = 'message'))`;
const where = ` WHERE ${messages} AND ${search}`;
const sql =
  `SELECT s.id, s.cwd, s.timestamp, COALESCE((SELECT e.timestamp FROM entries e WHERE e.session_id = s.id ORDER BY julianday(e.timestamp) DESC, e.seq DESC LIMIT 1), s.timestamp) AS last_active_at, s.channel_type, s.channel_id, s.parent_session, s.version, s.fork_boundary_seq, s.seed_length, s.fork_kind, s.expert_id FROM sessions AS s${where} ORDER BY julianday(last_active_at) DESC, last_active_at DESC LIMIT 25 OFFSET 0;` +
  `SELECT COUNT(*) FROM sessions AS s${where};`;
const cli = [];
for (let i = 0; i < runs + 1; i++) {
  const t0 = process.hrtime.bigint();
  execFileSync("sqlite3", ["-readonly", db, sql]);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (i > 0) cli.push(ms);
}
rmSync(root, { recursive: true, force: true });
const h = median(http);
const c = median(cli);
console.log(JSON.stringify({ sessions: count, total, runs, httpMedianMs: +h.toFixed(2), sqliteCliMedianMs: +c.toFixed(2), ratio: +(h / c).toFixed(2) }));
