// The session stream: server-sent events of one session from its cursors on. The server ends
// the stream when no run is active; the caller reopens it when the next run starts.
import type { Cursor } from "./ws";

export interface StreamFrame {
  event: string;
  data: Record<string, unknown>;
}

export function streamURL(sessionId: string, c: Cursor): string {
  const q = new URLSearchParams();
  if (c.entrySeq > 0) q.set("after_entry_seq", String(c.entrySeq));
  if (c.runSeq > 0) q.set("after_run_seq", String(c.runSeq));
  if (c.capabilitySeq > 0) q.set("after_capability_seq", String(c.capabilitySeq));
  const qs = q.toString();
  return `/api/sessions/${encodeURIComponent(sessionId)}/stream${qs ? "?" + qs : ""}`;
}

/** Reads the stream until it ends or `signal` aborts; resolves normally on either. */
export async function readSessionStream(
  sessionId: string,
  cursor: Cursor,
  onFrame: (f: StreamFrame) => void,
  signal: AbortSignal,
): Promise<void> {
  const res = await fetch(streamURL(sessionId, cursor), {
    headers: { Accept: "text/event-stream" },
    signal,
    credentials: "same-origin",
  });
  if (!res.ok || !res.body) throw new Error(`stream ${res.status}`);
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += dec.decode(value, { stream: true });
    let sep: number;
    while ((sep = buf.indexOf("\n\n")) >= 0) {
      const raw = buf.slice(0, sep);
      buf = buf.slice(sep + 2);
      let event = "message";
      const data: string[] = [];
      for (const line of raw.split("\n")) {
        if (line.startsWith("event:")) event = line.slice(6).trim();
        else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
      }
      let payload: Record<string, unknown> = {};
      try {
        payload = JSON.parse(data.join("\n"));
      } catch {
        continue;
      }
      onFrame({ event, data: payload });
    }
  }
}
