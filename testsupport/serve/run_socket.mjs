// Drives the run WebSocket of a running `quarn serve` with the ws package and prints one JSON
// document: the upgrade status per Origin case, every message of the main connection in order
// (each with the step it arrived in), and how that connection ended.
// Usage: node run_socket.mjs <http base URL> <token> <session id> <cursor JSON> <listed origin>
import WebSocket from "ws";

const [base, token, sessionId, cursorText, listedOrigin] = process.argv.slice(2);
const wsURL = base.replace(/^http/, "ws") + "/ws/runs";
const cursor = JSON.parse(cursorText);
const auth = { Authorization: `Bearer ${token}` };

// The HTTP status of an upgrade: 101 when it opened, else the refusal's.
function upgradeStatus(headers) {
  return new Promise((resolve) => {
    const ws = new WebSocket(wsURL, { headers });
    ws.on("open", () => {
      ws.close();
      resolve(101);
    });
    ws.on("unexpected-response", (_req, res) => {
      resolve(res.statusCode);
      res.resume();
    });
    ws.on("error", () => resolve(0));
  });
}

const origins = {
  same: await upgradeStatus({ ...auth, Origin: base }),
  listed: await upgradeStatus({ ...auth, Origin: listedOrigin }),
  foreign: await upgradeStatus({ ...auth, Origin: "http://evil.example" }),
  missingWithToken: await upgradeStatus(auth),
  missingWithoutToken: await upgradeStatus({}),
};

const messages = [];
let step = "open";
let ended = "open";
const ws = new WebSocket(wsURL, { headers: { ...auth, Origin: base } });
const waiters = [];
ws.on("message", (data) => {
  const msg = JSON.parse(data.toString());
  msg._step = step;
  messages.push(msg);
  for (const w of [...waiters]) w();
});
const closed = new Promise((resolve) =>
  ws.on("close", (code) => {
    ended = `closed ${code}`;
    resolve();
  }),
);
await new Promise((resolve, reject) => {
  ws.on("open", resolve);
  ws.on("error", reject);
});

// Resolves once a message matching `pred` arrived in the current step (or after 20 s).
function until(pred) {
  return new Promise((resolve) => {
    const check = () => {
      if (messages.some((m) => m._step === step && pred(m))) {
        waiters.splice(waiters.indexOf(check), 1);
        resolve(true);
      }
    };
    waiters.push(check);
    setTimeout(() => resolve(false), 20000);
    check();
  });
}
const send = (s, msg) => {
  step = s;
  ws.send(typeof msg === "string" ? msg : JSON.stringify(msg));
};

send("hello", { type: "hello", clientId: "client-1" });
await until((m) => m.type === "ready");
send("hello-bare", { type: "hello" });
await until((m) => m.type === "ready");
send("subscribe", { type: "subscribe", subscriptions: [{ sessionId, cursor }] });
await until((m) => m.type === "subscribed");
send("subscribe-again", { type: "subscribe", subscriptions: [{ sessionId }] });
await until((m) => m.type === "subscribed");
// One live change after two subscriptions: it must arrive once.
step = "live";
const patched = await fetch(`${base}/api/sessions/${sessionId}/runtime`, {
  method: "PATCH",
  headers: { ...auth, "Content-Type": "application/json" },
  body: JSON.stringify({ mode: "plan" }),
});
await until((m) => m.type === "session_event" && m.stream === "runtime");
await new Promise((r) => setTimeout(r, 1500));
send("unknown-session", { type: "subscribe", subscriptions: [{ sessionId: "no-such-session" }] });
await until((m) => m.type === "error" || m.type === "subscribed");
send("unknown-type", { type: "bogus" });
await until((m) => m.type === "error");
send("not-json", "this is not json");
await Promise.race([closed, new Promise((r) => setTimeout(r, 20000))]);

process.stdout.write(
  JSON.stringify({ origins, patchStatus: patched.status, messages, ended }) + "\n",
);
process.exit(0);
