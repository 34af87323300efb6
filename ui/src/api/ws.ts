// The two WebSockets: "/ws/runs" (session events, with per-session cursors) and "/ws/logs"
// (management events). Both reconnect forever with a growing delay.
import { diagnostic } from "./desktop";

export interface Cursor {
  entrySeq: number;
  runSeq: number;
  capabilitySeq: number;
}

export function reconnectDelay(failures: number): number {
  return Math.min(1000 * 2 ** failures, 15000);
}

export function socketURL(path: string): string {
  const proto = location.protocol === "https:" ? "wss:" : "ws:";
  return `${proto}//${location.host}${path}`;
}

abstract class ReconnectingSocket {
  protected ws: WebSocket | null = null;
  private failures = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private stopped = false;

  constructor(private path: string) {}

  start(): void {
    this.stopped = false;
    this.open();
  }

  stop(): void {
    this.stopped = true;
    clearTimeout(this.timer);
    this.ws?.close();
  }

  private open(): void {
    let ws: WebSocket;
    try {
      ws = new WebSocket(socketURL(this.path));
    } catch (err) {
      this.retry(String(err));
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      this.failures = 0;
      this.opened(ws);
    };
    ws.onmessage = (ev) => this.message(typeof ev.data === "string" ? ev.data : "");
    ws.onclose = (ev) => {
      if (this.ws === ws) this.ws = null;
      this.closed();
      this.retry(`close ${ev.code}`);
    };
  }

  private retry(why: string): void {
    if (this.stopped) return;
    const delay = reconnectDelay(this.failures);
    this.failures++;
    diagnostic(`[webui] ${this.path} ${why}; reconnect in ${delay} ms`);
    this.timer = setTimeout(() => this.open(), delay);
  }

  protected send(msg: unknown): void {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(msg));
  }

  protected abstract opened(ws: WebSocket): void;
  protected abstract message(text: string): void;
  protected closed(): void {}
}

export interface SessionEventMessage {
  type: string;
  sessionId?: string;
  event?: string;
  seq?: number;
  data?: Record<string, unknown>;
  [k: string]: unknown;
}

export class RunsSocket extends ReconnectingSocket {
  readonly cursors = new Map<string, Cursor>();
  private subscribed = new Set<string>();
  readonly recent: SessionEventMessage[] = [];
  onEvent: (msg: SessionEventMessage) => void = () => {};
  onTitle: (sessionId: string, title: string) => void = () => {};
  onOpen: () => void = () => {};

  constructor() {
    super("/ws/runs");
  }

  /** Follows a session; its events arrive from the cursor on. */
  watch(sessionId: string, cursor?: Partial<Cursor>): void {
    const known = this.cursors.get(sessionId) ?? { entrySeq: 0, runSeq: 0, capabilitySeq: 0 };
    if (cursor) {
      known.entrySeq = Math.max(known.entrySeq, cursor.entrySeq ?? 0);
      known.runSeq = Math.max(known.runSeq, cursor.runSeq ?? 0);
      known.capabilitySeq = Math.max(known.capabilitySeq, cursor.capabilitySeq ?? 0);
    }
    this.cursors.set(sessionId, known);
    this.subscribeNew();
  }

  protected opened(): void {
    this.subscribed.clear();
    this.send({ type: "hello", protocol: 1, clientId: `webui-${Date.now()}` });
    this.subscribeNew();
    this.onOpen();
  }

  protected closed(): void {
    this.subscribed.clear();
  }

  private subscribeNew(): void {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return;
    const subs = [...this.cursors.entries()]
      .filter(([id]) => !this.subscribed.has(id))
      .map(([sessionId, cursor]) => ({ sessionId, cursor: { ...cursor } }));
    if (subs.length === 0) return;
    subs.forEach((s) => this.subscribed.add(s.sessionId));
    this.send({ type: "subscribe", subscriptions: subs });
  }

  protected message(text: string): void {
    let msg: SessionEventMessage;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    switch (msg.type) {
      case "subscribed":
      case "ready":
        return;
      case "error":
        if (typeof msg.sessionId === "string") this.subscribed.delete(msg.sessionId);
        return;
      case "session_event":
      case "run_state":
        break;
      default:
        return;
    }
    this.recent.push(msg);
    if (this.recent.length > 1000) this.recent.splice(0, this.recent.length - 1000);
    const sid = typeof msg.sessionId === "string" ? msg.sessionId : "";
    if (msg.type === "session_event" && sid) {
      const c = this.cursors.get(sid);
      const seq = typeof msg.seq === "number" ? msg.seq : 0;
      if (c && seq > 0) {
        if (String(msg.event ?? "").startsWith("capability")) c.capabilitySeq = Math.max(c.capabilitySeq, seq);
        else c.runSeq = Math.max(c.runSeq, seq);
      }
      if (msg.event === "title_updated") {
        const d = (msg.data ?? {}) as Record<string, unknown>;
        const title = typeof d.title === "string" ? d.title : "";
        if (title) this.onTitle(sid, title);
      }
    }
    this.onEvent(msg);
  }
}

export interface LogEvent {
  type: string;
  message?: string;
  timestamp?: string;
  data?: unknown;
  status?: unknown;
  text?: string;
}

const RELOAD_EVENTS = new Set([
  "config_changed",
  "channel_config_changed",
  "channel_status_changed",
  "binding_changed",
  "session_deleted",
  "channel_tools_changed",
]);

// The server sends "connected", then its history, then what happens from then on. A history
// event is older than "connected": it was there before, so it reloads nothing.
export function replayed(ev: LogEvent, connectedAt: number): boolean {
  const at = ev.timestamp ? Date.parse(ev.timestamp) : NaN;
  return Number.isFinite(at) && Number.isFinite(connectedAt) && at < connectedAt;
}

export class LogsSocket extends ReconnectingSocket {
  readonly events: LogEvent[] = [];
  onStatus: (status: unknown) => void = () => {};
  onReload: (ev: LogEvent) => void = () => {};
  /** A connection after the first: changes may have been missed while closed. */
  onReconnect: () => void = () => {};
  onAny: () => void = () => {};
  private connectedAt = NaN;
  private connections = 0;

  constructor() {
    super("/ws/logs");
  }

  protected opened(): void {
    this.connectedAt = NaN;
  }

  protected message(text: string): void {
    let ev: LogEvent;
    try {
      const parsed = JSON.parse(text);
      ev = parsed && typeof parsed === "object" ? parsed : { type: "log", text };
    } catch {
      ev = { type: "log", text };
    }
    if (ev.type === "heartbeat") return;
    this.events.push(ev);
    if (this.events.length > 200) this.events.splice(0, this.events.length - 200);
    if (ev.type === "connected") {
      this.connectedAt = ev.timestamp ? Date.parse(ev.timestamp) : NaN;
      if (++this.connections > 1) this.onReconnect();
    }
    // A replayed status is older than the one "connected" brought.
    if ((ev.type === "connected" || ev.type === "config_changed" || ev.type === "channel_status_changed") && ev.status && !replayed(ev, this.connectedAt)) {
      this.onStatus(ev.status);
    }
    if (RELOAD_EVENTS.has(ev.type) && !replayed(ev, this.connectedAt)) this.onReload(ev);
    this.onAny();
  }
}
