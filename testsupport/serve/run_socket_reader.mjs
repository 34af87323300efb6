// A follower of one session over the run WebSocket, with the ws package, steered line by line
// on stdin ("pause" stops reading from the socket, "resume" reads again). Prints one JSON line
// per step on stdout: "subscribed", each live event whose data.n is a string (a marker), and
// at the end "closed" with the close code and the number of live events received.
// Usage: node run_socket_reader.mjs <ws URL> <origin> <session id>
import WebSocket from "ws";
import readline from "node:readline";

const [url, origin, sessionId] = process.argv.slice(2);
const print = (doc) => process.stdout.write(JSON.stringify(doc) + "\n");

let live = 0;
const ws = new WebSocket(url, { headers: { Origin: origin } });
ws.on("open", () =>
  ws.send(JSON.stringify({ type: "subscribe", subscriptions: [{ sessionId }] })),
);
ws.on("message", (data) => {
  const msg = JSON.parse(data.toString());
  if (msg.type === "subscribed") return print({ step: "subscribed" });
  if (msg.type !== "session_event") return;
  live++;
  const n = msg.data?.n;
  if (typeof n === "string") print({ step: "event", n, seq: msg.seq });
});
ws.on("close", (code) => {
  print({ step: "closed", code, live });
  process.exit(0);
});
ws.on("error", (err) => print({ step: "error", message: String(err) }));

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (line === "pause") {
    ws._socket.pause();
    print({ step: "paused" });
  }
  if (line === "resume") ws._socket.resume();
});
