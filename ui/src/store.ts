// The application's shared state: a small observable record that views read through useStore.
import { useEffect, useState } from "preact/hooks";

export interface SessionRow {
  id: string;
  title?: string;
  updatedAt?: string;
  createdAt?: string;
  pinned?: boolean;
  projectId?: string;
  messageCount?: number;
  [k: string]: unknown;
}

export interface Notice {
  id: number;
  kind: "error" | "info";
  text: string;
}

export interface AppState {
  route: { page: string; query: URLSearchParams };
  features: Record<string, boolean>;
  serveConfig: Record<string, unknown> | null;
  status: unknown;
  sessions: SessionRow[];
  catalog: Record<string, unknown> | null;
  stats: Record<string, unknown> | null;
  notices: Notice[];
  themeMode: "light" | "dark" | "auto";
  sidebarCollapsed: boolean;
  overview: Record<string, unknown>;
}

type Listener = () => void;

class Store {
  state: AppState;
  private listeners = new Set<Listener>();
  constructor(initial: AppState) {
    this.state = initial;
  }
  set(patch: Partial<AppState>): void {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((l) => l());
  }
  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
}

export function parseRoute(hash: string): AppState["route"] {
  const h = hash.replace(/^#/, "");
  const [path, query = ""] = h.split("?", 2);
  const page = path.replace(/^\//, "").split("/")[0] || "chat";
  return { page, query: new URLSearchParams(query) };
}

export const store = new Store({
  route: parseRoute(location.hash),
  features: {},
  serveConfig: null,
  status: null,
  sessions: [],
  catalog: null,
  stats: null,
  notices: [],
  themeMode: "auto",
  sidebarCollapsed: false,
  overview: {},
});

export function useStore(): AppState {
  const [, tick] = useState(0);
  useEffect(() => store.subscribe(() => tick((n) => n + 1)), []);
  return store.state;
}

let noticeSeq = 0;
export function notify(text: string, kind: Notice["kind"] = "error"): void {
  const n = { id: ++noticeSeq, kind, text };
  store.set({ notices: [...store.state.notices, n].slice(-6) });
  setTimeout(() => dismiss(n.id), kind === "error" ? 12000 : 5000);
}

export function dismiss(id: number): void {
  store.set({ notices: store.state.notices.filter((n) => n.id !== id) });
}

export function navigate(hash: string): void {
  if (location.hash === hash) store.set({ route: parseRoute(hash) });
  else location.hash = hash;
}

export function featureOn(name: string): boolean {
  return store.state.features[name] !== false;
}

export const THEME_KEY = "quarn.webui.themeMode";
export const SIDEBAR_KEY = "quarn.sidebar.collapsed";
export const TOOLS_KEY = "quarn.webui.sessionTools";

export const TOOL_SWITCHES = ["webSearch", "browser", "a2aMaster", "delegate", "multiAgent", "workflows"] as const;
export type ToolSwitches = Record<(typeof TOOL_SWITCHES)[number], boolean>;

export function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* not kept */
  }
}

export function storedTools(): ToolSwitches {
  const out = Object.fromEntries(TOOL_SWITCHES.map((k) => [k, false])) as ToolSwitches;
  try {
    const v = JSON.parse(readLocal(TOOLS_KEY) ?? "{}");
    for (const k of TOOL_SWITCHES) if (v && v[k] === true) out[k] = true;
  } catch {
    /* defaults */
  }
  return out;
}

export function applyTheme(mode: AppState["themeMode"]): void {
  const dark = mode === "dark" || (mode === "auto" && matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.dataset.theme = dark ? "dark" : "light";
}
