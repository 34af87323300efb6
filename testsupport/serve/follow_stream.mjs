// Follows a session's event stream of a running `quarn serve` with the eventsource package and
// prints one JSON line per frame: {"conn":1,"event":...,"id":...,"data":...}. The first
// connection is dropped once a frame's data contains <drop marker>; the package then
// reconnects with its Last-Event-ID. Ends after "done" (or after 120 s).
// Usage: node follow_stream.mjs <stream URL> <token> [drop marker]
import { EventSource } from "eventsource";

const [url, token, dropMarker] = process.argv.slice(2);
let conn = 0;
let dropCurrent = null;
// The package reconnects when a body ends but not after an abort, so a drop ends the body the
// package reads and cancels the real one underneath.
function droppable(response) {
  const reader = response.body.getReader();
  let ctrl;
  const body = new ReadableStream({
    start(c) {
      ctrl = c;
    },
    async pull(c) {
      const { value, done } = await reader.read();
      if (done) c.close();
      else c.enqueue(value);
    },
    cancel(reason) {
      return reader.cancel(reason);
    },
  });
  dropCurrent = () => {
    ctrl.close();
    reader.cancel().catch(() => {});
  };
  return new Response(body, { status: response.status, headers: response.headers });
}
const es = new EventSource(url, {
  fetch: async (input, init) => {
    conn += 1;
    const response = await fetch(input, {
      ...init,
      headers: { ...init.headers, Authorization: `Bearer ${token}` },
    });
    return response.body ? droppable(response) : response;
  },
});
let dropped = !dropMarker;
const names = ["transcript", "run_event", "capability_event", "tool_event", "heartbeat", "done", "error"];
for (const name of names) {
  es.addEventListener(name, (ev) => {
    // The package's own "error" (a lost connection it retries) carries no data.
    if (ev.data === undefined) return;
    console.log(JSON.stringify({ conn, event: name, id: ev.lastEventId || "", data: JSON.parse(ev.data) }));
    if (name === "done") {
      es.close();
      process.exit(0);
    }
    if (!dropped && ev.data.includes(dropMarker)) {
      dropped = true;
      dropCurrent();
    }
  });
}
setTimeout(() => {
  console.error("no done within 120 s");
  process.exit(2);
}, 120000);
