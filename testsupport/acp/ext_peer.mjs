// An editor speaking raw JSON lines to `quarn acp` for the product's extension methods, which
// the client SDK does not reach. The caller owns the configuration folder (QUARN_DIR, HOME
// and QUARN_RUNTIME_BUS_PORT in the environment):
//   node ext_peer.mjs <quarn binary> <work dir> <extra dir>
// creates a session and closes it, lets a second process (`quarn --session <id> -P`) run a
// prompt on it, collects the run_status events this server sends about that run, then names,
// pins, finds and widens as an editor would. The last line of output is a JSON summary.
// Exits 0 when every step answered, 1 otherwise.
import { spawn, spawnSync } from "node:child_process";
import readline from "node:readline";

const [binary, workDir, extraDir] = process.argv.slice(2);
const child = spawn(binary, ["acp"], { cwd: workDir, env: process.env, stdio: ["pipe", "pipe", "inherit"] });
const lines = readline.createInterface({ input: child.stdout });

const answers = new Map();
const events = [];
const waiters = [];
lines.on("line", (line) => {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return;
  }
  if (msg.id !== undefined && !msg.method) {
    answers.get(msg.id)?.(msg);
    answers.delete(msg.id);
    return;
  }
  events.push(msg);
  for (const w of waiters.splice(0)) w();
});

let next = 0;
function call(method, params) {
  const id = ++next;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer to ${method}`)), 30000);
    answers.set(id, (msg) => {
      clearTimeout(timer);
      resolve(msg);
    });
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
  });
}
async function eventWhere(pred, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = events.find(pred);
    if (found) return found;
    const left = deadline - Date.now();
    if (left <= 0) return null;
    await new Promise((resolve) => {
      waiters.push(resolve);
      setTimeout(resolve, left);
    });
  }
}
const runStatus = (sid) => (m) =>
  m.method === "_quarn/session_event" && m.params?.event === "run_status" && m.params.sessionId === sid;

const summary = {};
try {
  await call("initialize", { protocolVersion: 1 });
  const made = await call("session/new", { cwd: workDir, mcpServers: [] });
  const sid = made.result.sessionId;
  summary.sessionId = sid;
  await call("session/close", { sessionId: sid });

  const print = spawnSync(binary, ["--session", sid, "-P", "hello from elsewhere"], {
    cwd: workDir,
    env: process.env,
    encoding: "utf8",
    timeout: 60000,
  });
  summary.printExit = print.status;
  summary.printOut = print.stdout.trim();
  // The outcome, then a moment for any late wake of the same run.
  await eventWhere((m) => runStatus(sid)(m) && m.params.status !== "running", 20000);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  summary.runStatus = events.filter(runStatus(sid)).map((m) => m.params);

  summary.setTitle = await call("quarn/session/setTitle", { sessionId: sid, title: "Renamed here" });
  const project = await call("quarn/projects/create", { name: "Editor group" });
  summary.setMeta = await call("quarn/session/setMeta", {
    sessionId: sid,
    pinned: true,
    projectId: project.result.id,
  });
  summary.listAll = await call("quarn/session/listAll", { query: "editor GROUP" });
  summary.projects = await call("quarn/projects/list", {});
  summary.extend = await call("quarn/workspace/extend", { additionalDirectories: [extraDir] });
  summary.workspaceEvent = events.find(
    (m) => m.method === "_quarn/session_event" && m.params?.event === "workspace",
  )?.params;
  summary.attachments = await call("quarn/attachment/list", { sessionId: sid });
} catch (err) {
  summary.error = String(err);
}
child.stdin.end();
await new Promise((resolve) => child.on("exit", resolve));
console.log(JSON.stringify(summary));
process.exit(summary.error ? 1 : 0);
