// Follows a session's event stream of a running `quarn serve` with the eventsource package and
// prints one JSON line per frame: {"conn":1,"event":...,"id":...,"data":...}. The first
// connection is dropped once a frame's data contains <drop marker>; the package then
// reconnects with its Last-Event-ID. Ends after "done" (or after 120 s).
// Usage: node follow_stream.mjs <stream URL> <token> [drop marker]
import { EventSource } from "eventsource";

const [url, token, dropMarker] = process.argv.slice(2);
let conn = 0;
let current = null;
const es = new EventSource(url, {
  fetch: (input, init) => {
    conn += 1;
    current = new AbortController();
    const signal = current.signal;
    return fetch(input, {
      ...init,
      signal,
      headers: { ...init.headers, Authorization: `Bearer ${token}` },
    });
  },
});
let dropped = !dropMarker;
const names = ["transcript", "run_event", "capability_event", "tool_event", "heartbeat", "done", "error"];
for (const name of names) {
  es.addEventListener(name, (ev) => {
    console.log(JSON.stringify({ conn, event: name, id: ev.lastEventId || "", data: JSON.parse(ev.data) }));
    if (name === "done") {
      es.close();
      process.exit(0);
    }
    if (!dropped && ev.data.includes(dropMarker)) {
      dropped = true;
      current.abort();
    }
  });
}
setTimeout(() => {
  console.error("no done within 120 s");
  process.exit(2);
}, 120000);
