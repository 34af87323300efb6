// Start-up of the signed-in application: the two WebSockets and the overview data, each
// source loaded on its own so that one failure leaves the rest, and each asked once. The
// large answers (the settings, the model catalogue) wait for a page that needs them.
import { api, errorMessage } from "./api/http";
import { LogsSocket, RunsSocket, type SessionEventMessage } from "./api/ws";
import { t } from "./i18n";
import { notify, store, type SessionRow } from "./store";

type Fn<A extends unknown[]> = (...a: A) => void;

function hub<A extends unknown[]>() {
  const set = new Set<Fn<A>>();
  return {
    on(fn: Fn<A>) {
      set.add(fn);
      return () => void set.delete(fn);
    },
    emit(...a: A) {
      set.forEach((fn) => fn(...a));
    },
  };
}

const sessionEvents = hub<[string, SessionEventMessage]>();
const deleted = hub<[string]>();
const leave = hub<[]>();
const opened = hub<[]>();

// Made at once, opened by startApp: a page may follow a session before the sockets open.
export const sockets = {
  runs: new RunsSocket() as RunsSocket | null,
  logs: new LogsSocket() as LogsSocket | null,
  onSessionEvent: sessionEvents.on,
  onSessionDeleted: deleted.on,
  onLeave: leave.on,
  onRunsOpen: opened.on,
  leave: () => leave.emit(),
};

function sessionList(body: unknown): SessionRow[] {
  if (Array.isArray(body)) return body as SessionRow[];
  const b = (body ?? {}) as Record<string, unknown>;
  const list = b.sessions ?? b.items ?? b.data;
  return Array.isArray(list) ? (list as SessionRow[]) : [];
}

export { sessionList };

// Lists are fetched by several callers at once and may answer out of order: a list applies
// only when no list asked for later has been applied, so a stale answer never hides a change.
let sessionsAsked = 0;
let sessionsApplied = 0;
function sessionsTicket(): (body: unknown) => void {
  const ticket = ++sessionsAsked;
  return (body) => {
    if (ticket < sessionsApplied) return;
    sessionsApplied = ticket;
    store.set({ sessions: sessionList(body) });
  };
}

export async function refreshSessions(): Promise<void> {
  const apply = sessionsTicket();
  try {
    apply(await api.get("/api/sessions?limit=100"));
  } catch (err) {
    notify(t("common.loadFailed", { name: "/api/sessions", message: errorMessage(err) }));
  }
}

export const OVERVIEW_SOURCES = [
  "/health",
  "/api/status",
  "/api/capabilities",
  "/api/channels",
  "/api/sessions?limit=100",
  "/api/cron",
  "/api/serve/config",
  "/api/memory",
  "/api/session-bindings",
] as const;

function applyServeConfig(cfg: unknown): void {
  const c = (cfg ?? {}) as Record<string, unknown>;
  const features = (c.features ?? {}) as Record<string, boolean>;
  store.set({ serveConfig: c, features });
}

// One load at a time: a reload asked while one runs makes one more load after it, however
// many were asked.
let overviewRunning: Promise<void> | null = null;
let overviewAgain = false;

export function loadOverview(): Promise<void> {
  if (overviewRunning) {
    overviewAgain = true;
    return overviewRunning;
  }
  overviewRunning = (async () => {
    try {
      do {
        overviewAgain = false;
        await loadOverviewOnce();
      } while (overviewAgain);
    } finally {
      overviewRunning = null;
    }
  })();
  return overviewRunning;
}

async function loadOverviewOnce(): Promise<void> {
  const applySessions = sessionsTicket();
  const results = await Promise.allSettled(OVERVIEW_SOURCES.map((p) => api.get(p)));
  const overview: Record<string, unknown> = { ...store.state.overview };
  results.forEach((r, i) => {
    const name = OVERVIEW_SOURCES[i];
    if (r.status === "rejected") {
      notify(t("common.loadFailed", { name, message: errorMessage(r.reason) }));
      return;
    }
    overview[name] = r.value;
    if (name === "/api/serve/config") applyServeConfig(r.value);
    if (name === "/api/sessions?limit=100") applySessions(r.value);
    if (name === "/api/status") store.set({ status: r.value });
  });
  store.set({ overview });
}

let catalogAsked: Promise<void> | null = null;

/** The model catalogue, fetched on first need and kept. */
export function ensureCatalog(): Promise<void> {
  catalogAsked ??= loadCatalog();
  return catalogAsked;
}

/** Fetches the catalogue anew when it was fetched before (after the settings changed). */
export function refreshCatalog(): void {
  if (catalogAsked) catalogAsked = loadCatalog();
}

async function loadCatalog(): Promise<void> {
  if (store.state.features.openaiAPI === false) {
    store.set({ catalog: null });
    return;
  }
  try {
    store.set({ catalog: (await api.get("/api/models/catalog")) as Record<string, unknown> });
  } catch (err) {
    catalogAsked = null; // asked again on the next need
    notify(t("common.loadFailed", { name: "/api/models/catalog", message: errorMessage(err) }));
  }
}

export async function loadStatsSummary(): Promise<void> {
  try {
    store.set({ stats: (await api.get("/api/stats/summary")) as Record<string, unknown> });
  } catch {
    store.set({ stats: null });
  }
}

export async function startApp(): Promise<void> {
  const runs = sockets.runs!;
  runs.onEvent = (msg) => {
    if (typeof msg.sessionId === "string") sessionEvents.emit(msg.sessionId, msg);
  };
  runs.onTitle = (sid, title) => {
    store.set({ sessions: store.state.sessions.map((s) => (s.id === sid ? { ...s, title } : s)) });
  };
  runs.onOpen = () => opened.emit();
  const logs = sockets.logs!;
  logs.onStatus = (status) => store.set({ status });
  // Events of the replayed history were already there when the overview was asked.
  logs.onReload = (ev) => {
    if (ev.type === "session_deleted") {
      const d = (ev.data ?? {}) as Record<string, unknown>;
      const sid = String(d.sessionId ?? d.id ?? "");
      deleted.emit(sid);
    }
    void loadOverview();
  };
  runs.start();
  logs.start();
  // After a reconnect, what changed while the socket was closed.
  logs.onReconnect = () => void loadOverview();
  const overview = loadOverview();
  void loadStatsSummary();
  await overview;
  for (const s of store.state.sessions.slice(0, 20)) runs.watch(s.id);
}
