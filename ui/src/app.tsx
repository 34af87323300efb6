// The shell: side bar, notices and the page of the current route, each page its own chunk.
import type { ComponentType } from "preact";
import { lazy, Suspense } from "preact/compat";
import { useEffect, useState } from "preact/hooks";
import { api, enc, errorMessage } from "./api/http";
import { loadOverview, refreshSessions } from "./boot";
import { language, onLanguageChange, setLanguage, t } from "./i18n";
import ChatPage from "./pages/chat";
import { applyTheme, dismiss, navigate, notify, store, useStore, writeLocal, SIDEBAR_KEY, THEME_KEY, type SessionRow } from "./store";

// The chat page, where the app opens, comes with the shell; the others are chunks of their own.
const pages: Record<string, ComponentType> = {
  chat: ChatPage,
  sessions: lazy(() => import("./pages/sessions")),
  experts: lazy(() => import("./pages/experts")),
  skills: lazy(() => import("./pages/skills")),
  knowledge: lazy(() => import("./pages/knowledge")),
  stats: lazy(() => import("./pages/stats")),
  cron: lazy(() => import("./pages/cron")),
  settings: lazy(() => import("./pages/settings")),
};

const NAV: { key: string; hash: string; page: string; tab?: string }[] = [
  { key: "nav.newChat", hash: "#/chat", page: "chat" },
  { key: "nav.sessions", hash: "#/sessions", page: "sessions" },
  { key: "nav.experts", hash: "#/experts", page: "experts" },
  { key: "nav.skills", hash: "#/skills", page: "skills" },
  { key: "nav.knowledge", hash: "#/knowledge", page: "knowledge" },
  { key: "nav.stats", hash: "#/stats", page: "stats" },
  { key: "nav.cron", hash: "#/cron", page: "cron" },
  { key: "nav.channels", hash: "#/settings?tab=channels", page: "settings", tab: "channels" },
  { key: "nav.logs", hash: "#/settings?tab=logs", page: "settings", tab: "logs" },
  { key: "nav.settings", hash: "#/settings", page: "settings" },
];

function useLanguageTick() {
  const [, tick] = useState(0);
  useEffect(() => onLanguageChange(() => tick((n) => n + 1)), []);
}

export interface Project {
  id: string;
  name: string;
}

function SessionItem({ s, projects }: { s: SessionRow; projects: Project[] }) {
  const [renaming, setRenaming] = useState(false);
  const [title, setTitle] = useState(s.title ?? "");
  const rename = async () => {
    try {
      await api.post(`/api/sessions/${enc(s.id)}/title`, { title });
      setRenaming(false);
      void refreshSessions();
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  const pin = async () => {
    try {
      await api.patch(`/api/sessions/${enc(s.id)}/metadata`, { pinned: !s.pinned });
      void refreshSessions();
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  const file = async (projectId: string) => {
    try {
      await api.patch(`/api/sessions/${enc(s.id)}/metadata`, { projectId: projectId || null });
      void refreshSessions();
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  const remove = async () => {
    if (!confirm(t("sidebar.confirmDelete", { title: s.title || s.id }))) return;
    try {
      await api.del(`/api/sessions/${enc(s.id)}`);
      void refreshSessions();
      if (store.state.route.query.get("session") === s.id) navigate("#/chat");
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  if (renaming) {
    return (
      <li class="session-item">
        <input value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} onKeyDown={(e) => e.key === "Enter" && rename()} />
        <button class="link" onClick={rename}>{t("common.save")}</button>
        <button class="link" onClick={() => setRenaming(false)}>{t("common.cancel")}</button>
      </li>
    );
  }
  const current = store.state.route.query.get("session") === s.id;
  return (
    <li class={`session-item ${current ? "current" : ""}`}>
      <a href={`#/chat?session=${encodeURIComponent(s.id)}`} title={s.id}>
        {s.pinned ? "📌 " : ""}
        {s.title || (s.preview as string) || s.id}
      </a>
      <span class="item-actions">
        <button class="link" title={t("sidebar.rename")} onClick={() => setRenaming(true)}>✎</button>
        <button class="link" title={s.pinned ? t("sidebar.unpin") : t("sidebar.pin")} onClick={pin}>⚲</button>
        {projects.length ? (
          <select class="file-to" title={t("sidebar.fileTo")} value={s.projectId ?? ""} onChange={(e) => file((e.target as HTMLSelectElement).value)} data-testid="file-to">
            <option value="">{t("sidebar.noProject")}</option>
            {projects.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        ) : null}
        <button class="link" title={t("common.delete")} onClick={remove}>✕</button>
      </span>
    </li>
  );
}

function Projects({ projects, reload }: { projects: Project[]; reload: () => void }) {
  const [name, setName] = useState("");
  const run = async (fn: () => Promise<unknown>) => {
    try {
      await fn();
      reload();
      void refreshSessions();
    } catch (err) {
      notify(errorMessage(err));
    }
  };
  const create = (e: Event) => {
    e.preventDefault();
    const n = name.trim();
    if (!n) return;
    void run(async () => {
      await api.post("/api/projects", { name: n });
      setName("");
    });
  };
  return (
    <details class="projects" data-testid="projects">
      <summary>{t("sidebar.projects")}</summary>
      <ul class="plain">
        {projects.map((p) => (
          <li key={p.id} data-project={p.id}>
            <span>{p.name}</span>
            <button
              class="link"
              title={t("sidebar.rename")}
              onClick={() => {
                const n = prompt(t("sidebar.projectName"), p.name)?.trim();
                if (n && n !== p.name) void run(() => api.patch(`/api/projects/${enc(p.id)}`, { name: n }));
              }}
            >
              ✎
            </button>
            <button class="link" title={t("common.delete")} onClick={() => confirm(t("sidebar.confirmDeleteProject", { name: p.name })) && void run(() => api.del(`/api/projects/${enc(p.id)}`))}>
              ✕
            </button>
          </li>
        ))}
      </ul>
      <form onSubmit={create} class="row">
        <input value={name} placeholder={t("sidebar.projectName")} onInput={(e) => setName((e.target as HTMLInputElement).value)} data-testid="project-name" />
        <button type="submit">{t("sidebar.addProject")}</button>
      </form>
    </details>
  );
}

function Sidebar() {
  const st = useStore();
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState("all");
  const [projects, setProjects] = useState<Project[]>([]);
  const loadProjects = () =>
    void api
      .get<{ projects?: Project[] }>("/api/projects")
      .then((r) => setProjects(r?.projects ?? []))
      .catch(() => setProjects([]));
  useEffect(loadProjects, []);
  const q = search.trim().toLowerCase();
  const sessions = st.sessions
    .filter((s) =>
      filter === "all" ? true : filter === "project" ? !!s.projectId : filter === "none" ? !s.projectId : s.projectId === filter.slice(2),
    )
    .filter((s) => !q || `${s.title ?? ""} ${s.preview ?? ""} ${s.id}`.toLowerCase().includes(q))
    .sort((a, b) => Number(!!b.pinned) - Number(!!a.pinned));
  const tab = st.route.query.get("tab") ?? "";
  const toggle = () => {
    const collapsed = !st.sidebarCollapsed;
    writeLocal(SIDEBAR_KEY, collapsed ? "1" : "0");
    store.set({ sidebarCollapsed: collapsed });
  };
  const summary = (st.stats ?? {}) as Record<string, unknown>;
  return (
    <aside class={`sidebar ${st.sidebarCollapsed ? "collapsed" : ""}`}>
      <div class="brand">
        <img src="/quarn-small.ico" alt="" width={20} height={20} />
        <span>Quarn</span>
        <button class="link collapse" onClick={toggle} title={t("sidebar.toggle")}>
          {st.sidebarCollapsed ? "»" : "«"}
        </button>
      </div>
      <nav>
        {NAV.map((n) => {
          // "New Chat" is the chat page without a session; an open session is marked in the list.
          const on =
            st.route.page === n.page &&
            (n.tab ? tab === n.tab : !(n.page === "settings" && (tab === "channels" || tab === "logs"))) &&
            !(n.key === "nav.newChat" && st.route.query.get("session"));
          return (
            <a key={n.key} href={n.hash} class={on ? "active" : ""} data-nav={n.key}>
              {t(n.key)}
            </a>
          );
        })}
      </nav>
      {!st.sidebarCollapsed ? (
        <div class="recent">
          <div class="recent-head">{t("sidebar.recent")}</div>
          <input class="search" placeholder={t("sidebar.search")} value={search} onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
          <Projects projects={projects} reload={loadProjects} />
          <select data-testid="session-filter" value={filter} onChange={(e) => setFilter((e.target as HTMLSelectElement).value)}>
            <option value="all">{t("sidebar.filter.all")}</option>
            <option value="project">{t("sidebar.filter.withProject")}</option>
            <option value="none">{t("sidebar.filter.withoutProject")}</option>
            {projects.map((p) => (
              <option key={p.id} value={`p:${p.id}`}>
                {p.name}
              </option>
            ))}
          </select>
          <ul class="sessions" data-testid="recent-sessions">
            {sessions.slice(0, 50).map((s) => (
              <SessionItem s={s} key={s.id} projects={projects} />
            ))}
          </ul>
        </div>
      ) : null}
      {!st.sidebarCollapsed && st.stats ? (
        <div class="stats-summary">
          {t("sidebar.stats", {
            sessions: Number(summary.sessions ?? summary.totalSessions ?? 0),
            tokens: Number(summary.totalTokens ?? summary.tokens ?? 0),
          })}
        </div>
      ) : null}
      <Preferences />
    </aside>
  );
}

function Preferences() {
  const st = useStore();
  const setTheme = (mode: "light" | "dark" | "auto") => {
    writeLocal(THEME_KEY, mode);
    store.set({ themeMode: mode });
    applyTheme(mode);
  };
  return (
    <div class="prefs">
      <select value={st.themeMode} onChange={(e) => setTheme((e.target as HTMLSelectElement).value as "light" | "dark" | "auto")} title={t("common.theme")}>
        <option value="auto">{t("common.theme.auto")}</option>
        <option value="light">{t("common.theme.light")}</option>
        <option value="dark">{t("common.theme.dark")}</option>
      </select>
      <select value={language()} onChange={(e) => void setLanguage((e.target as HTMLSelectElement).value as "zh" | "en")} data-testid="language">
        <option value="zh">中文</option>
        <option value="en">English</option>
      </select>
    </div>
  );
}

function Notices() {
  const st = useStore();
  return (
    <div class="notices" data-testid="notices">
      {st.notices.map((n) => (
        <div key={n.id} class={`notice ${n.kind}`} onClick={() => dismiss(n.id)}>
          {n.text}
        </div>
      ))}
    </div>
  );
}

export function App() {
  useLanguageTick();
  const st = useStore();
  const Page = pages[st.route.page] ?? pages.chat;
  useEffect(() => {
    const id = setInterval(() => void loadOverview(), 5 * 60 * 1000);
    return () => clearInterval(id);
  }, []);
  return (
    <div class="shell">
      <Sidebar />
      <main class="main">
        <Suspense fallback={<div class="loading">{t("common.loading")}</div>}>
          <Page />
        </Suspense>
      </main>
      <Notices />
    </div>
  );
}
